/*
 * Adds rows to a query result until a row cap or a byte cap would be passed, then marks the result
 * truncated and refuses the row. Rows arrive whole, as cell views, or through a writer that fills
 * a shared cell table. All three keep the byte total and the returned row count in step with the
 * rows kept.
 */
#include "sources/bounded_rows.hpp"

#include <algorithm>

namespace tessary::sources {

// A null cell counts as 4 bytes: "abc" and a null make 7.
uint64_t row_bytes(const wire::Row& row) {
  uint64_t n = 0;
  for (const auto& cell : row) n += cell ? cell->size() : 4;
  return n;
}

bool push_bounded_row(wire::QueryResult& result, wire::Row&& row, uint64_t row_cap,
                      uint64_t byte_cap) {
  const uint64_t size = row_bytes(row);
  // The row is taken even when it is refused, so the caller must not use it afterwards.
  wire::Row consumed = std::move(row);
  // Testing `size` against the cap first keeps `byte_cap - size` from wrapping below zero. With a
  // cap of 100 and 90 bytes used, a row of 10 fits exactly and one of 11 does not.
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
      // The table is made for the first accepted row, so it stays null if none is. Its width comes
      // from the columns, which must be set by then.
      table = std::make_shared<wire::CellTable>(result.columns.size());
      table->reserve_after_first_row(size, row_cap, byte_cap);
    }
    table->add_row(row);
    result.result_bytes += size;
    result.returned_rows = table->rows();
    return true;
  }
  result.truncated = true;
  return false;
}

BoundedCellWriter::BoundedCellWriter(wire::QueryResult& result, std::size_t width, uint64_t row_cap,
                                     uint64_t byte_cap)
    : result_(result), table_(std::make_shared<wire::CellTable>(width)), row_cap_(row_cap), byte_cap_(byte_cap) {
  result_.rows.clear();
  result_.cells = table_;
}

// The row cap is tested only here, not in `end_row`, so call this before filling each row.
bool BoundedCellWriter::room_for_row() {
  if (table_->rows() < row_cap_) return true;
  result_.truncated = true;
  return false;
}

bool BoundedCellWriter::end_row() {
  const uint64_t size = row_bytes_;
  // Reset before the test, so a refused row's bytes are not charged to the next one.
  row_bytes_ = 0;
  if (size > byte_cap_ || result_.result_bytes > byte_cap_ - size) {
    // The cells are already in the table by now, so a row over the cap has to be taken out again.
    table_->drop_row();
    result_.truncated = true;
    return false;
  }
  table_->end_row();
  result_.result_bytes += size;
  result_.returned_rows = table_->rows();
  if (!reserved_) {
    reserved_ = true;
    table_->reserve_after_first_row(size, row_cap_, byte_cap_);
  }
  return true;
}

void BoundedCellWriter::finish() { table_->release_spare(); }

std::vector<wire::Column> text_columns(const std::vector<std::string>& names, uint64_t first) {
  std::vector<wire::Column> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The number keeps identifiers distinct even when names repeat: with `first` 2, two columns
    // get "c2" and "c3".
    out.push_back(wire::Column{names[i], "c" + std::to_string(first + i), "text"});
  }
  return out;
}

}  // namespace tessary::sources
