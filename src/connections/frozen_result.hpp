// A QueryResult kept for a long time (results retained for evidence): its cells in one table
// (wire/cell_table.hpp) instead of a string object per cell and a vector per row. A result that
// came with its table shares it; one that came with rows is written into a table of its own.
// Kept results are only read back whole, so nothing more is needed; the compact form costs
// little beyond the cell text itself. Internal to the connection manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wire/query_result.hpp"

namespace tessary::connections {

class FrozenQueryResult {
 public:
  FrozenQueryResult() = default;
  // One pass over `result`; its cells are copied once into the table, or its table shared.
  explicit FrozenQueryResult(const wire::QueryResult& result);

  // The result as it was given, equal to it field for field, with its rows as strings.
  wire::QueryResult thaw() const;

 private:
  std::vector<wire::Column> columns_;
  std::shared_ptr<const wire::CellTable> cells_;
  // A result whose text passes 4 GiB (beyond every read cap) is kept as it came.
  std::optional<std::vector<wire::Row>> rows_as_given_;
  uint64_t duration_ms_ = 0;
  bool truncated_ = false;
  uint64_t returned_rows_ = 0;
  uint64_t result_bytes_ = 0;
  std::optional<std::string> affected_rows_;
  std::optional<wire::QueryResultEditTarget> edit_target_;
  std::vector<wire::MissingCell> missing_cells_;
  std::vector<wire::MaskedCell> masked_cells_;
};

}  // namespace tessary::connections
