#include "sources/warehouse/warehouse_connector.hpp"

#include <string>
#include <string_view>

#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/warehouse/bigquery.hpp"
#include "sources/warehouse/snowflake.hpp"
#include "sources/warehouse/warehouse_statement_rules.hpp"
#include "wire/value.hpp"

namespace tessary::sources {

namespace {

const wire::Value* string_member(const wire::Value& v, std::string_view key) {
  const wire::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

// "<catalog>.<schema>" of the settings record, or the kind's own name.
std::string catalog_schema_label(std::string_view database, std::string_view fallback) {
  auto v = wire::parse_json(database);
  if (v) {
    auto* catalog = string_member(*v, "catalog");
    auto* schema = string_member(*v, "schema");
    if (catalog && schema) return catalog->as_string() + "." + schema->as_string();
  }
  return std::string(fallback);
}

}  // namespace

Connector databricks_connector() {
  Connector c;
  c.mcp_tools.quoting = sql::Dialect::Databricks;
  c.mcp_tools.sample = McpSample::kLimit;
  c.mcp_tools.counts = true;
  c.saved_test_fills_first = true;
  c.probe_read = {"SELECT 1", true};
  c.label_base = [](std::string_view database) { return catalog_schema_label(database, "Databricks"); };
  return c;
}

Connector trino_connector() {
  Connector c;
  c.mcp_tools.quoting = sql::Dialect::Trino;
  c.mcp_tools.sample = McpSample::kLimit;
  c.mcp_tools.counts = true;
  c.saved_test_fills_first = true;
  c.probe_read = {"SELECT 1", true};
  c.label_base = [](std::string_view database) { return catalog_schema_label(database, "Trino"); };
  return c;
}

}  // namespace tessary::sources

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
inline constexpr std::string_view kDatabricksPromptGuidance =
    "Use Databricks SQL through the SQL Statement Execution API with backtick-quoted "
    "identifiers. Use only the selected catalog and schema: unqualified table, "
    "schema.table, or selected_catalog.selected_schema.table names. Use LIMIT, "
    "date_trunc('month', col), date_format(col, 'yyyy-MM'), dateadd, datediff, "
    "current_date and current_timestamp. Select needed columns and filter early because "
    "warehouse reads can incur compute charges. Preserve exact DECIMAL arithmetic and "
    "timestamp semantics; TIMESTAMP_NTZ does not identify a timezone. Currency, units, "
    "date interpretation and business metric definitions require trusted context. This "
    "preview supports one reviewed read query. Writes, COPY, UNLOAD, sessions, table "
    "functions, UDFs, external data access and query plans are unavailable.";
inline constexpr std::string_view kTrinoPromptGuidance =
    "Use Trino SQL through its HTTPS coordinator statement protocol, with double-quoted "
    "identifiers. Use only the selected catalog and schema: table, schema.table, or "
    "selected_catalog.selected_schema.table. Use LIMIT, date_trunc('month', col), "
    "date_add('month', n, col), date_diff('day', start, end), date_format(col, '%Y-%m'), "
    "current_date and current_timestamp. Select needed columns and filter early because "
    "federated reads can incur source and compute charges. Preserve DECIMAL precision. "
    "TIMESTAMP without time zone does not establish an instant; TIMESTAMP WITH TIME ZONE "
    "includes zone semantics. Currency, units and business metric definitions require "
    "trusted context. This preview supports one reviewed read query. Writes, sessions, "
    "CALL, procedures, table functions, UDFs, external data access, query hints and query "
    "plans are unavailable.";

}  // namespace tessary::sources

namespace tessary::engines::warehouse {

void register_engine() {
  auto databricks = sources::databricks_connector();
  databricks.statement_rules = statement_rules(wire::Source::kDatabricks);
  auto trino = sources::trino_connector();
  trino.statement_rules = statement_rules(wire::Source::kTrino);
  for (auto* c : {&databricks, &trino}) {
    c->import_target = sources::not_writable_import_target();
    c->exporter = sources::without_native_export();
  }
  databricks.prompt_guidance = sources::kDatabricksPromptGuidance;
  trino.prompt_guidance = sources::kTrinoPromptGuidance;
  databricks.catalog_scoped = true;
  trino.catalog_scoped = true;
  sources::register_connector(wire::Source::kDatabricks, std::move(databricks));
  sources::register_connector(wire::Source::kTrino, std::move(trino));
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
