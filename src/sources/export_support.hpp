// The export file writer that every engine's full export writes its rows through: CSV, TSV or
// the JSON result document, byte for byte the same whichever engine produced the rows.
//
// Files: csv is the UTF-8 byte-order mark, a header line of the column names and one line per
// row; tsv the same with TAB separators and no byte-order mark; every line ends in CR LF; every
// non-NULL cell is quoted with its inner double quotes doubled (TAB, CR and LF stay unchanged
// inside the quotes) and NULL is \N unquoted, so a text that is exactly \N cannot be written.
// json is one line: {"format":"tessary-result","version":1,"result":{"columns":[...],"rows":
// [[...],...],"durationMs":n,"truncated":false,"returnedRows":n,"resultBytes":n}}, every cell a
// JSON string or null.
//
// Bounds: at most 256 columns; a name, data type or value of at most 1 MiB; the file never grows
// past the job's byte limit: every piece (a literal, a number, a run of text, one escape) is
// written whole or not at all, so a refused piece leaves the file ending at the piece before.
// Owns: an 8 KiB buffer over the file and four counters; never a row's bytes. Not shared, no locks.
// A row that passes every check and fits within the byte limit is measured first and then written
// without a limit test per piece, through the same pieces and the same buffer.
// Never: closes, syncs, renames or removes the file (the job runner does), builds an escaped copy
// of a value. It asks the system to start writing back every 8 MiB it wrote, so that the runner's
// flush to stable storage waits only for the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sources/capabilities/exporter.hpp"
#include "wire/query_result.hpp"
#include "wire/requests.hpp"

namespace tessary::sources {

inline constexpr std::size_t kExportMaxColumns = 256;
inline constexpr uint64_t kExportMaxValueBytes = 1048576;
// The value texts of one row that an exporter holds at once.
inline constexpr uint64_t kExportMaxRowBytes = 16777216;
// The end of an export whose row passed kExportMaxRowBytes (limited).
inline constexpr std::string_view kExportRowBound = "An export row exceeded its memory bound.";

enum class ExportWriteKind : std::uint8_t {
  kLimit,    // a limit of the export stopped it: the outcome is limited
  kFailure,  // the export cannot go on: the outcome is failed
};
struct ExportWriteError {
  ExportWriteKind kind = ExportWriteKind::kFailure;
  std::string message;
};
using ExportWrite = std::expected<void, ExportWriteError>;

class ExportWriter {
 public:
  ExportWriter(wire::TransferExportFormat format, int file, uint64_t byte_limit);
  ExportWriter(const ExportWriter&) = delete;
  ExportWriter& operator=(const ExportWriter&) = delete;

  // Once, first: the columns (keys "c0", "c1", ... as the exporter built them) and the file's
  // beginning.
  ExportWrite write_head(std::vector<wire::Column> columns);
  // One row of optional texts (absent = NULL), borrowed or owned; a row of another width than
  // the head's fails.
  ExportWrite write_row(std::span<const std::optional<std::string_view>> values);
  ExportWrite write_row(const std::vector<std::optional<std::string>>& values);
  // Once, last: the file's end (for json the elapsed time since the exporter started), then
  // the buffer flushed to the file.
  ExportWrite write_tail(std::chrono::nanoseconds elapsed);

  // The one path of every byte: a whole piece within the byte limit, or nothing of it.
  ExportWrite write_bytes(std::string_view piece);
  // Writes the buffer to the file.
  ExportWrite flush();

  uint64_t rows_written() const { return rows_; }
  uint64_t bytes_written() const { return bytes_; }
  uint64_t value_bytes() const { return value_bytes_; }
  const std::vector<wire::Column>& columns() const { return columns_; }

  // The outcome of a refused write (limit: limited, failure: failed) with the counts now, and
  // the completed outcome.
  ExportOutcome outcome_of(const ExportWriteError& error) const;
  ExportOutcome completed() const;
  // An exporter's own early end (cancelled, a limit of its own) with the counts now.
  ExportOutcome ended(ExportEnd end, std::string_view message) const;

 private:
  ExportWrite put(const char* data, std::size_t size);
  ExportWrite put(std::string_view s) { return put(s.data(), s.size()); }
  ExportWrite write_out(const char* data, std::size_t size);
  void start_writeback(std::size_t coming);
  ExportWrite delimited_cell(std::optional<std::string_view> value);
  ExportWrite json_string(std::string_view text);
  ExportWrite json_cell(std::optional<std::string_view> value);
  ExportWrite json_columns();
  ExportWrite json_failure(ExportWrite written) const;
  ExportWrite row_value(std::size_t index, std::optional<std::string_view> value);
  ExportWrite row_end(std::size_t count);
  ExportWrite json_row_start();
  // A row that passes every check of write_row and fits within the byte limit whole: its bytes,
  // or nothing (then the row takes the checked path, which stops where the first check fails).
  std::optional<uint64_t> fitting_row_size(std::span<const std::optional<std::string_view>> values);
  // Writes such a row: the same pieces through the same buffer as the checked path, without the
  // limit test of each piece.
  ExportWrite write_fitting_row(std::span<const std::optional<std::string_view>> values);
  void write_buffered_row(std::span<const std::optional<std::string_view>> values, uint64_t size);
  ExportWrite put_fitting(const char* data, std::size_t size);
  // A value's quoted CSV/TSV cell and its JSON string, through put() or, in a measured row,
  // put_fitting().
  template <bool kFitting>
  ExportWrite piece(const char* data, std::size_t size);
  template <bool kFitting>
  ExportWrite quoted_cell(std::string_view text);
  template <bool kFitting>
  ExportWrite json_text(std::string_view text);

  wire::TransferExportFormat format_;
  int file_;
  uint64_t limit_;
  bool limit_reached_ = false;
  uint64_t bytes_ = 0;
  uint64_t rows_ = 0;
  uint64_t value_bytes_ = 0;
  std::vector<wire::Column> columns_;
  std::string last_system_error_;
  // The views of an owned row, kept between rows.
  std::vector<std::optional<std::string_view>> views_;
  // The bytes that each value of the row being written adds beyond its text and quotes (doubled
  // quotes, JSON escapes), as fitting_row_size() measured them.
  std::vector<uint64_t> escapes_;
  std::size_t used_ = 0;
  // Bytes handed to the file, and where the file's writeback was last asked for.
  uint64_t file_written_ = 0;
  uint64_t writeback_from_ = 0;
  char buffer_[8192];
};

}  // namespace tessary::sources
