// A QueryResult kept for a long time (results retained for evidence): its cell texts in one
// buffer with one end offset per cell and a NULL bit, instead of a string object per cell and a
// vector per row. Kept results are only read back whole, so nothing more is needed; the compact
// form costs little beyond the cell text itself. Internal to the connection manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/query_result.hpp"

namespace tessary::connections {

class FrozenQueryResult {
 public:
  FrozenQueryResult() = default;
  // One pass over `result`; its cells are copied once into the buffer.
  explicit FrozenQueryResult(const wire::QueryResult& result);

  // The result as it was given, equal to it field for field.
  wire::QueryResult thaw() const;

 private:
  std::vector<wire::Column> columns_;
  size_t row_count_ = 0;
  std::string text_;                 // every non-NULL cell's text, in row order
  // The length of each cell's text (a NULL's is 0): two bytes a cell while every cell is shorter
  // than 64 KiB, as nearly all are; else the end of each cell in text_.
  std::vector<uint16_t> lengths_;
  std::vector<uint32_t> ends_;
  std::vector<uint64_t> nulls_;      // one bit per cell
  std::vector<uint32_t> row_sizes_;  // only when some row's width differs from the columns'
  // A result whose text passes 4 GiB (beyond every read cap) is kept as it came.
  std::optional<std::vector<wire::Row>> rows_as_given_;
  uint64_t duration_ms_ = 0;
  bool truncated_ = false;
  uint64_t returned_rows_ = 0;
  uint64_t result_bytes_ = 0;
  std::optional<std::string> affected_rows_;
  std::optional<wire::QueryResultEditTarget> edit_target_;
  std::vector<wire::MissingCell> missing_cells_;
};

}  // namespace tessary::connections
