// Bounded result collection: every connector appends rows to its QueryResult through
// push_bounded_row, which keeps a row only while the row count is under the row cap and the
// bytes of cell text stay within the byte cap (a NULL counts 4 bytes).
#pragma once

#include <cstdint>
#include <memory>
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

// The table a packed read writes its rows into, made when its first row (`first_row_bytes`, as
// row_bytes counts) arrives: room for as many rows as the caps allow at a quarter more than that
// row's size (later rows are often a little longer), capped at the byte bound; a smaller result
// gives the rest back at the end (CellTable::release_spare).
std::shared_ptr<wire::CellTable> cell_table_for(std::size_t width, uint64_t first_row_bytes, uint64_t row_cap,
                                                uint64_t byte_cap);

// Text columns named by the reader itself: keys c<first>, c<first+1>, …, type "text".
std::vector<wire::Column> text_columns(const std::vector<std::string>& names, uint64_t first = 0);

}  // namespace tessary::sources
