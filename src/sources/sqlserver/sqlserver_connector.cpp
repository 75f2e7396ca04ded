#include "sources/sqlserver/sqlserver_connector.hpp"

#include <string>
#include <string_view>

#include "sources/sqlserver/sqlserver_browse.hpp"
#include "sources/sqlserver/sqlserver_edit.hpp"
#include "sources/sqlserver/sqlserver_export.hpp"
#include "sources/sqlserver/sqlserver_import.hpp"
#include "sources/sqlserver/sqlserver_schema_change.hpp"
#include "sources/sqlserver/sqlserver_session_engine.hpp"
#include "sources/sqlserver/sqlserver_statement_rules.hpp"
#include "sources/sqlserver/sqlserver_table_metadata.hpp"
#include "sources/connector_fills.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kRelationshipsHead = "SELECT TOP ";
constexpr std::string_view kRelationshipsTail =
    " ps.name, po.name, pc.name, rs.name, ro.name, rc.name FROM sys.foreign_keys fk JOIN "
    "sys.foreign_key_columns fc ON fc.constraint_object_id = fk.object_id JOIN sys.objects po ON "
    "po.object_id = fk.parent_object_id JOIN sys.schemas ps ON ps.schema_id = po.schema_id JOIN "
    "sys.objects ro ON ro.object_id = fk.referenced_object_id JOIN sys.schemas rs ON "
    "rs.schema_id = ro.schema_id JOIN sys.columns pc ON pc.object_id = po.object_id AND "
    "pc.column_id = fc.parent_column_id JOIN sys.columns rc ON rc.object_id = ro.object_id AND "
    "rc.column_id = fc.referenced_column_id ORDER BY ps.name, po.name, fk.name, "
    "fc.constraint_column_id";

}  // namespace

Connector sqlserver_descriptor() {
  Connector c;
  c.mcp_tools = sql_tool_row(sql::Dialect::SqlServer, McpSample::kTop);
  c.mcp_tools.row_count = "COUNT_BIG(*)";
  c.ssh = true;
  c.time_limited = true;
  c.plan = PlanRoute::kReader;
  c.discovery = DiscoveryRoute::kRaced;
  c.relationships_sql = bounded_relationships_sql(kRelationshipsHead, kRelationshipsTail);
  return c;
}

}  // namespace tessary::sources

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kSqlserverPromptGuidance =
    "Use SQL Server T-SQL: bracket identifiers, TOP (n), or ORDER BY with OFFSET/FETCH. "
    "Use DATEADD/DATEDIFF and explicit CAST; no LIMIT or PostgreSQL casts. Plans are "
    "estimated SHOWPLAN evidence, not actual execution statistics.";

}  // namespace tessary::sources

namespace tessary::engines::sqlserver {

void register_engine(sources::EngineRegistrar& registrar) {
  sources::Connector c = sources::sqlserver_connector();
  sources::fill_table_capabilities<SqlserverBrowse, SqlserverMetadataReader, SqlserverSchemaChange, SqlserverExporter>(
      c, edit_engine(), session_engine(), statement_rules(), import_target());
  c.prompt_guidance = sources::kSqlserverPromptGuidance;
  c.correctable_failures = {
      {"sqlserver:207", "undefined column"},
      {"sqlserver:208", "undefined table"},
      {"sqlserver:102", "syntax error"},
      {"sqlserver:156", "syntax error"},
      {"sqlserver:209", "ambiguous column"},
      {"sqlserver:8120", "grouping error"},
      {"sqlserver:206", "type mismatch"},
      {"sqlserver:306", "type mismatch"},
      {"sqlserver:402", "type mismatch"},
      {"sqlserver:8117", "type mismatch"},
      {"sqlserver:4108", "window function error"},
      {"sqlserver:195", "undefined function"},
      {"sqlserver:4104", "unbound multi-part identifier"},
      {"sqlserver:1033", "ORDER BY not allowed in this subquery"},
      {"sqlserver:4145", "non-boolean condition"},
      {"sqlserver:8155", "derived column needs a name"},
  };
  registrar.declare(wire::Source::kSqlserver, std::move(c));
}

}  // namespace tessary::engines::sqlserver
