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

Connector redshift_connector() {
  Connector c;
  c.mcp_tools.quoting = sql::Dialect::Redshift;
  c.mcp_tools.sample = McpSample::kLimit;
  c.mcp_tools.counts = true;
  c.saved_test_fills_first = true;
  c.label_base = [](std::string_view database) -> std::string {
    auto v = wire::parse_json(database);
    if (v) {
      if (auto* d = string_member(*v, "database")) return d->as_string();
    }
    return "Amazon Redshift";
  };
  return c;
}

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

namespace tessary::engines::warehouse {

void register_engine() {
  auto redshift = sources::redshift_connector();
  redshift.statement_rules = statement_rules(wire::Source::kRedshift);
  auto databricks = sources::databricks_connector();
  databricks.statement_rules = statement_rules(wire::Source::kDatabricks);
  auto trino = sources::trino_connector();
  trino.statement_rules = statement_rules(wire::Source::kTrino);
  for (auto* c : {&redshift, &databricks, &trino}) {
    c->import_target = sources::not_writable_import_target();
    c->exporter = sources::without_native_export();
  }
  sources::register_connector(wire::Source::kRedshift, std::move(redshift));
  sources::register_connector(wire::Source::kDatabricks, std::move(databricks));
  sources::register_connector(wire::Source::kTrino, std::move(trino));
  sources::Connector snowflake;
  snowflake.run = run_snowflake;
  snowflake.mcp_tools.quoting = sql::Dialect::Snowflake;
  snowflake.mcp_tools.sample = sources::McpSample::kLimit;
  snowflake.mcp_tools.counts = true;
  snowflake.mcp_tools.writes = true;
  snowflake.statement_rules = statement_rules(wire::Source::kSnowflake);
  sources::Connector bigquery;
  bigquery.mcp_tools.quoting = sql::Dialect::BigQuery;
  bigquery.mcp_tools.sample = sources::McpSample::kLimit;
  bigquery.mcp_tools.counts = true;
  bigquery.mcp_tools.writes = true;
  bigquery.statement_rules = statement_rules(wire::Source::kBigquery);
  bigquery.run = run_bigquery;
  for (auto* c : {&snowflake, &bigquery}) {
    c->import_target = sources::not_writable_import_target();
    c->exporter = sources::without_native_export();
  }
  sources::register_connector(wire::Source::kSnowflake, std::move(snowflake));
  sources::register_connector(wire::Source::kBigquery, std::move(bigquery));
}

}  // namespace tessary::engines::warehouse
