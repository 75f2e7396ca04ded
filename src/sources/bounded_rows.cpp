#include "sources/bounded_rows.hpp"

#include <algorithm>

namespace tessary::sources {

uint64_t row_bytes(const wire::Row& row) {
  uint64_t n = 0;
  for (const auto& cell : row) n += cell ? cell->size() : 4;
  return n;
}

bool push_bounded_row(wire::QueryResult& result, wire::Row&& row, uint64_t row_cap,
                      uint64_t byte_cap) {
  const uint64_t size = row_bytes(row);
  wire::Row consumed = std::move(row);
  if (result.rows.size() < row_cap && size <= byte_cap &&
      result.result_bytes <= byte_cap - size) {
    result.result_bytes += size;
    result.rows.push_back(std::move(consumed));
    result.returned_rows = result.rows.size();
    return true;
  }
  result.truncated = true;
  return false;
}

bool push_bounded_cells(wire::QueryResult& result, std::shared_ptr<wire::CellTable>& table,
                        std::span<const std::optional<std::string_view>> row, uint64_t row_cap,
                        uint64_t byte_cap) {
  uint64_t size = 0;
  for (const auto& cell : row) size += cell ? cell->size() : 4;
  const uint64_t kept = table ? table->rows() : 0;
  if (kept < row_cap && size <= byte_cap && result.result_bytes <= byte_cap - size) {
    if (!table) {
      table = std::make_shared<wire::CellTable>(result.columns.size());
      table->reserve_after_first_row(size, row_cap, byte_cap);
    }
    for (const auto& cell : row) {
      if (cell) {
        table->add(*cell);
      } else {
        table->add_null();
      }
    }
    table->end_row();
    result.result_bytes += size;
    result.returned_rows = table->rows();
    return true;
  }
  result.truncated = true;
  return false;
}

std::vector<wire::Column> text_columns(const std::vector<std::string>& names, uint64_t first) {
  std::vector<wire::Column> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back(wire::Column{names[i], "c" + std::to_string(first + i), "text"});
  }
  return out;
}

}  // namespace tessary::sources
