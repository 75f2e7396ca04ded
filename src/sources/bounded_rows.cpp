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

std::shared_ptr<wire::CellTable> cell_table_for(std::size_t width, uint64_t first_row_bytes, uint64_t row_cap,
                                                uint64_t byte_cap) {
  const uint64_t rows = std::min(row_cap, byte_cap / std::max<uint64_t>(first_row_bytes, 1) + 1);
  auto table = std::make_shared<wire::CellTable>(width);
  table->reserve(static_cast<std::size_t>(rows),
                 static_cast<std::size_t>(std::min(byte_cap, (first_row_bytes + first_row_bytes / 4 + 1) * rows)));
  return table;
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
