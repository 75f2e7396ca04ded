// The ClickHouse Connector descriptor: statements, schema discovery and plans all go through the
// connector's one operation runner, which bounds its own work (the server's execution limit and
// the client's request limit) and kills what it stops waiting for.
#include "sources/clickhouse/clickhouse_connector.hpp"

#include "sources/clickhouse/clickhouse.hpp"
#include "sources/clickhouse/clickhouse_browse.hpp"
#include "sources/clickhouse/clickhouse_export.hpp"
#include "sources/clickhouse/clickhouse_import.hpp"
#include "sources/clickhouse/clickhouse_statement_rules.hpp"
#include "sources/clickhouse/clickhouse_table_metadata.hpp"
#include "sources/connector_fills.hpp"

namespace tessary::sources {

namespace {

RunOutcome run_clickhouse_statement(const StatementRun& run) {
  // Reads of the dispatcher show values exactly as the server holds them.
  return run_clickhouse_operation(
      ClickHouseOperationRequest{run.connection, run.cancel, run.sql,
                                 run.mode, run.describe, true,
                                 std::nullopt});
}

}  // namespace

Connector clickhouse_connector() {
  Connector c;
  c.mcp_tools = sql_tool_row(sql::Dialect::ClickHouse, McpSample::kLimit);
  c.mcp_tools.termination_by_stop_kind = true;
  c.ssh = true;
  c.saved_test_whole_target = true;
  c.run = run_clickhouse_statement;
  c.reports_termination = true;
  c.plan = PlanRoute::kReader;
  c.plan_reader = explain_clickhouse_query;
  return c;
}

}  // namespace tessary::sources

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kClickhousePromptGuidance =
    "Use ClickHouse SQL: LIMIT, toStartOfMonth, countIf/sumIf and explicit Decimal casts. "
    "Use sumOrNull when SQL SUM semantics require NULL for an all-NULL group. No user "
    "FORMAT or SETTINGS clauses. Sorting/primary keys are not unique row constraints. For "
    "performance, distinguish parts/granules/index pruning from measured runtime; consider "
    "sorting-key alignment before proposing skipping indexes. Mutations are not "
    "transactional and may continue after cancellation; AI proposals must remain reads.";

}  // namespace tessary::sources

namespace tessary::engines::clickhouse {

void register_engine(sources::EngineRegistrar& registrar) {
  sources::Connector c = sources::clickhouse_connector();
  c.browse = std::make_shared<const ClickhouseBrowse>();
  c.metadata = std::make_shared<const ClickhouseMetadataReader>();
  c.statement_rules = statement_rules();
  c.import_target = import_target();
  c.exporter = std::make_shared<const ClickhouseExporter>();
  c.prompt_guidance = sources::kClickhousePromptGuidance;
  c.correctable_failures = {
      {"clickhouse:47", "undefined column"},
      {"clickhouse:16", "undefined column"},
      {"clickhouse:10", "undefined column"},
      {"clickhouse:60", "undefined table"},
      {"clickhouse:62", "syntax error"},
      {"clickhouse:352", "ambiguous column"},
      {"clickhouse:215", "grouping error"},
      {"clickhouse:184", "grouping error"},
      {"clickhouse:43", "type mismatch"},
      {"clickhouse:53", "type mismatch"},
      {"clickhouse:386", "type mismatch"},
      {"clickhouse:46", "undefined function"},
      {"clickhouse:42", "wrong function arguments"},
      {"clickhouse:179", "duplicate alias"},
  };
  registrar.declare(wire::Source::kClickhouse, std::move(c));
}

}  // namespace tessary::engines::clickhouse
