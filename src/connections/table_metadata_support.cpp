#include "connections/table_metadata_support.hpp"

#include "connections/connection_info.hpp"

namespace tessary::connections {

bool contains_column_pair(const wire::QueryResult& result, std::string_view first,
                          std::string_view second) {
  for (const auto& row : result.rows) {
    if (row.size() >= 2 && row[0] && row[1] && *row[0] == first && *row[1] == second) return true;
  }
  return false;
}

wire::TableMetadata metadata_unavailable_message(wire::Source source, std::string schema,
                                                 std::string table) {
  const std::string reason = fmt::format(
      "Authoritative table metadata is unavailable for {} in this adapter.",
      wire::source_display_name(source));
  wire::TableMetadata m;
  m.source = source;
  m.schema = std::move(schema);
  m.table = std::move(table);
  m.indexes = decltype(m.indexes)::unavailable(reason);
  m.ddl = decltype(m.ddl)::unavailable(reason);
  m.object_kind = decltype(m.object_kind)::unavailable(reason);
  m.columns = decltype(m.columns)::unavailable(reason);
  m.constraints = decltype(m.constraints)::unavailable(reason);
  m.relationships = decltype(m.relationships)::unavailable(reason);
  return m;
}

Result<void> read_sqlite_index_columns(wire::MetadataIndex& index, const wire::QueryResult& rows) {
  if (rows.rows.size() > 256) return fail("SQLite index column metadata exceeded its bound.");
  std::vector<std::optional<std::string>> columns;
  columns.reserve(rows.rows.size());
  for (const auto& row : rows.rows) columns.push_back(row.empty() ? std::nullopt : row[0]);
  index.columns = std::move(columns);
  return {};
}

void mark_sqlite_rowid_alias_not_null(std::vector<wire::MetadataColumn>& columns,
                                      const wire::QueryResult& table_info,
                                      const std::vector<SqliteIndexRecord>& indexes) {
  for (const auto& i : indexes) {
    if (i.index.primary && i.origin == "pk") return;
  }
  auto names = sqlite_rowid_alias_columns(table_info.rows);
  if (names.size() != 1 || columns.empty()) return;
  for (auto& c : columns) {
    if (c.name == names[0]) {
      c.nullable = false;
      return;
    }
  }
}

std::optional<std::string> first_column_text(const std::optional<wire::Row>& row) {
  if (!row || row->empty() || !(*row)[0]) return std::nullopt;
  return *(*row)[0];
}

}  // namespace tessary::connections
