/*
 * Runs a read-only SQL query against a SQLite file and streams its rows to an export writer,
 * holding one row's texts at a time. A run opens its own connection, starts a transaction,
 * prepares the statement, writes the head, then steps, measures and writes row by row before the
 * tail and the rollback. Cancellation and the deadline reach it twice: through checks in the row
 * loop, and through the progress handler and interrupt that break off a long step. The two free
 * functions near the end give one cell's text and length by the same type rules as the row buffer,
 * so both must change together.
 */
#include "sources/sqlite/sqlite_export.hpp"

#include <fmt/format.h>

#include <charconv>
#include <span>


#include "connection_transport/connection_transport.hpp"
#include "runtime/clock.hpp"
#include "sources/export_support.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8_text.hpp"

namespace tessary::engines::sqlite {

namespace {

namespace sq = tessary::sqlite;
using sources::ExportEnd;
using sources::ExportOutcome;
using sources::ExportResult;

// Also the answer for a query that has parameters, not just for errors flagged as access layer.
constexpr std::string_view kAccessLayer =
    "SQLite could not complete the export query. Check SQL syntax and database format.";
constexpr std::string_view kNotReadOnly = "SQLite export queries must be read-only.";

// Without a writer both counts are zero, which suits an end reached before output began.
ExportOutcome ended(ExportEnd end, std::string message,
                    const sources::ExportWriter* writer = nullptr) {
  return ExportOutcome{end, std::move(message), writer ? writer->rows_written() : 0,
                       writer ? writer->bytes_written() : 0};
}

// Grows the string once and fills it in place, two lowercase digits per byte: the bytes 0A FF
// become "0aff". The loop variable is unsigned so that the shift of a byte above 127 gives an
// index from 0 to 15.
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* p = out.data() + at;
  for (unsigned char c : bytes) {
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  }
}

// The longest value, -9223372036854775808, takes 20 characters, so 24 always hold it and the
// conversion result needs no error check.
void append_decimal(std::string& out, int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The cells of the row the statement stands on, each read once: texts that SQLite holds as
// well-formed UTF-8 are used where they lie, and every other cell's text (numbers, blobs,
// repaired text) is written into one buffer for the row, so a row costs no allocation of its own.
class RowCells {
 public:
  explicit RowCells(int columns)
      : cells_(static_cast<std::size_t>(columns)), views_(static_cast<std::size_t>(columns)) {}

  // Reads column `col` of a new row when `col` is 0; its length as the bounds measure it
  // (sqlite_export_value_length).
  uint64_t read(const sq::Statement& row, int col) {
    // Columns must be read from 0 upwards: column 0 drops the previous row's texts, and the later
    // ones append behind it.
    if (col == 0) buffer_.clear();
    Cell& cell = cells_[static_cast<std::size_t>(col)];
    cell.value = row.column_cell(col);
    cell.text = false;
    cell.at = buffer_.size();
    switch (cell.value.type) {
      case sq::Type::kNull:
        return 0;
      case sq::Type::kInteger:
        append_decimal(buffer_, cell.value.integer);
        break;
      case sq::Type::kFloat:
        sources::append_shortest_positional_text(buffer_, cell.value.real);
        break;
      case sq::Type::kText:
      case sq::Type::kBlob:
        // Returns the stored size without copying, so the caller can refuse a huge value before it
        // is turned into hex or repaired. The end offset stays unset until texts() runs.
        return cell.value.bytes.size();
    }
    cell.end = buffer_.size();
    return cell.end - cell.at;
  }

  // The texts of the row's cells (sqlite_export_value_text), once every cell was read.
  std::span<const std::optional<std::string_view>> texts() {
    // Texts land in the buffer out of column order. For the row 42, blob 0A FF, 7, read() leaves
    // "427" with 42 at 0 to 2 and 7 at 2 to 3; this loop then appends "0aff" at 3 to 7.
    for (Cell& cell : cells_) {
      if (cell.value.type == sq::Type::kText) {
        cell.text = wire::is_well_formed_utf8(cell.value.bytes);
        if (cell.text) continue;
        cell.at = buffer_.size();
        buffer_ += sources::utf8_lossy(cell.value.bytes);
        cell.end = buffer_.size();
      } else if (cell.value.type == sq::Type::kBlob) {
        cell.at = buffer_.size();
        append_hex(buffer_, cell.value.bytes);
        cell.end = buffer_.size();
      }
    }
    // Views are made only after the last append, because a growing buffer may move and leave
    // earlier views dangling. That is also why cells keep offsets.
    const std::string_view written = buffer_;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      const Cell& cell = cells_[i];
      if (cell.value.type == sq::Type::kNull) {
        views_[i] = std::nullopt;
      } else if (cell.text) {
        views_[i] = cell.value.bytes;
      } else {
        views_[i] = written.substr(cell.at, cell.end - cell.at);
      }
    }
    // The views point into SQLite's memory and the buffer, so they hold only until the next step
    // or the next row's read.
    return views_;
  }

 private:
  struct Cell {
    sq::Statement::Cell value;
    bool text = false;    // the stored text itself is the cell
    std::size_t at = 0;   // else the cell's text in the buffer
    std::size_t end = 0;
  };

  std::string buffer_;
  std::vector<Cell> cells_;
  std::vector<std::optional<std::string_view>> views_;
};

}  // namespace

