#include "connections/frozen_result.hpp"

#include <limits>

namespace tessary::connections {

FrozenQueryResult::FrozenQueryResult(const wire::QueryResult& result)
    : columns_(result.columns),
      cells_(result.cells),
      duration_ms_(result.duration_ms),
      truncated_(result.truncated),
      returned_rows_(result.returned_rows),
      result_bytes_(result.result_bytes),
      affected_rows_(result.affected_rows),
      edit_target_(result.edit_target),
      missing_cells_(result.missing_cells),
      masked_cells_(result.masked_cells) {
  if (cells_) return;
  size_t bytes = 0;
  for (const auto& row : result.rows) {
    for (const auto& cell : row) {
      if (cell) bytes += cell->size();
    }
  }
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    rows_as_given_ = result.rows;
    return;
  }
  auto table = std::make_shared<wire::CellTable>(columns_.size());
  table->reserve(result.rows.size(), bytes);
  for (const auto& row : result.rows) table->add_row(row);
  cells_ = std::move(table);
}

wire::QueryResult FrozenQueryResult::thaw() const {
  wire::QueryResult out;
  out.columns = columns_;
  out.duration_ms = duration_ms_;
  out.truncated = truncated_;
  out.returned_rows = returned_rows_;
  out.result_bytes = result_bytes_;
  out.affected_rows = affected_rows_;
  out.edit_target = edit_target_;
  out.missing_cells = missing_cells_;
  out.masked_cells = masked_cells_;
  if (rows_as_given_) {
    out.rows = *rows_as_given_;
  } else if (cells_) {
    out.rows = cells_->to_rows();
  }
  return out;
}

}  // namespace tessary::connections
