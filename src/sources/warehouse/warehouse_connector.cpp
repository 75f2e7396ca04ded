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

void register_engine() {
  sources::Connector snowflake;
  snowflake.run = run_snowflake;
  snowflake.mcp_tools.quoting = sql::Dialect::Snowflake;
  snowflake.mcp_tools.sample = sources::McpSample::kLimit;
  snowflake.mcp_tools.counts = true;
  snowflake.mcp_tools.writes = true;
  snowflake.statement_rules = statement_rules(wire::Source::kSnowflake);
  snowflake.prompt_guidance = sources::kSnowflakePromptGuidance;
  sources::Connector bigquery;
  bigquery.mcp_tools.quoting = sql::Dialect::BigQuery;
  bigquery.mcp_tools.sample = sources::McpSample::kLimit;
  bigquery.mcp_tools.counts = true;
  bigquery.mcp_tools.writes = true;
  bigquery.statement_rules = statement_rules(wire::Source::kBigquery);
  bigquery.prompt_guidance = sources::kBigqueryPromptGuidance;
  snowflake.three_part_table_names = true;
  bigquery.three_part_table_names = true;
  bigquery.run = run_bigquery;
  for (auto* c : {&snowflake, &bigquery}) {
    c->import_target = sources::not_writable_import_target();
    c->exporter = sources::without_native_export();
  }
  sources::register_connector(wire::Source::kSnowflake, std::move(snowflake));
  sources::register_connector(wire::Source::kBigquery, std::move(bigquery));
}

}  // namespace tessary::engines::warehouse
