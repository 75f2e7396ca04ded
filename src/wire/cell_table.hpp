// CellTable: the rows of a result written once into one buffer, as a driver's reader hands its
// cells over, instead of a string object per cell and a vector per row. A read fills it cell by
// cell, the kept result shares it, and the reply is written from it, so a cell's text is copied
// once on its way from the driver to the answer.
//
// Each cell costs its text, two bytes of length while every cell is shorter than 64 KiB (as
// nearly all are; past that, four bytes of end offset) and a NULL bit. Cells are read back in
// order, a row at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::wire {

using Cell = std::optional<std::string>;  // text, or NULL
using Row = std::vector<Cell>;

class Writer;

class CellTable {
 public:
  // Rows of `width` cells (a row of another width is kept as it came).
  explicit CellTable(std::size_t width = 0) : width_(width) {}

  // Room for `rows` rows of `bytes` bytes of text in all.
  void reserve(std::size_t rows, std::size_t bytes);
  // Room for a result of up to `max_rows` rows and `max_bytes` bytes of text, guessed from its
  // first row of `first_row_bytes`: as many rows as fit the bound at a quarter more than the
  // first one's size (later rows are often a little longer). A smaller result gives the rest
  // back with release_spare().
  void reserve_after_first_row(std::uint64_t first_row_bytes, std::uint64_t max_rows, std::uint64_t max_bytes);

  // Gives back what reserve() set aside beyond the table's size, when that is much (a copy of
  // the table, so for a guess that turned out far too large).
  void release_spare();

  // The current row's next cell. Text past 4 GiB in all (beyond every read cap) throws
  // std::length_error. Inline: a read calls them once per cell.
  void add(std::string_view text) {
    add_written(text.size(), [text](char* out) noexcept {
      if (!text.empty()) std::memcpy(out, text.data(), text.size());
      return text.size();
    });
  }
  // What a cell's writer returns when it wrote no cell after all (add_written).
  static constexpr std::size_t kNotWritten = std::numeric_limits<std::size_t>::max();
  // The current row's next cell, written in place by `write(out)`, which writes at most
  // `max_size` bytes at `out` and returns how many it wrote: a reader that formats a value
  // (digits, say) writes it straight into the table. Returns the cell's size; when `write`
  // returns kNotWritten, no cell is added and the answer is kNotWritten.
  template <class Write>
  std::size_t add_written(std::size_t max_size, Write write) {
    const std::size_t at = text_.size();
    if (max_size > std::numeric_limits<std::uint32_t>::max() - at) too_long();
    if (max_size > text_.capacity() - at) grow(max_size);
    std::size_t n = 0;
    // Within the capacity, so the string neither moves nor fills the room first (as append()
    // does by way of two library calls per cell).
    text_.resize_and_overwrite(at + max_size, [&](char* data, std::size_t) noexcept {
      n = write(data + at);
      return n == kNotWritten ? at : at + n;
    });
    if (n == kNotWritten) return n;
    if (cell_count_ % 64 == 0) nulls_.push_back(0);
    push_length(n);
    ++cell_count_;
    ++in_row_;
    return n;
  }
  void add_null() {
    if (cell_count_ % 64 == 0) nulls_.push_back(0);
    nulls_[cell_count_ / 64] |= std::uint64_t{1} << (cell_count_ % 64);
    push_length(0);
    ++cell_count_;
    ++in_row_;
  }
  // Ends the current row.
  void end_row();
  // A whole row of cells (each text or NULL: a wire::Row, or views of a reader's buffer).
  template <class Cells>
  void add_row(const Cells& row) {
    for (const auto& cell : row) {
      if (cell) {
        add(*cell);
      } else {
        add_null();
      }
    }
    end_row();
  }
  // Takes back the cells of the current row (for a reader that writes a row before it knows
  // whether the row fits its caps).
  void drop_row();

  std::size_t rows() const { return row_count_; }
  std::size_t width() const { return width_; }
  std::size_t cells() const { return cell_count_; }
  // The text of every non-NULL cell.
  std::size_t text_bytes() const { return text_.size(); }

  // Visits every row in order: on_row(row_index, cells_in_row) first, then on_cell(cell) for
  // each of its cells (nullopt for NULL), views into the table's own buffer.
  template <class OnRow, class OnCell>
  void visit(OnRow&& on_row, OnCell&& on_cell) const {
    std::size_t index = 0;
    std::size_t start = 0;
    for (std::size_t r = 0; r < row_count_; ++r) {
      const std::size_t n = ragged_ ? row_sizes_[r] : width_;
      on_row(r, n);
      for (std::size_t c = 0; c < n; ++c, ++index) {
        const std::size_t end = ends_.empty() ? start + lengths_[index] : ends_[index];
        if (nulls_[index / 64] >> (index % 64) & 1) {
          on_cell(std::optional<std::string_view>());
        } else {
          on_cell(std::optional<std::string_view>(std::string_view(text_.data() + start, end - start)));
        }
        start = end;
      }
    }
  }

  // The rows as strings of their own (for a reader that needs them).
  std::vector<Row> to_rows() const;

  friend bool operator==(const CellTable& a, const CellTable& b) { return a.to_rows() == b.to_rows(); }

 private:
  // The reply's writer walks the storage itself: it stops at a row when the reply needs more
  // room and goes on from there, and it reads a cell's text in blocks that may run on into the
  // next cells'.
  friend class Writer;

  void push_length(std::size_t length) {
    if (ends_.empty() && length <= std::numeric_limits<std::uint16_t>::max()) {
      lengths_.push_back(static_cast<std::uint16_t>(length));
    } else {
      push_end();
    }
  }
  // Room for `more` bytes of text past the current size, at least doubling the capacity.
  void grow(std::size_t more);
  // The end of the cell just appended, once some cell is 64 KiB or longer.
  void push_end();
  [[noreturn]] static void too_long();
  // The text of the current row's cells while they are kept by length.
  std::size_t row_text_bytes() const;

  std::size_t width_ = 0;
  std::size_t row_count_ = 0;
  std::size_t cell_count_ = 0;
  std::size_t in_row_ = 0;  // cells of the row being written
  std::string text_;
  std::vector<std::uint16_t> lengths_;  // while every cell is shorter than 64 KiB
  std::vector<std::uint32_t> ends_;     // else the end of each cell in text_
  std::vector<std::uint64_t> nulls_;    // one bit per cell
  bool ragged_ = false;                   // some row's width differs from width_
  std::vector<std::uint32_t> row_sizes_;  // then every row's width
};

}  // namespace tessary::wire
