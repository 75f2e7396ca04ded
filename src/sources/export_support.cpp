/*
 * Turns result rows into one CSV, TSV or JSON file through a fixed buffer, and returns a refusal
 * as a value that carries its kind. Calls go head, rows, tail: the head stores the columns that
 * set the width of a row, and the tail closes the JSON document and flushes. A row is measured
 * first; one that passes the checks is written without limit tests, in a single copy or piece by
 * piece, and another takes the checked path, which finds what to refuse. Measuring leaves its
 * escape counts in a shared vector, so the unchecked writers must run straight after it, for the
 * same row.
 */
#include "sources/export_support.hpp"

#include "sources/bounded_rows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace tessary::sources {

namespace {

constexpr std::string_view kJsonHead =
    R"({"format":"tessary-result","version":1,"result":{"columns":)";
constexpr std::string_view kJsonRowsOpen = R"(,"rows":[)";
constexpr std::string_view kWrongWidth = kUnexpectedRowWidth;
constexpr std::string_view kLiteralNullMarker =
    "CSV/TSV cannot preserve a literal \\N beside the NULL marker; use JSON for this export.";

ExportWrite refuse(ExportWriteKind kind, std::string message) {
  return std::unexpected(ExportWriteError{kind, std::move(message)});
}

std::string decimal(uint64_t v) {
  // The largest uint64_t has 20 digits, so 24 characters hold any value and to_chars cannot run
  // out of room; that is why ec is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares by subtraction because a + b could wrap: with a at the maximum and b = 1 the answer
  // is the maximum, not 0.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Bytes that a JSON string cannot hold as they are.
struct JsonEscapes {
  // Indexed by the byte as unsigned. Bytes from 0x80 up stay false, so multi-byte UTF-8 text
  // passes through as it is.
  bool needs[256] = {};
  constexpr JsonEscapes() {
    for (int c = 0; c < 0x20; ++c) needs[c] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr JsonEscapes kJsonEscapes;

// Writes the escape of a byte that kJsonEscapes marks into `out` (room for six): its length.
std::size_t json_escape(unsigned char c, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case 0x08: out[1] = 'b'; return 2;
    case 0x09: out[1] = 't'; return 2;
    case 0x0A: out[1] = 'n'; return 2;
    case 0x0C: out[1] = 'f'; return 2;
    case 0x0D: out[1] = 'r'; return 2;
    default:
      out[1] = 'u', out[2] = '0', out[3] = '0';
      out[4] = kHex[c >> 4], out[5] = kHex[c & 15];
      return 6;
  }
}

}  // namespace

ExportWriter::ExportWriter(wire::TransferExportFormat format, int file, uint64_t byte_limit)
    : format_(format), file_(file), limit_(byte_limit) {}

// write() may take only part of the data, so the loop advances by what it took until nothing is
// left. On failure, an unknown part of the data may already be in the file.
ExportWrite ExportWriter::write_out(const char* data, std::size_t size) {
  start_writeback(size);
  while (size > 0) {
    const ssize_t n = ::write(file_, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 with bytes left counts as a failure, or the loop could spin forever. errno is
    // read only for a negative return, since 0 does not set it.
    if (n <= 0) {
      last_system_error_ = n < 0 ? std::strerror(errno) : "no progress";
      return refuse(ExportWriteKind::kFailure,
                    "Export output could not be written: " + last_system_error_);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The job runner flushes the whole file to stable storage before it replaces the destination;
// writing back what the export wrote while the export runs leaves that flush only the end to
// wait for. Asking for it never waits for the disk, and a refusal changes nothing.
void ExportWriter::start_writeback(std::size_t coming) {
  constexpr uint64_t kWritebackChunk = 8u << 20;
  // The test comes before `coming` is added, so the range covers only bytes of earlier calls. With
  // full 8192-byte buffers, the 1025th call finds 8388608 bytes handed over, asks for that range
  // and moves the mark up to it.
  if (file_written_ - writeback_from_ >= kWritebackChunk) {
    (void)::sync_file_range(file_, static_cast<off64_t>(writeback_from_),
                            static_cast<off64_t>(file_written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = file_written_;
  }
  file_written_ += coming;
}

ExportWrite ExportWriter::put(const char* data, std::size_t size) {
  if (size == 0) return {};
  // The comparison keeps the subtraction from wrapping. With a limit of 100 and 98 bytes counted,
  // room is 2: a 2-byte piece is taken, and a 3-byte piece is refused with the buffer and the
  // count unchanged.
  const uint64_t room = bytes_ >= limit_ ? 0 : limit_ - bytes_;
  if (room < size) {
    limit_reached_ = true;
    return refuse(ExportWriteKind::kLimit,
                  "Export reached its " + decimal(limit_) + " byte file limit.");
  }
  // Buffered bytes must go out before anything newer, or the file would be out of order. With 8190
  // bytes used, a 2-byte piece fills the buffer exactly and a 3-byte piece makes it go out first.
  if (used_ + size > sizeof buffer_) {
    if (auto w = write_out(buffer_, used_); !w) return w;
    used_ = 0;
  }
  // A piece larger than the whole buffer goes straight to the file. Such a piece also met the
  // condition above, so the buffer is already empty here.
  if (size > sizeof buffer_) {
    if (auto w = write_out(data, size); !w) return w;
  } else {
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
  }
  // Counts accepted bytes, including those that are still in the buffer.
  bytes_ = saturating_add(bytes_, size);
  return {};
}

ExportWrite ExportWriter::write_bytes(std::string_view piece) { return put(piece); }

ExportWrite ExportWriter::flush() {
  if (used_ == 0) return {};
  if (auto w = write_out(buffer_, used_); !w) {
    // Replaces the message of write_out but keeps the system error text that it stored.
    return refuse(ExportWriteKind::kFailure,
                  "Export output could not be flushed: " + last_system_error_);
  }
  used_ = 0;
  return {};
}

// A CSV/TSV cell: \N for NULL, else the text between double quotes with inner ones doubled.
ExportWrite ExportWriter::delimited_cell(std::optional<std::string_view> value) {
  if (!value) return put("\\N", 2);
  // Only a text of exactly these two characters is refused. An empty text is written as two
  // quotes, so it stays distinct from NULL.
  if (*value == "\\N") return refuse(ExportWriteKind::kFailure, std::string(kLiteralNullMarker));
  return quoted_cell<false>(*value);
}

ExportWrite ExportWriter::json_string(std::string_view text) { return json_text<false>(text); }

// One piece of a cell: through the byte-limit test, or, in a row already measured to fit,
// without it.
template <bool kFitting>
ExportWrite ExportWriter::piece(const char* data, std::size_t size) {
  if constexpr (kFitting) {
    return put_fitting(data, size);
  } else {
    return put(data, size);
  }
}

template <bool kFitting>
ExportWrite ExportWriter::quoted_cell(std::string_view text) {
  if (auto w = piece<kFitting>("\"", 1); !w) return w;
  std::string_view rest = text;
  while (!rest.empty()) {
    const void* quote = std::memchr(rest.data(), '"', rest.size());
    if (!quote) {
      if (auto w = piece<kFitting>(rest.data(), rest.size()); !w) return w;
      break;
    }
    // For a"b the run is 1: a goes out, then the doubled quote, and remove_prefix(2) leaves b for
    // the next turn.
    const std::size_t run = static_cast<std::size_t>(static_cast<const char*>(quote) - rest.data());
    if (run) {
      if (auto w = piece<kFitting>(rest.data(), run); !w) return w;
    }
    // Both quotes form one piece, so the byte limit cannot fall between them.
    if (auto w = piece<kFitting>("\"\"", 2); !w) return w;
    rest.remove_prefix(run + 1);
  }
  return piece<kFitting>("\"", 1);
}

template <bool kFitting>
ExportWrite ExportWriter::json_text(std::string_view text) {
  if (auto w = piece<kFitting>("\"", 1); !w) return w;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // `start` is the first byte not yet written, so a stretch without escapes goes out as one piece.
  // For a, newline, b: at i = 1 the a and the escape are written, start becomes 2, and b follows
  // after the loop.
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (!kJsonEscapes.needs[c]) continue;
    if (i > start) {
      if (auto w = piece<kFitting>(text.data() + start, i - start); !w) return w;
    }
    start = i + 1;
    char escape[6];
    const std::size_t len = json_escape(c, escape);
    if (auto w = piece<kFitting>(escape, len); !w) return w;
  }
  if (n > start) {
    if (auto w = piece<kFitting>(text.data() + start, n - start); !w) return w;
  }
  return piece<kFitting>("\"", 1);
}

// A system error inside the JSON text is worded as the serializer's; a limit stays the limit.
ExportWrite ExportWriter::json_failure(ExportWrite written) const {
  if (written || written.error().kind == ExportWriteKind::kLimit) return written;
  return refuse(ExportWriteKind::kFailure, "JSON serialization failed: " + last_system_error_);
}

ExportWrite ExportWriter::json_cell(std::optional<std::string_view> value) {
  if (!value) return json_failure(put("null", 4));
  return json_failure(json_string(*value));
}

ExportWrite ExportWriter::json_columns() {
  // The lambda gathers the early returns, so that one json_failure() call words the error of
  // whichever piece failed.
  auto columns = [&]() -> ExportWrite {
    if (auto w = put("[", 1); !w) return w;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (auto w = put(i ? R"(,{"name":)" : R"({"name":)"); !w) return w;
      if (auto w = json_string(columns_[i].name); !w) return w;
      if (auto w = put(R"(,"key":)"); !w) return w;
      if (auto w = json_string(columns_[i].key); !w) return w;
      if (auto w = put(R"(,"dataType":)"); !w) return w;
      if (auto w = json_string(columns_[i].data_type); !w) return w;
      if (auto w = put("}", 1); !w) return w;
    }
    return put("]", 1);
  };
  return json_failure(columns());
}

ExportWrite ExportWriter::write_head(std::vector<wire::Column> columns) {
  // The limits are tested before columns_ is set or a byte is put, so a head refused here leaves
  // the writer as it was.
  if (columns.size() > kExportMaxColumns) {
    return refuse(ExportWriteKind::kLimit,
                  "Export has more than " + decimal(kExportMaxColumns) + " columns.");
  }
  for (const auto& c : columns) {
    if (c.name.size() > kExportMaxValueBytes || c.data_type.size() > kExportMaxValueBytes) {
      return refuse(
          ExportWriteKind::kLimit,
          "A column value exceeds the " + decimal(kExportMaxValueBytes) + " byte value limit.");
    }
  }
  // Must come before the header is written, which reads columns_. Its size is also the width that
  // rows are checked against.
  columns_ = std::move(columns);
  if (format_ == wire::TransferExportFormat::kJson) {
    if (auto w = put(kJsonHead); !w) return w;
    if (auto w = json_columns(); !w) return w;
    return put(kJsonRowsOpen);
  }
  if (format_ == wire::TransferExportFormat::kCsv) {
    if (auto w = put("\xEF\xBB\xBF", 3); !w) return w;
  }
  const char* separator = format_ == wire::TransferExportFormat::kTsv ? "\t" : ",";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i) {
      if (auto w = put(separator, 1); !w) return w;
    }
    // Names follow the rules of cells, so a column named exactly \N makes the head fail.
    if (auto w = delimited_cell(columns_[i].name); !w) return w;
  }
  return put("\r\n", 2);
}

ExportWrite ExportWriter::row_value(std::size_t index, std::optional<std::string_view> value) {
  // A row that is too wide fails here, after its earlier cells were put; one that is too narrow
  // fails in row_end().
  if (index >= columns_.size()) return refuse(ExportWriteKind::kFailure, std::string(kWrongWidth));
  if (index) {
    if (auto w = put(format_ == wire::TransferExportFormat::kTsv ? "\t" : ",", 1); !w) return w;
  }
  if (value) {
    if (value->size() > kExportMaxValueBytes) {
      return refuse(ExportWriteKind::kLimit,
                    "A value exceeds the " + decimal(kExportMaxValueBytes) + " byte value limit.");
    }
    if (value_bytes_ > std::numeric_limits<uint64_t>::max() - value->size()) {
      return refuse(ExportWriteKind::kLimit, "Export value byte count overflowed.");
    }
    // Counts the raw text without quotes or escapes, and nothing for NULL; the JSON tail reports
    // it as resultBytes. It is added before the cell is put, so a cell refused by the byte limit
    // is still counted.
    value_bytes_ += value->size();
  }
  if (format_ == wire::TransferExportFormat::kJson) return json_cell(value);
  return delimited_cell(value);
}

ExportWrite ExportWriter::row_end(std::size_t count) {
  if (count != columns_.size()) return refuse(ExportWriteKind::kFailure, std::string(kWrongWidth));
  auto w = format_ == wire::TransferExportFormat::kJson ? put("]", 1) : put("\r\n", 2);
  if (!w) return w;
  // Reached only once the closing piece was accepted: a row cut short is missing from rows_, while
  // its accepted pieces stay in bytes_.
  rows_ = saturating_add(rows_, 1);
  return {};
}

ExportWrite ExportWriter::json_row_start() {
  // rows_ holds finished rows, so a comma is due from the second row on.
  if (rows_) {
    if (auto w = put(",", 1); !w) return w;
  }
  return put("[", 1);
}

// The bytes that the escapes of a JSON string holding `text` add: one for a two-character
// escape, five for \u00XX.
uint64_t json_escape_bytes(std::string_view text) {
  uint64_t size = 0;
  for (unsigned char c : text) {
    if (!kJsonEscapes.needs[c]) continue;
    const bool short_escape = c == '"' || c == '\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D;
    size += short_escape ? 1 : 5;
  }
  return size;
}

std::optional<uint64_t> ExportWriter::fitting_row_size(std::span<const std::optional<std::string_view>> values) {
  if (values.size() != columns_.size()) return std::nullopt;
  const bool json = format_ == wire::TransferExportFormat::kJson;
  // Separators, and the row's start and end.
  uint64_t size = values.empty() ? 0 : values.size() - 1;
  // JSON has two brackets, and a comma after the first row; CSV and TSV have CR LF. A CSV row of
  // a"b and NULL measures 1 separator + 2 line end + 6 for the quoted cell + 2 for \N = 11 bytes.
  size += json ? (rows_ ? 3 : 2) : 2;
  // A copy, because the checked path adds to value_bytes_ itself when this row is turned down.
  uint64_t value_bytes = value_bytes_;
  // Entries for NULL values keep whatever an earlier row left there; the writers skip NULL before
  // they read escapes_.
  escapes_.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& value = values[i];
    if (!value) {
      size += json ? 4 : 2;
      continue;
    }
    if (value->size() > kExportMaxValueBytes) return std::nullopt;
    if (value_bytes > std::numeric_limits<uint64_t>::max() - value->size()) return std::nullopt;
    value_bytes += value->size();
    if (!json && *value == "\\N") return std::nullopt;
    // A CSV/TSV value's inner quotes are doubled; a JSON value's escapes are longer than the byte.
    escapes_[i] = json ? json_escape_bytes(*value) : static_cast<uint64_t>(std::count(value->begin(), value->end(), '"'));
    // The sum cannot wrap: 256 values of 1 MiB, with each byte growing to six at most, come to
    // about 1.5 GiB.
    size += value->size() + 2 + escapes_[i];
  }
  const uint64_t room = bytes_ >= limit_ ? 0 : limit_ - bytes_;
  if (size > room) return std::nullopt;
  return size;
}

// put() for a piece of a row that fitting_row_size() has measured: the same buffer and flushes.
ExportWrite ExportWriter::put_fitting(const char* data, std::size_t size) {
  if (used_ + size > sizeof buffer_) {
    if (auto w = write_out(buffer_, used_); !w) return w;
    used_ = 0;
  }
  if (size > sizeof buffer_) {
    if (auto w = write_out(data, size); !w) return w;
  } else if (size == 1) {
    buffer_[used_++] = *data;
  } else {
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
  }
  // A plain addition is enough, since the measured row keeps bytes_ within limit_.
  bytes_ += size;
  return {};
}

// A measured row that fits in the buffer's free space too: no piece of it can reach the file
// before the row ends, so it is copied in at once, byte for byte what the pieces would write.
void ExportWriter::write_buffered_row(std::span<const std::optional<std::string_view>> values, uint64_t size) {
  const bool json = format_ == wire::TransferExportFormat::kJson;
  const char separator = format_ == wire::TransferExportFormat::kTsv ? '\t' : ',';
  // p moves without bounds tests. The caller has checked that `size` bytes are free, so whatever
  // is stored below must be counted in fitting_row_size() too.
  char* p = buffer_ + used_;
  if (json) {
    if (rows_) *p++ = ',';
    *p++ = '[';
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) *p++ = separator;
    const auto& value = values[i];
    if (!value) {
      if (json) {
        std::memcpy(p, "null", 4);
        p += 4;
      } else {
        std::memcpy(p, "\\N", 2);
        p += 2;
      }
      continue;
    }
    value_bytes_ += value->size();
    *p++ = '"';
    // A count of 0 means that the text holds nothing to double or escape and can be copied whole;
    // otherwise it is walked byte by byte.
    if (escapes_[i] == 0) {
      std::memcpy(p, value->data(), value->size());
      p += value->size();
    } else if (!json) {
      for (char c : *value) {
        *p++ = c;
        if (c == '"') *p++ = '"';
      }
    } else {
      for (char ch : *value) {
        const auto c = static_cast<unsigned char>(ch);
        if (kJsonEscapes.needs[c]) {
          p += json_escape(c, p);
        } else {
          *p++ = ch;
        }
      }
    }
    *p++ = '"';
  }
  if (json) {
    *p++ = ']';
  } else {
    *p++ = '\r';
    *p++ = '\n';
  }
  // Advances by the measured size, not by the distance p moved, so the two must agree to the byte.
  used_ += static_cast<std::size_t>(size);
  bytes_ += size;
  rows_ = saturating_add(rows_, 1);
}

// Only a file error can stop the row here, as the width, value and byte limits were settled by
// measuring.
ExportWrite ExportWriter::write_fitting_row(std::span<const std::optional<std::string_view>> values) {
  const bool json = format_ == wire::TransferExportFormat::kJson;
  const char separator = format_ == wire::TransferExportFormat::kTsv ? '\t' : ',';
  if (json) {
    if (auto w = rows_ ? put_fitting(",", 1) : ExportWrite{}; !w) return w;
    if (auto w = put_fitting("[", 1); !w) return w;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) {
      if (auto w = put_fitting(&separator, 1); !w) return w;
    }
    const auto& value = values[i];
    if (!value) {
      if (auto w = json ? put_fitting("null", 4) : put_fitting("\\N", 2); !w) return json ? json_failure(std::move(w)) : w;
      continue;
    }
    value_bytes_ += value->size();
    ExportWrite w;
    if (escapes_[i] == 0) {
      // Nothing to double or escape: the quotes around the text as it is.
      if (w = put_fitting("\"", 1); w && !value->empty()) w = put_fitting(value->data(), value->size());
      if (w) w = put_fitting("\"", 1);
    } else {
      w = json ? json_text<true>(*value) : quoted_cell<true>(*value);
    }
    if (!w) return json ? json_failure(std::move(w)) : w;
  }
  if (auto w = json ? put_fitting("]", 1) : put_fitting("\r\n", 2); !w) return w;
  rows_ = saturating_add(rows_, 1);
  return {};
}

ExportWrite ExportWriter::write_row(std::span<const std::optional<std::string_view>> values) {
  if (const auto size = fitting_row_size(values)) {
    // A row may fill the buffer to its last byte: with 8000 used, 192 bytes are copied at once,
    // while 193 go piece by piece and flush on the way.
    if (used_ + *size <= sizeof buffer_) {
      write_buffered_row(values, *size);
      return {};
    }
    return write_fitting_row(values);
  }
  // Measuring only says that some check fails, not which one. This path repeats the checks in
  // order, so the caller gets the exact error and the pieces before it are kept.
  if (format_ == wire::TransferExportFormat::kJson) {
    if (auto w = json_row_start(); !w) return w;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto w = row_value(i, values[i]); !w) return w;
  }
  return row_end(values.size());
}

