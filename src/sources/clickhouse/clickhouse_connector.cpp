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
#include "sources/engine_registrar.hpp"

namespace tessary::sources {

namespace {

// Adapts the dispatcher's StatementRun to the operation runner's request and hands the outcome
// back unchanged. The request is filled by position, so a field added to or moved within
// ClickHouseOperationRequest shifts what these values mean.
RunOutcome run_clickhouse_statement(const StatementRun& run) {
  // Reads of the dispatcher show values exactly as the server holds them.
  return run_clickhouse_operation(
      ClickHouseOperationRequest{run.connection, run.cancel, run.sql,
                                 run.mode, run.describe, true,
                                 std::nullopt, run.packed});
}

}  // namespace

}  // namespace tessary::sources

namespace tessary::engines::clickhouse {

// Builds the descriptor as one chain that ends in declare(). The browse, metadata and export
// objects are shared and const, so whatever a call has to remember must live in that call, as the
// export keeps its progress in a local Stream.
void register_engine(sources::EngineRegistrar& registrar) {
  sources::McpToolRow tools = sources::sql_tool_row(sql::Dialect::ClickHouse, sources::McpSample::kLimit);
  // Has to be set before the chain below, which moves the row away.
  tools.termination_by_stop_kind = true;
  // The views query filters on currentDatabase(), which is the database that post_request names in
  // the X-ClickHouse-Database header, so it lists that database's views only, 500 at most. The
  // correctable table groups server exception codes under one label: clickhouse:47, clickhouse:16
  // and clickhouse:10 all count as an undefined column, while clickhouse:60 alone is an undefined
  // table. Each code carries the clickhouse: prefix.
  registrar.kind(wire::Source::kClickhouse)
      .mcp_tools(std::move(tools))
      .traits({sources::KindTrait::kSsh, sources::KindTrait::kSavedTestWholeTarget,
               sources::KindTrait::kReportsTermination})
      .run(sources::run_clickhouse_statement)
      .plan_reader(sources::explain_clickhouse_query)
      .views("SELECT database, name, create_table_query FROM system.tables WHERE database = currentDatabase() AND "
             "engine IN ('View', 'MaterializedView') ORDER BY name LIMIT 500")
      .browse(std::make_shared<const ClickhouseBrowse>())
      .metadata(std::make_shared<const ClickhouseMetadataReader>())
      .statement_rules(statement_rules())
      .import_target(import_target())
      .exporter(std::make_shared<const ClickhouseExporter>())
      .prompt_guidance(
          "Use ClickHouse SQL: LIMIT, toStartOfMonth, countIf/sumIf and explicit Decimal casts. "
          "Use sumOrNull when SQL SUM semantics require NULL for an all-NULL group. No user "
          "FORMAT or SETTINGS clauses. Sorting/primary keys are not unique row constraints. For "
          "performance, distinguish parts/granules/index pruning from measured runtime; consider "
          "sorting-key alignment before proposing skipping indexes. Mutations are not "
          "transactional and may continue after cancellation; AI proposals must remain reads.")
      .correctable({{"undefined column", {"clickhouse:47", "clickhouse:16", "clickhouse:10"}},
                    {"undefined table", {"clickhouse:60"}},
                    {"syntax error", {"clickhouse:62"}},
                    {"ambiguous column", {"clickhouse:352"}},
                    {"grouping error", {"clickhouse:215", "clickhouse:184"}},
                    {"type mismatch", {"clickhouse:43", "clickhouse:53", "clickhouse:386"}},
                    {"undefined function", {"clickhouse:46"}},
                    {"wrong function arguments", {"clickhouse:42"}},
                    {"duplicate alias", {"clickhouse:179"}}})
      .declare();
}

}  // namespace tessary::engines::clickhouse
