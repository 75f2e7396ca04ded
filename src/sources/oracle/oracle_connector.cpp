#include "sources/oracle/oracle_connector.hpp"

#include <string>
#include <string_view>

#include "sources/oracle/oracle_browse.hpp"
#include "sources/oracle/oracle_edit.hpp"
#include "sources/oracle/oracle_export.hpp"
#include "sources/oracle/oracle_import.hpp"
#include "sources/oracle/oracle_manual.hpp"
#include "sources/oracle/oracle_plan.hpp"
#include "sources/oracle/oracle_schema_change.hpp"
#include "sources/oracle/oracle_session.hpp"
#include "sources/oracle/oracle_statement_rules.hpp"
#include "sources/oracle/oracle_table_metadata.hpp"
#include "wire/connection.hpp"
#include "sources/connector_fills.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kRelationshipsHead =
    "SELECT c.owner, c.table_name, k.column_name, p.owner, p.table_name, pk.column_name FROM "
    "all_constraints c JOIN all_constraints p ON p.owner = c.r_owner AND p.constraint_name = "
    "c.r_constraint_name JOIN all_cons_columns k ON k.owner = c.owner AND k.constraint_name = "
    "c.constraint_name JOIN all_cons_columns pk ON pk.owner = p.owner AND pk.constraint_name = "
    "p.constraint_name AND pk.position = k.position WHERE c.constraint_type = 'R' AND c.owner "
    "NOT IN ('SYS', 'SYSTEM') ORDER BY c.owner, c.table_name, c.constraint_name, k.position "
    "FETCH FIRST ";
constexpr std::string_view kRelationshipsTail = " ROWS ONLY";

// Letters and digits, and the characters of `extra`.
bool only_chars(std::string_view text, std::string_view extra) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A plain host name and service name: no connection URI and no options.
Result<void> check_oracle_address(const wire::ConnectionInput& input) {
  if (!only_chars(input.host, ".-:") || !only_chars(input.database, "._-$#")) {
    return fail("Enter an Oracle hostname and service name, without a connection URI or options.");
  }
  return {};
}

}  // namespace

Connector oracle_connector() {
  Connector c;
  c.mcp_tools = sql_tool_row(sql::Dialect::Oracle, McpSample::kFetchFirst);
  c.address_check = check_oracle_address;
  c.probe_read = {"SELECT 1 FROM DUAL", false};
  c.time_limited = true;
  c.implicit_commit_ddl = true;
  c.plan = PlanRoute::kReader;
  c.discovery = DiscoveryRoute::kRaced;
  c.relationships_sql = bounded_relationships_sql(kRelationshipsHead, kRelationshipsTail);
  return c;
}

}  // namespace tessary::sources

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kOraclePromptGuidance =
    "Use Oracle syntax: double-quoted identifiers with exact discovered case, FETCH FIRST "
    "n ROWS ONLY, NVL, and DUAL for constant SELECTs. Empty strings become NULL. Preserve "
    "NUMBER precision. DDL commits implicitly. EXPLAIN PLAN is estimated; do not assert "
    "actual timings.";

}  // namespace tessary::sources

namespace tessary::engines::oracle {

void register_engine(sources::EngineRegistrar& registrar) {
  sources::Connector c = sources::oracle_connector();
  c.run = run_oracle_route;
  c.plan_reader = oracle_plan_reader;
  sources::fill_table_capabilities<OracleBrowse, OracleMetadataReader, OracleSchemaChange, OracleExporter>(
      c, edit_engine(), session_engine(), statement_rules(), import_target());
  c.prompt_guidance = sources::kOraclePromptGuidance;
  c.correctable_failures = {
      {"oracle:ORA-00904", "undefined column"},
      {"oracle:ORA-00942", "undefined table"},
      {"oracle:ORA-00905", "syntax error"},
      {"oracle:ORA-00906", "syntax error"},
      {"oracle:ORA-00907", "syntax error"},
      {"oracle:ORA-00911", "syntax error"},
      {"oracle:ORA-00917", "syntax error"},
      {"oracle:ORA-00920", "syntax error"},
      {"oracle:ORA-00921", "syntax error"},
      {"oracle:ORA-00923", "syntax error"},
      {"oracle:ORA-00933", "syntax error"},
      {"oracle:ORA-00936", "syntax error"},
      {"oracle:ORA-00918", "ambiguous column"},
      {"oracle:ORA-00960", "ambiguous column"},
      {"oracle:ORA-00937", "grouping error"},
      {"oracle:ORA-00979", "grouping error"},
      {"oracle:ORA-00934", "grouping error"},
      {"oracle:ORA-00935", "grouping error"},
      {"oracle:ORA-00932", "type mismatch"},
      {"oracle:ORA-01747", "invalid column reference"},
      {"oracle:ORA-30483", "window function error"},
      {"oracle:ORA-30484", "window function error"},
      {"oracle:ORA-00938", "wrong function arguments"},
      {"oracle:ORA-00939", "wrong function arguments"},
      {"oracle:ORA-00957", "duplicate column name"},
  };
  registrar.declare(wire::Source::kOracle, std::move(c));
}

}  // namespace tessary::engines::oracle
