#include "sources/warehouse/warehouse_connector.hpp"

#include <string>
#include <string_view>

#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/warehouse/bigquery.hpp"
#include "sources/warehouse/snowflake.hpp"
#include "sources/warehouse/warehouse_statement_rules.hpp"

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kSnowflakePromptGuidance =
    "Use Snowflake SQL: unquoted identifiers resolve to upper case, so use names exactly "
    "as discovered and double-quote mixed-case names. Use LIMIT, DATE_TRUNC('month', col), "
    "DATEADD, DATEDIFF, IFF and NVL. Prefer explicit columns over SELECT * because "
    "warehouse time and scanned data cost money. Statements autocommit; writes have no "
    "rollback preview.";
inline constexpr std::string_view kBigqueryPromptGuidance =
    "Use BigQuery GoogleSQL: backtick-quoted `project.dataset.table` names, LIMIT, "
    "DATE_TRUNC(col, MONTH), TIMESTAMP_TRUNC, DATE_SUB(CURRENT_DATE(), INTERVAL n DAY), "
    "SAFE_DIVIDE and COUNTIF. Queries are billed by bytes scanned: select only needed "
    "columns and filter partition columns when present. No legacy SQL. Statements "
    "autocommit; writes have no rollback preview.";
}  // namespace tessary::sources

namespace tessary::engines::warehouse {

sources::Connector warehouse_descriptor(wire::Source source, sql::Dialect dialect,
                                       std::string_view prompt_guidance) {
  sources::Connector c;
  c.statement_rules = statement_rules(source);
  c.import_target = sources::not_writable_import_target();
  c.exporter = sources::without_native_export();
  c.mcp_tools.quoting = dialect;
  c.mcp_tools.sample = sources::McpSample::kLimit;
  c.mcp_tools.counts = true;
  c.prompt_guidance = prompt_guidance;
  return c;
}

void register_engine(sources::EngineRegistrar& registrar) {
  sources::Connector snowflake =
      warehouse_descriptor(wire::Source::kSnowflake, sql::Dialect::Snowflake, sources::kSnowflakePromptGuidance);
  snowflake.run = run_snowflake;
  snowflake.mcp_tools.writes = true;
  snowflake.three_part_table_names = true;
  sources::Connector bigquery =
      warehouse_descriptor(wire::Source::kBigquery, sql::Dialect::BigQuery, sources::kBigqueryPromptGuidance);
  bigquery.run = run_bigquery;
  bigquery.mcp_tools.writes = true;
  bigquery.three_part_table_names = true;
  registrar.declare(wire::Source::kSnowflake, std::move(snowflake));
  registrar.declare(wire::Source::kBigquery, std::move(bigquery));
}

}  // namespace tessary::engines::warehouse
