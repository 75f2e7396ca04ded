#include "wire/cell_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "runtime/process_memory.hpp"

namespace tessary::wire {

void CellTable::reserve(std::size_t rows, std::size_t bytes) {
  const std::size_t cells = rows * width_;
  text_.reserve(bytes);
  // A result's buffer is fresh memory that stays while the result is kept: faulted in at once,
  // not page by page as it fills.
  if (text_.capacity() >= runtime::kPopulateFrom) {
    runtime::populate_for_writing(text_.data(), text_.capacity());
  }
  if (ends_.empty()) {
    lengths_.reserve(cells);
  } else {
    ends_.reserve(cells);
  }
  nulls_.reserve((cells + 63) / 64);
}

void CellTable::reserve_after_first_row(std::uint64_t first_row_bytes, std::uint64_t max_rows,
                                        std::uint64_t max_bytes) {
  const std::uint64_t size = first_row_bytes;
  const std::uint64_t rows = std::min(max_rows, max_bytes / std::max<std::uint64_t>(size, 1) + 1);
  reserve(static_cast<std::size_t>(rows), static_cast<std::size_t>(std::min(max_bytes, (size + size / 4 + 1) * rows)));
}

void CellTable::release_spare() {
  auto spare = [](std::size_t size, std::size_t capacity) { return capacity - size > size / 8 + 4096; };
  if (spare(text_.size(), text_.capacity())) text_.shrink_to_fit();
  if (spare(lengths_.size() * 2, lengths_.capacity() * 2)) lengths_.shrink_to_fit();
  if (spare(ends_.size() * 4, ends_.capacity() * 4)) ends_.shrink_to_fit();
  if (spare(nulls_.size() * 8, nulls_.capacity() * 8)) nulls_.shrink_to_fit();
}

void CellTable::grow(std::size_t more) {
  text_.reserve(std::max(text_.size() + more, 2 * text_.capacity()));
}

void CellTable::push_end() {
  if (ends_.empty()) {
    // The first long cell: every cell so far is given its end instead of its length.
    ends_.reserve(lengths_.capacity());
    std::uint32_t end = 0;
    for (std::uint16_t n : lengths_) ends_.push_back(end += n);
    lengths_ = {};
  }
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void CellTable::too_long() { throw std::length_error("result text beyond 4 GiB"); }

void CellTable::end_row() {
  if (in_row_ != width_ && !ragged_) {
    ragged_ = true;
    row_sizes_.assign(row_count_, static_cast<std::uint32_t>(width_));
  }
  if (ragged_) row_sizes_.push_back(static_cast<std::uint32_t>(in_row_));
  in_row_ = 0;
  ++row_count_;
}

void CellTable::drop_row() {
  const std::size_t first = cell_count_ - in_row_;
  const std::size_t start = !ends_.empty() ? (first ? ends_[first - 1] : 0) : text_.size() - row_text_bytes();
  text_.resize(start);
  if (ends_.empty()) {
    lengths_.resize(first);
  } else {
    ends_.resize(first);
  }
  nulls_.resize((first + 63) / 64);
  if (first % 64 != 0) nulls_.back() &= (std::uint64_t{1} << (first % 64)) - 1;
  cell_count_ = first;
  in_row_ = 0;
}

std::size_t CellTable::row_text_bytes() const {
  std::size_t n = 0;
  for (std::size_t i = cell_count_ - in_row_; i < cell_count_; ++i) n += lengths_[i];
  return n;
}

std::vector<Row> CellTable::to_rows() const {
  std::vector<Row> out;
  out.reserve(row_count_);
  visit(
      [&](std::size_t, std::size_t n) {
        out.emplace_back();
        out.back().reserve(n);
      },
      [&](std::optional<std::string_view> cell) {
        if (cell) {
          out.back().emplace_back(std::in_place, *cell);
        } else {
          out.back().emplace_back(std::nullopt);
        }
      });
  return out;
}

}  // namespace tessary::wire
