# Exceptions to the module boundaries of cmake/module_checks.cmake, while engine code moves out of
# the feature modules into the engines' folders and the switches over kinds become traits of the
# Connector descriptor. Each line goes when its include, link or name does: the check warns about
# a line that no longer matches anything, and once the line is gone it keeps the include, link or
# name from coming back. Add no line here for new code.

# Wrong-way arrows between top-level folders ("from>to").
set(TESSARY_ARROW_EXCEPTIONS)

# Includes that break the ranks or reach another folder's private header ("file>include").
set(TESSARY_INCLUDE_EXCEPTIONS
  # connection_activity: engine code, which moves into the engines' folders
  "src/connection_activity/connection_activity.cpp>sources/postgres/postgres_client.hpp"
  "src/connection_activity/connection_activity.cpp>sources/postgres/transactions.hpp"
  # knowledge: reaches up to src/query_analysis
  "src/knowledge/definition.cpp>query_analysis/query_analysis.hpp"
  # query_analysis: reaches up to src/sources/clickhouse
  "src/query_analysis/manual.cpp>sources/clickhouse/clickhouse_sql.hpp"
  # query_analysis: reaches up to src/sources/redis
  "src/query_analysis/manual.cpp>sources/redis/redis_rules.hpp"
  "src/query_analysis/read_gate.cpp>sources/redis/redis_rules.hpp"
  # table_browse: reaches the sibling table_metadata
  "src/table_browse/browse_command.cpp>table_metadata/table_metadata.hpp"
  # table_views: reaches the sibling table_browse
  "src/table_views/records.cpp>table_browse/table_browse.hpp"
  # workbench: reaches the sibling query_recovery
  "src/workbench/layout_store.cpp>query_recovery/query_recovery.hpp")

# Declared links that break the ranks ("module>module", "module>driver library").
set(TESSARY_LINK_EXCEPTIONS
  # connection_activity: links an engine's module
  "connection_activity>postgres_source"
  # knowledge: reaches up to src/query_analysis
  "knowledge>query_analysis"
  # mcp: links an engine's module
  "mcp>postgres_source"
  # mcp_health: links an engine's module
  "mcp_health>postgres_source"
  # mcp_tools: links an engine's module
  "mcp_tools>postgres_source"
  # query_analysis: reaches up to src/sources/clickhouse
  "query_analysis>clickhouse_sql"
  # query_analysis: reaches up to src/sources/redis
  "query_analysis>redis_rules"
  # table_browse: reaches the sibling table_metadata
  "table_browse>table_metadata"
  # table_views: reaches the sibling table_browse
  "table_views>table_browse"
  # workbench: reaches the sibling query_recovery
  "workbench>query_recovery")

# Files of src/ that still name kinds (`Source::k...`) outside src/wire, src/sources and
# src/lib/connectors.cpp.
set(TESSARY_KIND_NAME_EXCEPTIONS
  # connection_activity
  "src/connection_activity/connection_activity.cpp"
  # connection_transport
  "src/connection_transport/validation.cpp"
  # connections
  "src/connections/connection_info.cpp"
  "src/connections/connection_open.hpp"
  "src/connections/registry.hpp"
  "src/connections/settings_changes.cpp"
  # mcp
  "src/mcp/health/health.cpp"
  "src/mcp/tools/tool_errors.cpp"
  "src/mcp/tools/tool_reads.cpp"
  # query_analysis
  "src/query_analysis/classifiers.cpp"
  "src/query_analysis/manual.cpp"
  "src/query_analysis/read_gate.cpp"
  "src/query_analysis/shorthand.cpp"
  "src/query_analysis/source_dialect.cpp"
  # saved_connections
  "src/saved_connections/credentials.cpp"
  "src/saved_connections/resolve.cpp"
  "src/saved_connections/store.cpp"
  "src/saved_connections/update.cpp"
  # workspace
  "src/workspace/file_snapshots.cpp")
