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
  # query_sessions: engine code, which moves into the engines' folders
  "src/query_sessions/analysis.cpp>sources/postgres/postgres_client.hpp"
  "src/query_sessions/analysis.cpp>sources/postgres/transactions.hpp"
  "src/query_sessions/duckdb_session.cpp>sources/duckdb/duckdb_source.hpp"
  "src/query_sessions/duckdb_session.hpp>sources/duckdb/duckdb_source.hpp"
  "src/query_sessions/mysql_session_engine.hpp>sources/mysql/mysql_session.hpp"
  "src/query_sessions/postgres_session.cpp>sources/postgres/postgres_client.hpp"
  "src/query_sessions/postgres_session.cpp>sources/postgres/transactions.hpp"
  "src/query_sessions/postgres_session.hpp>sources/postgres/postgres_client.hpp"
  "src/query_sessions/sqlite_session.cpp>sources/sqlite/sqlite_source.hpp"
  # table_browse: reaches the sibling table_metadata
  "src/table_browse/browse_command.cpp>table_metadata/table_metadata.hpp"
  # table_edits: engine code, which moves into the engines' folders
  "src/table_edits/duckdb_edit.cpp>sources/duckdb/duckdb_source.hpp"
  "src/table_edits/mysql_edit.cpp>sources/mysql/mysql_session.hpp"
  "src/table_edits/mysql_edit.cpp>sources/mysql/mysql_table_metadata.hpp"
  "src/table_edits/postgres_edit.cpp>sources/postgres/postgres_browse.hpp"
  "src/table_edits/postgres_edit.cpp>sources/postgres/postgres_catalog_queries.hpp"
  "src/table_edits/postgres_edit.cpp>sources/postgres/postgres_client.hpp"
  "src/table_edits/postgres_edit.cpp>sources/postgres/postgres_table_metadata.hpp"
  "src/table_edits/postgres_edit.cpp>sources/postgres/transactions.hpp"
  "src/table_edits/postgres_edit_target.cpp>sources/postgres/postgres_client.hpp"
  "src/table_edits/postgres_edit_target.cpp>sources/postgres/transactions.hpp"
  "src/table_edits/sqlite_edit.cpp>sources/sqlite/sqlite_source.hpp"
  # table_edits: reaches the sibling query_sessions
  "src/table_edits/sqlite_edit.cpp>query_sessions/query_sessions.hpp"
  "src/table_edits/sqlite_edit.cpp>query_sessions/sqlite_connections.hpp"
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
  # query_sessions: links an engine's module
  "query_sessions>duckdb_source"
  "query_sessions>mysql_source"
  "query_sessions>postgres_source"
  "query_sessions>sqlite_source"
  # table_browse: reaches the sibling table_metadata
  "table_browse>table_metadata"
  # table_edits: links a driver library
  "table_edits>tp::pq"
  # table_edits: links an engine's module
  "table_edits>duckdb_source"
  "table_edits>mysql_source"
  "table_edits>postgres_source"
  "table_edits>sqlite_source"
  # table_edits: reaches the sibling query_sessions
  "table_edits>query_sessions"
  # table_edits: reaches the sibling table_browse
  "table_edits>table_browse"
  # table_edits: reaches the sibling table_metadata
  "table_edits>table_metadata"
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
  # query_sessions
  "src/query_sessions/analysis.cpp"
  "src/query_sessions/duckdb_session.cpp"
  "src/query_sessions/postgres_session.cpp"
  "src/query_sessions/prepare.cpp"
  "src/query_sessions/sqlite_session.cpp"
  # saved_connections
  "src/saved_connections/credentials.cpp"
  "src/saved_connections/resolve.cpp"
  "src/saved_connections/store.cpp"
  "src/saved_connections/update.cpp"
  # table_edits
  "src/table_edits/commands.cpp"
  "src/table_edits/context_rules.cpp"
  "src/table_edits/duckdb_edit.cpp"
  "src/table_edits/engine_table.cpp"
  "src/table_edits/postgres_edit.cpp"
  "src/table_edits/sqlite_edit.cpp"
  "src/table_edits/statements.cpp"
  "src/table_edits/table_edits.hpp"
  # workspace
  "src/workspace/file_snapshots.cpp")