sources::ExportRules SqliteExporter::rules() const {
  sources::ExportRules r;
  r.changed_at_start =
      "The connection changed while the export was starting; the destination was preserved.";
  r.interrupted = "SQLite export task was interrupted.";
  return r;
}

ExportResult SqliteExporter::run(const sources::ExportRequest& request) const {
  // Checked before anything is opened, so a request cancelled early touches neither database nor
  // destination.
  if (request.cancelled.load())
    return ended(ExportEnd::kCancelled, std::string(sources::kExportCancelled));
  if (auto valid = connection_transport::validate_connection_input(request.connection); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The clock starts before the open, so opening and preparing count towards the time limit.
  const runtime::SteadyTime start = runtime::steady_now();
  const runtime::SteadyTime deadline = start + request.limits.time;
  auto past_deadline = [&] { return runtime::steady_now() >= deadline; };
  auto cancelled = [&] { return request.cancelled.load() || request.stop.fired(); };

  // The file is only ever read: no create, no read-write. One thread uses the connection at a
  // time (the stop only interrupts), so SQLite's own locking is left out.
  auto db = sq::Database::open(request.connection.database,
                               sq::open_flags::kReadOnly | sq::open_flags::kNoMutex);
  if (!db) return std::unexpected(sqlite_export_error_message(db.error()));
  if (auto busy = db->busy_timeout(100); !busy)
    return std::unexpected(sqlite_export_error_message(busy.error()));
  // The open transaction makes all rows come from one consistent state of the database, even if
  // another connection writes meanwhile.
  if (auto begun = db->exec("PRAGMA query_only=ON; BEGIN;"); !begun) {
    return std::unexpected(sqlite_export_error_message(begun.error()));
  }
  // A statement that yields no rows for a long time still stops within 1,000 steps.
  db->set_progress_handler(1000, [&] { return cancelled() || past_deadline(); });
  // Declared after the database, so it is destroyed first: the armed callback holds a reference to
  // the connection and must be gone before that closes, on each return path.
  struct Disarm {
    sources::ExportStop& stop;
    ~Disarm() { stop.disarm(); }
  } disarm{request.stop};
  request.stop.arm([&db] { db->interrupt(); });

  auto statement = db->prepare(request.sql);
  if (!statement) return std::unexpected(sqlite_export_error_message(statement.error()));
  // Refused before the head is written, so a modifying statement produces no output.
  if (!statement->readonly()) return std::unexpected(std::string(kNotReadOnly));
  sources::ExportWriter writer(request.format, request.file, request.limits.bytes);
  if (auto head = writer.write_head(sources::sqlite_result_columns(*statement).columns); !head) {
    return writer.outcome_of(head.error());
  }
  // No value is ever bound: a query that asks for one cannot run.
  if (statement->parameter_count() > 0) return std::unexpected(std::string(kAccessLayer));

  const int n = statement->column_count();
  RowCells cells(n);
  while (true) {
    if (cancelled())
      return ended(ExportEnd::kCancelled, std::string(sources::kExportCancelled), &writer);
    if (past_deadline())
      return ended(ExportEnd::kLimited, std::string(sources::kExportTimeLimit), &writer);
    auto stepped = statement->step();
    if (!stepped) {
      // An interrupt or the progress handler also surfaces as a failed step, so the cause is asked
      // for first; only what is neither cancelled nor late is reported as the query's own error.
      if (cancelled())
        return ended(ExportEnd::kCancelled, std::string(sources::kExportCancelled), &writer);
      if (!past_deadline())
        return ended(ExportEnd::kFailed, sqlite_export_error_message(stepped.error()), &writer);
      return ended(ExportEnd::kLimited, std::string(sources::kExportTimeLimit), &writer);
    }
    if (!*stepped) break;
    // Tested once a further row has arrived, not when the limit is met. With a limit of 100, a
    // result of exactly 100 rows completes, and a 101st ends the export with 100 written.
    if (writer.rows_written() >= request.limits.rows) {
      return ended(ExportEnd::kLimited, std::string(sources::kExportRowLimit), &writer);
    }
    // Sums lengths as stored: a 10 byte blob counts 10 here though its hex takes 20 characters.
    uint64_t row_bytes = 0;
    for (int c = 0; c < n; ++c) {
      const uint64_t length = cells.read(*statement, c);
      if (length > sources::kExportMaxValueBytes) {
        return ended(
            ExportEnd::kLimited,
            fmt::format("A value exceeds the {} byte value limit.", sources::kExportMaxValueBytes),
            &writer);
      }
      row_bytes += length;
      if (row_bytes > sources::kExportMaxRowBytes) {
        return ended(
            ExportEnd::kLimited,
            fmt::format("A row exceeds the {} byte memory limit.", sources::kExportMaxRowBytes),
            &writer);
      }
    }
    if (auto w = writer.write_row(cells.texts()); !w) return writer.outcome_of(w.error());
    request.publish(writer.rows_written(), writer.bytes_written());
  }
  // A stop that came during the last row is caught here, before the tail would finish the output.
  if (cancelled())
    return ended(ExportEnd::kCancelled, std::string(sources::kExportCancelled), &writer);
  if (past_deadline())
    return ended(ExportEnd::kLimited, std::string(sources::kExportTimeLimit), &writer);
  if (auto tail = writer.write_tail(runtime::steady_now() - start); !tail)
    return writer.outcome_of(tail.error());
  const ExportOutcome done = writer.completed();
  // Lets go of the statement before its transaction ends. The outcome was taken beforehand, yet a
  // failed rollback still turns the whole export into an error.
  statement = sq::Statement();
  if (auto rolled = db->exec("ROLLBACK"); !rolled) {
    return std::unexpected(sqlite_export_error_message(rolled.error()));
  }
  return done;
}

std::string sqlite_export_error_message(const sq::Error& error) {
  if (error.access_layer) return std::string(kAccessLayer);
  return fmt::format(
      "SQLite rejected the export query ({}). Check SQL syntax, permissions or locks.", error.code);
}

// NULL gives no value, while an empty text or blob gives an empty string, so the two stay
// distinguishable.
std::optional<std::string> sqlite_export_value_text(const sq::Statement& row, int col) {
  switch (row.column_type(col)) {
    case sq::Type::kNull:
      return std::nullopt;
    case sq::Type::kInteger:
      return std::to_string(row.column_int64(col));
    case sq::Type::kFloat:
      return sources::shortest_positional_text(row.column_double(col));
    case sq::Type::kText:
      return sources::utf8_lossy(row.column_text_view(col));
    case sq::Type::kBlob: {
      std::string out;
      append_hex(out, row.column_blob_view(col));
      return out;
    }
  }
  return std::nullopt;
}

// Counts numbers by their printed text, so -120 gives 4, but text and blobs by stored bytes,
// before any repair or hex: a 3 byte blob gives 3 although its text has 6 characters.
uint64_t sqlite_export_value_length(const sq::Statement& row, int col) {
  switch (row.column_type(col)) {
    case sq::Type::kNull:
      return 0;
    case sq::Type::kInteger:
      return std::to_string(row.column_int64(col)).size();
    case sq::Type::kFloat:
      return sources::shortest_positional_text(row.column_double(col)).size();
    case sq::Type::kText:
      return row.column_text_view(col).size();
    case sq::Type::kBlob:
      return row.column_blob_view(col).size();
  }
  return 0;
}

}  // namespace tessary::engines::sqlite
