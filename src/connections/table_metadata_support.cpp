/*
 * Stateless helpers for reading result cells and for building a record that says why metadata is
 * missing. Cells are optional, so presence is tested before any is read.
 */
#include "connections/table_metadata_support.hpp"

#include <fmt/format.h>

namespace tessary::connections {

bool contains_column_pair(const wire::QueryResult& result, std::string_view first,
                          std::string_view second) {
  for (const auto& row : result.rows) {
    // Width is tested before the cells, and NULL before their text. A row {"a", "b", "c"} matches
    // "a" and "b", since further columns are ignored.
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

std::optional<std::string> first_column_text(const std::optional<wire::Row>& row) {
  // An empty string in the cell is still returned as text; only a missing row, a row without cells
  // or NULL gives none.
  if (!row || row->empty() || !(*row)[0]) return std::nullopt;
  return *(*row)[0];
}

}  // namespace tessary::connections
