#include "sources/mysql/mysql_connector.hpp"

#include <string>
#include <string_view>

#include "sources/mysql/mysql_browse.hpp"
#include "sources/mysql/mysql_export.hpp"
#include "sources/mysql/mysql_import.hpp"
#include "sources/mysql/mysql_schema_change.hpp"
#include "sources/mysql/mysql_statement_rules.hpp"
#include "sources/mysql/mysql_table_metadata.hpp"
#include "sources/mysql/mysql_edit.hpp"
#include "sources/mysql/mysql_session_engine.hpp"
#include "sources/connector_fills.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kRelationships =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, "
    "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
    "WHERE TABLE_SCHEMA NOT IN ('mysql','information_schema','performance_schema','sys') AND "
    "REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION "
    "LIMIT ";

}  // namespace

Connector mysql_descriptor() {
  Connector c;
  c.mcp_tools = sql_tool_row(sql::Dialect::MySql, McpSample::kLimit);
  c.ssh = true;
  c.database_optional = true;
  c.time_limited = true;
  c.implicit_commit_ddl = true;
  c.plan = PlanRoute::kPrefix;
  c.plan_prefix = "EXPLAIN ";
  c.discovery = DiscoveryRoute::kRaced;
  c.relationships_sql = bounded_relationships_sql(kRelationships);
  return c;
}

}  // namespace tessary::sources

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kMysqlPromptGuidance =
    "Use MySQL syntax: backtick identifiers; qualify every table with its database "
    "(`database`.`table`), since the schema lists all databases on the server; LIMIT, "
    "DATE_FORMAT and IFNULL; never PostgreSQL :: casts or ILIKE. Preserve DECIMAL "
    "precision and NULL behavior. MySQL DDL commits implicitly and cannot be rolled back. "
    "Plan estimates are not measured timings.";
inline constexpr std::string_view kMariadbPromptGuidance =
    "Use MariaDB syntax: backtick identifiers; qualify every table with its database "
    "(`database`.`table`), since the schema lists all databases on the server; LIMIT, "
    "DATE_FORMAT and IFNULL. Do not assume all MySQL version-specific optimizer features "
    "exist. Preserve DECIMAL precision and NULL behavior. DDL commits implicitly and "
    "cannot be rolled back.";

}  // namespace tessary::sources

namespace tessary::engines::mysql {

void register_engine(sources::EngineRegistrar& registrar) {
  sources::Connector c = sources::mysql_connector();
  sources::fill_table_capabilities<MysqlBrowse, MysqlMetadataReader, MysqlSchemaChange, MysqlExporter>(
      c, edit_engine(), session_engine(), statement_rules(), import_target());
  c.prompt_guidance = sources::kMariadbPromptGuidance;
  c.correctable_failures = {
      {"mysql:1054", "undefined column"},
      {"mysql:1146", "undefined table"},
      {"mysql:1064", "syntax error"},
      {"mysql:1052", "ambiguous column"},
      {"mysql:1055", "grouping error"},
      {"mysql:1056", "grouping error"},
      {"mysql:1111", "grouping error"},
      {"mysql:1140", "grouping error"},
      {"mysql:1305", "undefined function"},
      {"mysql:1630", "undefined function"},
      {"mysql:1582", "wrong function arguments"},
      {"mysql:1583", "wrong function arguments"},
      {"mysql:1060", "duplicate column name"},
      {"mysql:1066", "duplicate table alias"},
      {"mysql:1221", "invalid UNION or ORDER BY"},
      {"mysql:1247", "invalid reference"},
      {"mysql:1248", "derived table needs an alias"},
      {"mysql:3065", "ORDER BY not in SELECT DISTINCT list"},
  };
  registrar.declare(wire::Source::kMariadb, c);
  c.managed_profiles = true;  // the managed services offer MySQL, not MariaDB
  c.prompt_guidance = sources::kMysqlPromptGuidance;
  registrar.declare(wire::Source::kMysql, std::move(c));
}

}  // namespace tessary::engines::mysql
