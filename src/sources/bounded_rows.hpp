// Bounded result collection: every connector appends rows to its QueryResult through
// push_bounded_row, which keeps a row only while the row count is under the row cap and the
// bytes of cell text stay within the byte cap (a NULL counts 4 bytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "wire/query_result.hpp"

namespace tessary::sources {

inline constexpr uint64_t kPreviewRowCap = 1000;
inline constexpr uint64_t kPreviewByteCap = 2 * 1024 * 1024;
inline constexpr uint64_t kFullReadRowCap = 50000;
inline constexpr uint64_t kFullReadByteCap = 16 * 1024 * 1024;

// The byte size of a row: 4 per NULL, else the cell's UTF-8 length.
uint64_t row_bytes(const wire::Row& row);

// Keeps `row` (true) or refuses it, setting `truncated` (false). The row is consumed either way.
bool push_bounded_row(wire::QueryResult& result, wire::Row&& row, uint64_t row_cap,
                      uint64_t byte_cap);

// The same for a row given as views (nullopt: NULL), written into `table`, which the first row
// kept starts (as wide as the result's columns) with room guessed from its size; the counts are
// the result's. The reader hands the table to the result (`cells`) when it is done.
bool push_bounded_cells(wire::QueryResult& result, std::shared_ptr<wire::CellTable>& table,
                        std::span<const std::optional<std::string_view>> row, uint64_t row_cap,
                        uint64_t byte_cap);

// Text columns named by the reader itself: keys c<first>, c<first+1>, …, type "text".
std::vector<wire::Column> text_columns(const std::vector<std::string>& names, uint64_t first = 0);

}  // namespace tessary::sources
