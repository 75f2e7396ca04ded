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
#include "sources/mysql/mysql_rollback.hpp"
#include "sources/mysql/mysql_session_engine.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kRelationships =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_SCHEMA, "
    "REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
    "WHERE TABLE_SCHEMA NOT IN ('mysql','information_schema','performance_schema','sys') AND "
    "REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION "
    "LIMIT ";

}  // namespace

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

namespace {

// What both kinds declare alike: all but the guidance and the managed profiles.
sources::KindDeclaration mysql_family_declaration(sources::EngineRegistrar& registrar, wire::Source kind) {
  using sources::KindTrait;
  sources::KindDeclaration declaration = registrar.kind(kind);
  declaration.sql_tools(sql::Dialect::MySql, sources::McpSample::kLimit)
      .traits({KindTrait::kSsh, KindTrait::kDatabaseOptional, KindTrait::kTimeLimited, KindTrait::kImplicitCommitDdl})
      .run(sources::run_mysql_route)
      .rollback_check(check_mysql_rollback)
      .plan_prefix("EXPLAIN ")
      .discovery_raced()
      .relationships(sources::kRelationships)
      .views("SELECT TABLE_SCHEMA, TABLE_NAME, CONCAT('CREATE VIEW `', REPLACE(TABLE_SCHEMA, '`', '``'), '`.`', "
             "REPLACE(TABLE_NAME, '`', '``'), '` AS ', VIEW_DEFINITION) FROM information_schema.VIEWS WHERE "
             "TABLE_SCHEMA NOT IN ('mysql','information_schema','performance_schema','sys') ORDER BY TABLE_SCHEMA, "
             "TABLE_NAME LIMIT 500")
      .tables<MysqlBrowse, MysqlMetadataReader, MysqlSchemaChange, MysqlExporter>(
          edit_engine(), session_engine(), statement_rules(), import_target())
      .correctable({{"undefined column", {"mysql:1054"}},
                    {"undefined table", {"mysql:1146"}},
                    {"syntax error", {"mysql:1064"}},
                    {"ambiguous column", {"mysql:1052"}},
                    {"grouping error", {"mysql:1055", "mysql:1056", "mysql:1111", "mysql:1140"}},
                    {"undefined function", {"mysql:1305", "mysql:1630"}},
                    {"wrong function arguments", {"mysql:1582", "mysql:1583"}},
                    {"duplicate column name", {"mysql:1060"}},
                    {"duplicate table alias", {"mysql:1066"}},
                    {"invalid UNION or ORDER BY", {"mysql:1221"}},
                    {"invalid reference", {"mysql:1247"}},
                    {"derived table needs an alias", {"mysql:1248"}},
                    {"ORDER BY not in SELECT DISTINCT list", {"mysql:3065"}}});
  return declaration;
}

}  // namespace

void register_engine(sources::EngineRegistrar& registrar) {
  mysql_family_declaration(registrar, wire::Source::kMariadb).prompt_guidance(sources::kMariadbPromptGuidance).declare();
  mysql_family_declaration(registrar, wire::Source::kMysql)
      .traits({sources::KindTrait::kManagedProfiles})  // the managed services offer MySQL, not MariaDB
      .prompt_guidance(sources::kMysqlPromptGuidance)
      .declare();
}

}  // namespace tessary::engines::mysql
