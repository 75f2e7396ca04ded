// ClickHouse table metadata from the server's system tables: three reads through the connector's
// operation runner (table, columns, data-skipping indexes), names written as escaped string
// literals. Primary and sorting keys are shown as non-unique index entries, since ClickHouse
// enforces no uniqueness; constraints and relationships are never available.
#include "sources/clickhouse/clickhouse_table_metadata.hpp"

#include "sources/clickhouse/clickhouse.hpp"
#include "sources/metadata_support.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::clickhouse {

using namespace tessary::sources;

namespace {

constexpr std::size_t kMaxColumns = 1024;
constexpr std::size_t kMaxIndexEntries = 128;

std::string cell(const wire::Row& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

sources::ClickHouseOutcome read_classified(const MetadataRead& c, const std::string& sql,
                                           std::optional<std::uint64_t> max_rows = std::nullopt) {
  return sources::run_clickhouse_operation_classified(
      sources::ClickHouseOperationRequest{c.input, c.watcher, sql, wire::StatementMode::kRead, false, false, max_rows});
}

Result<wire::QueryResult> read_rows(const MetadataRead& c, const std::string& sql,
                                    std::optional<std::uint64_t> max_rows = std::nullopt) {
  auto r = read_classified(c, sql, max_rows);
  if (!r) return fail(std::move(r.error().stop.sentence));
  return std::move(*r);
}

Result<void> charge_row(std::uint64_t& budget, const wire::Row& row) {
  for (const auto& v : row) {
    if (auto r = charge_metadata_budget(budget, v); !r) return r;
  }
  return {};
}

}  // namespace

Result<wire::TableMetadata> ClickhouseMetadataReader::read(const MetadataRead& c) const {
  return read_clickhouse_table_metadata(c);
}

Result<wire::TableMetadata> read_clickhouse_table_metadata(const MetadataRead& c) {
  auto database = sql::quote_literal(sql::Dialect::ClickHouse, c.schema);
  if (!database) return fail(std::move(database.error()));
  auto table = sql::quote_literal(sql::Dialect::ClickHouse, c.table);
  if (!table) return fail(std::move(table.error()));

  auto tables = read_rows(c, "SELECT engine, create_table_query, primary_key, sorting_key FROM system.tables WHERE "
                        "database = " + *database + " AND name = " + *table);
  if (!tables) return fail(std::move(tables.error()));
  if (tables->rows.size() != 1) return fail("Table no longer exists; refresh the schema.");
  const wire::Row& t = tables->rows[0];
  const std::string engine = cell(t, 0);
  const std::string ddl = cell(t, 1);
  const std::string primary_key = cell(t, 2);
  const std::string sorting_key = cell(t, 3);
  std::uint64_t budget = 0;
  if (auto r = charge_metadata_budget(budget, std::string_view(ddl)); !r) return fail(std::move(r.error()));

  const std::string predicate = "database = " + *database + " AND table = " + *table;
  auto column_rows = read_rows(c, "SELECT name, type, default_kind, default_expression, comment FROM system.columns "
                             "WHERE " + predicate + " ORDER BY position",
                             kMaxColumns + 1);  // one beyond the bound tells a larger table apart
  if (!column_rows) return fail(std::move(column_rows.error()));
  if (column_rows->truncated || column_rows->rows.size() > kMaxColumns) {
    return fail("Column metadata exceeds its bound.");
  }
  std::vector<wire::MetadataColumn> columns;
  columns.reserve(column_rows->rows.size());
  for (const auto& row : column_rows->rows) {
    if (auto r = charge_row(budget, row); !r) return fail(std::move(r.error()));
    wire::MetadataColumn col;
    col.name = cell(row, 0);
    col.data_type = cell(row, 1);
    // Only a nullable value at the top counts; a nullable element inside an array does not.
    col.nullable = col.data_type.starts_with("Nullable(") || col.data_type.starts_with("LowCardinality(Nullable(");
    const std::string kind = cell(row, 2);
    col.generated = kind == "ALIAS" || kind == "MATERIALIZED";
    if (auto d = cell(row, 3); !d.empty()) col.default_expression = std::move(d);
    col.identity = false;
    if (auto comment = cell(row, 4); !comment.empty()) col.comment = std::move(comment);
    columns.push_back(std::move(col));
  }

  std::vector<wire::MetadataIndex> indexes;
  for (const auto& [key, name] : {std::pair{primary_key, "PRIMARY KEY (not unique)"},
                                  std::pair{sorting_key, "ORDER BY (not unique)"}}) {
    if (key.empty()) continue;
    if (auto r = charge_metadata_budget(budget, std::string_view(key)); !r) return fail(std::move(r.error()));
    wire::MetadataIndex index;
    index.name = name;
    index.columns = {std::nullopt};
    index.definition = key;
    indexes.push_back(std::move(index));
  }

  wire::TableMetadata m;
  m.source = wire::Source::kClickhouse;
  m.schema = c.schema;
  m.table = c.table;
  auto skipping = read_classified(
      c, "SELECT name, expr, type_full, granularity FROM system.data_skipping_indices WHERE " +
             predicate + " ORDER BY name");
  // An account without the grant on the index table still sees everything else; the key
  // entries go with the section, which cannot be shown half complete.
  if (!skipping && skipping.error().failure == sources::ClickHouseFailure::kPermissionDenied) {
    m.indexes = wire::Section<std::vector<wire::MetadataIndex>>::unavailable(
        "Data-skipping index details require permission for this account.");
  } else {
    if (!skipping) return fail(std::move(skipping.error().stop.sentence));
    if (skipping->truncated || skipping->rows.size() + indexes.size() > kMaxIndexEntries) {
      return fail("Index metadata exceeds its bound.");
    }
    for (const auto& row : skipping->rows) {
      if (auto r = charge_row(budget, row); !r) return fail(std::move(r.error()));
      wire::MetadataIndex index;
      index.name = cell(row, 0);
      index.columns = {std::nullopt};
      index.definition = cell(row, 1) + " TYPE " + cell(row, 2) + " GRANULARITY " + cell(row, 3);
      indexes.push_back(std::move(index));
    }
    m.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available(std::move(indexes));
  }
  m.ddl = ddl.empty() ? wire::Section<std::string>::unavailable("This object does not expose DDL.")
                      : wire::Section<std::string>::available(ddl);
  m.object_kind = wire::Section<std::string>::available(engine.find("View") != std::string::npos ? "view" : "table");
  m.columns = wire::Section<std::vector<wire::MetadataColumn>>::available(std::move(columns));
  m.constraints = wire::Section<std::vector<wire::MetadataConstraint>>::unavailable(
      "ClickHouse primary/sorting keys are not uniqueness constraints. CHECK constraints are visible in "
      "the authoritative DDL.");
  m.relationships = wire::Section<std::vector<wire::MetadataRelationship>>::unavailable(
      "ClickHouse does not enforce foreign-key relationships.");
  return m;
}

}  // namespace tessary::engines::clickhouse