ExportWrite ExportWriter::write_row(const std::vector<std::optional<std::string>>& values) {
  views_.clear();
  // The views point into `values` and hold only during this call; clear() keeps the vector's
  // capacity for the next row.
  for (const auto& v : values) views_.push_back(v ? std::optional<std::string_view>(*v) : std::nullopt);
  return write_row(std::span<const std::optional<std::string_view>>(views_));
}

ExportWrite ExportWriter::write_tail(std::chrono::nanoseconds elapsed) {
  if (format_ == wire::TransferExportFormat::kJson) {
    // Whole milliseconds, rounded down: 1999999 ns gives 1. A negative time gives 0, where the
    // cast alone would make it a huge number.
    const uint64_t ms = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) / 1000000 : 0;
    for (const std::string& piece :
         {std::string(R"(],"durationMs":)"), decimal(ms),
          std::string(R"(,"truncated":false,"returnedRows":)"), decimal(rows_),
          std::string(R"(,"resultBytes":)"), decimal(value_bytes_), std::string("}}")}) {
      if (auto w = put(piece); !w) return w;
    }
  }
  // CSV and TSV have no closing text but need the flush as well: until then the last bytes, up to
  // 8192, exist only in the buffer.
  return flush();
}

ExportOutcome ExportWriter::outcome_of(const ExportWriteError& error) const {
  // bytes_ may include bytes that are still in the buffer, since nothing is flushed here.
  return ExportOutcome{
      error.kind == ExportWriteKind::kLimit ? ExportEnd::kLimited : ExportEnd::kFailed,
      error.message, rows_, bytes_};
}

ExportOutcome ExportWriter::ended(ExportEnd end, std::string_view message) const {
  return ExportOutcome{end, std::string(message), rows_, bytes_};
}

// Only reads the counters, so write_tail() must have succeeded before the file matches them.
ExportOutcome ExportWriter::completed() const {
  return ExportOutcome{ExportEnd::kCompleted, std::nullopt, rows_, bytes_};
}

}  // namespace tessary::sources
