#include "connections/frozen_result.hpp"

#include <algorithm>
#include <limits>

#include "runtime/process_memory.hpp"

namespace tessary::connections {

FrozenQueryResult::FrozenQueryResult(const wire::QueryResult& result)
    : columns_(result.columns),
      row_count_(result.rows.size()),
      duration_ms_(result.duration_ms),
      truncated_(result.truncated),
      returned_rows_(result.returned_rows),
      result_bytes_(result.result_bytes),
      affected_rows_(result.affected_rows),
      edit_target_(result.edit_target),
      missing_cells_(result.missing_cells) {
  size_t cells = 0;
  size_t bytes = 0;
  size_t longest = 0;
  bool uniform = true;
  for (const auto& row : result.rows) {
    cells += row.size();
    uniform = uniform && row.size() == columns_.size();
    for (const auto& cell : row) {
      if (!cell) continue;
      bytes += cell->size();
      longest = std::max(longest, cell->size());
    }
  }
  const bool short_cells = longest <= std::numeric_limits<uint16_t>::max();
  if (bytes > std::numeric_limits<uint32_t>::max()) {
    rows_as_given_ = result.rows;
    return;
  }
  text_.reserve(bytes);
  // A kept result stays, so its buffer is always fresh memory: faulted in at once, not page by
  // page as it fills.
  if (bytes >= runtime::kPopulateFrom) {
    runtime::populate_for_writing(text_.data(), text_.capacity());
  }
  if (short_cells) lengths_.reserve(cells);
  else ends_.reserve(cells);
  nulls_.assign((cells + 63) / 64, 0);
  if (!uniform) row_sizes_.reserve(result.rows.size());
  size_t index = 0;
  for (const auto& row : result.rows) {
    if (!uniform) row_sizes_.push_back(static_cast<uint32_t>(row.size()));
    for (const auto& cell : row) {
      if (cell) {
        text_ += *cell;
      } else {
        nulls_[index / 64] |= uint64_t{1} << (index % 64);
      }
      if (short_cells) lengths_.push_back(static_cast<uint16_t>(cell ? cell->size() : 0));
      else ends_.push_back(static_cast<uint32_t>(text_.size()));
      ++index;
    }
  }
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
  if (rows_as_given_) {
    out.rows = *rows_as_given_;
    return out;
  }
  out.rows.reserve(row_count_);
  size_t index = 0;
  uint32_t start = 0;
  for (size_t r = 0; r < row_count_; ++r) {
    const size_t width = row_sizes_.empty() ? columns_.size() : row_sizes_[r];
    wire::Row row;
    row.reserve(width);
    for (size_t c = 0; c < width; ++c, ++index) {
      const uint32_t end = ends_.empty() ? start + lengths_[index] : ends_[index];
      if (nulls_[index / 64] >> (index % 64) & 1) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::in_place, text_, start, end - start);
      }
      start = end;
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tessary::connections
