// The file staging of DuckDB file connections: one new database per run, a locked-down
// connection that may read only the run's staging directory, a strict shape pass and load, the
// type overrides, the count and the bounded sample, all in one transaction that a watchdog
// interrupts on cancel or deadline.
#include "sources/duckdb/duckdb_file_staging.hpp"

#include "sources/duckdb/duckdb_library_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <expected>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "sources/duckdb/duckdb_source.hpp"
#include "sources/duckdb/duckdb_watchdog.hpp"

namespace tessary::engines::duckdb {

namespace {

using sources::DuckDbConnection;
using sources::FileStagingRequest;
using sources::FileStagingResult;

constexpr std::uint64_t kRecordLimit = 8388608;  // bytes of the first record, its line break included
constexpr std::uint64_t kMaxColumns = 1000;
constexpr std::uint64_t kMaxRows = 5000000;
constexpr std::uint64_t kSampleRows = 200;
constexpr std::uint64_t kSampleBytes = 262144;

// The longest CSV line or record accepted, its line break excluded (DuckDB's own default is just
// under 2,000,000 bytes, which refused ordinary files with a long field); a worksheet row is
// bounded by the same 64 MiB.
constexpr std::uint64_t kMaxLineBytes = 67108864;
// A file whose records are all this short is read with DuckDB's own reader settings; a longer
// one with the long-line reader (below).
constexpr std::uint64_t kShortRecordBytes = 1048576;
// The long-line reader: DuckDB's line size counts the line break (CR LF is two bytes); its buffer
// must hold the longest line (half as much again keeps fewer bytes resident than the bare
// minimum). It reads the file in one sequential scan (parallel=false): the parallel scan, even on
// one thread, split at an explicit buffer size loses a last record that crosses a buffer's end
// and refuses other files whole.
constexpr std::uint64_t kReaderLineBytes = kMaxLineBytes + 2;
constexpr std::uint64_t kReaderBufferBytes = 100663296;

constexpr std::string_view kShapeRefused =
    "The CSV has inconsistent row widths or malformed quoting; no snapshot was saved.";
constexpr std::string_view kLineTooLong = "A CSV line exceeds the 64 MiB line limit; no snapshot was saved.";
constexpr std::string_view kCountUnchecked = "Tessary could not check the CSV's row count; no snapshot was saved.";
constexpr std::string_view kTooManyColumns = "Files with more than 1,000 columns are not supported.";
constexpr std::string_view kCouldNotCreate = "Tessary could not create the local DuckDB snapshot.";
constexpr std::string_view kSampleLimited =
    "Preview limited to 200 rows or 256 KiB; the saved snapshot contains all rows.";

std::string ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The path as text, bytes that are not UTF-8 replaced (our own staging paths are plain).
std::string path_text(const std::filesystem::path& p) {
  const std::string& raw = p.native();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

char delimiter_of(const wire::FileImportRequest& r) {
  return r.delimiter && !r.delimiter->empty() ? (*r.delimiter)[0] : ',';
}

// Which CSV reader settings a file gets: DuckDB's own, or those of the long-line reader.
enum class LineReader { kShort, kLong };

// The reader of `file` (the staged copy, or its copy with uniform line ends); with `fields` the
// strict shape reader of exactly that many text columns; with `function` that table function
// (sniff_csv) over the same options.
std::string reader_expression(const FileStagingRequest& s, const std::filesystem::path& file,
                              std::optional<std::uint64_t> fields, LineReader lines,
                              std::string_view function = {}) {
  const auto& r = s.request;
  const std::string path = literal(path_text(file));
  if (r.format == "parquet") return "read_parquet(" + path + ")";
  const bool infer = !r.column_types && r.infer_types.value_or(false);
  std::string fn = "read_csv";
  std::string all_varchar = "true";
  std::string columns;
  if (fields) {
    columns = ", columns={";
    for (std::uint64_t i = 0; i < *fields; ++i) {
      if (i) columns += ",";
      columns += literal("__tessary_shape_" + std::to_string(i)) + ":'VARCHAR'";
    }
    columns += "}";
  } else if (infer) {
    fn = "read_csv_auto";
    all_varchar = "false";
  }
  if (!function.empty()) fn = function;
  const std::string long_lines = lines == LineReader::kLong ? ", max_line_size=" + std::to_string(kReaderLineBytes) +
                                                                  ", buffer_size=" + std::to_string(kReaderBufferBytes) +
                                                                  ", parallel=false"
                                                            : "";
  return fn + "(" + path + ", header=" + (r.header.value_or(true) ? "true" : "false") +
         ", delim=" + literal(std::string(1, delimiter_of(r))) +
         ", nullstr=" + literal(sources::resolve_null_token(r, s.source)) +
         ", auto_detect=true, all_varchar=" + all_varchar +
         // A CSV has no comment lines: a row whose first field begins with # is a row, never
         // skipped as DuckDB's sniffer would once several rows begin so.
         ", comment=''" +
         ", strict_mode=true, ignore_errors=false, null_padding=false" + long_lines + columns + ")";
}

Result<void> exec(DuckDbConnection& c, std::string_view sql, std::string_view failure) {
  if (auto r = sources::duckdb_exec(c, sql); !r) return fail(std::string(failure));
  return {};
}

// A statement of the load: whether DuckDB ran it and, when it refused it, whether its CSV reader
// met a line longer than the reader's limit (an invalid-input error of that form; the only
// line-size check). Plain flags rather than an expected: GCC's optimiser cannot follow an
// expected reassigned on several paths and warns that its state may be uninitialised.
struct LoadOutcome {
  bool refused = false;
  bool line_too_long = false;
  explicit operator bool() const { return !refused; }
};
LoadOutcome run_load(DuckDbConnection& c, const std::string& sql) {
  duckdb_result result;
  const duckdb_state st = duckdb_query(static_cast<duckdb_connection>(c.raw()), sql.c_str(), &result);
  if (st == DuckDBSuccess) {
    duckdb_destroy_result(&result);
    return {};
  }
  LoadOutcome refusal{.refused = true};
  if (duckdb_result_error_type(&result) == DUCKDB_ERROR_INVALID_INPUT) {
    const char* e = duckdb_result_error(&result);
    const std::string_view message = e ? e : "";
    const std::string_view head = "Maximum line size of ";
    const auto at = message.find(head);
    if (at != std::string_view::npos) {
      const std::string_view rest = message.substr(at + head.size());
      const auto digits = rest.find_first_not_of("0123456789");
      refusal.line_too_long = digits != 0 && digits != std::string_view::npos &&
                              rest.substr(digits).starts_with(" bytes exceeded");
    }
  }
  duckdb_destroy_result(&result);
  return refusal;
}

// DuckDB's strict reader wants one kind of line end in a file. A file whose records end partly
// in CR LF and partly in LF gets a copy in the staging directory where every record ends in LF;
// line breaks inside quoted fields stay as they are. Nothing when the file does not mix them.
Result<std::optional<std::filesystem::path>> uniform_record_ends(const FileStagingRequest& s) {
  constexpr std::string_view kUnreadable = "The staged CSV could not be read for shape validation.";
  constexpr std::string_view kUnwritable = "Tessary could not write the normalized file.";
  // One pass over the file: with `out` it writes the copy, else it only looks for both kinds.
  auto pass = [&](int out) -> Result<bool> {
    std::ifstream in(s.source.path, std::ios::binary);
    if (!in) return fail(std::string(kUnreadable));
    std::vector<char> buffer(65536);
    std::string written;
    bool quoted = false, quote_pending = false, cr_pending = false, crlf = false, lf = false;
    auto flush = [&]() -> bool {
      for (std::size_t at = 0; at < written.size();) {
        const ssize_t n = ::write(out, written.data() + at, written.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
      }
      written.clear();
      return true;
    };
    while (true) {
      if (auto d = sources::check_import_deadline(s.cancelled, s.deadline); !d) return fail(d.error());
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize got = in.gcount();
      if (in.bad()) return fail(std::string(kUnreadable));
      if (got == 0) break;
      for (std::streamsize i = 0; i < got; ++i) {
        const char b = buffer[static_cast<std::size_t>(i)];
        if (cr_pending) {
          cr_pending = false;
          if (b == '\n') {
            crlf = true;
            if (out >= 0) written += '\n';
            continue;
          }
          if (out >= 0) written += '\r';
        }
        if (quoted) {
          if (quote_pending) {
            quote_pending = false;
            if (b != '"') quoted = false;  // the section closed; this byte counts as outside
          } else if (b == '"') {
            quote_pending = true;
          }
        }
        if (!quoted) {
          if (b == '"') {
            quoted = true;
          } else if (b == '\r') {
            cr_pending = true;
            continue;
          } else if (b == '\n') {
            lf = true;
          }
        }
        if (out >= 0) written += b;
      }
      if (out < 0 && crlf && lf) return true;
      if (out >= 0 && !flush()) return fail(std::string(kUnwritable));
    }
    if (cr_pending && out >= 0) written += '\r';
    if (out >= 0 && !flush()) return fail(std::string(kUnwritable));
    return crlf && lf;
  };
  auto mixed = pass(-1);
  if (!mixed) return fail(mixed.error());
  if (!*mixed) return std::optional<std::filesystem::path>();

  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::filesystem::path copy;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    std::string name = "tessary-lines-";
    for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
    copy = s.staging_directory / name;
    fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(std::string(kUnwritable));
  auto written = pass(fd);
  const bool closed = ::close(fd) == 0;
  if (!written) return fail(written.error());
  if (!closed) return fail(std::string(kUnwritable));
  return std::optional<std::filesystem::path>(std::move(copy));
}

// The rows of a small query, as text cells.
Result<std::vector<wire::Row>> rows_of(DuckDbConnection& c, std::string_view sql, std::string_view failure) {
  std::vector<wire::Row> rows;
  auto out = sources::duckdb_stream_rows(c, sql, {}, sources::DuckDbCellMode::kResult, nullptr, nullptr,
                                         [&](wire::Row&& row) {
                                           rows.push_back(std::move(row));
                                           return true;
                                         });
  if (!out) return fail(std::string(failure));
  return rows;
}

// One non-negative 64-bit count.
Result<std::uint64_t> count_of(DuckDbConnection& c, std::string_view sql, std::string_view failure) {
  auto rows = rows_of(c, sql, failure);
  if (!rows) return fail(rows.error());
  if (rows->size() != 1 || rows->front().size() != 1 || !rows->front()[0]) return fail(std::string(failure));
  const std::string& t = *rows->front()[0];
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return fail(std::string(failure));
  return n;
}

struct Override {
  std::string_view duckdb_type;
  enum class Test { kNone, kBoolean, kInteger, kDecimal } test = Test::kNone;
};

std::optional<Override> override_for(std::string_view text) {
  std::size_t b = 0, e = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  std::string t(text.substr(b, e - b));
  for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  using T = Override::Test;
  if (t == "text" || t == "varchar") return Override{"VARCHAR", T::kNone};
  // The boolean test follows the trimmed name, so "bool " is checked before its cast too.
  if (t == "bool" || t == "boolean") return Override{"BOOLEAN", T::kBoolean};
  if (t == "date") return Override{"DATE", T::kNone};
  if (t == "timestamp") return Override{"TIMESTAMP", T::kNone};
  if (t == "integer" || t == "bigint" || t == "hugeint") return Override{"HUGEINT", T::kInteger};
  if (t == "numeric") return Override{"DECIMAL(38,18)", T::kDecimal};
  return std::nullopt;
}

// The sample: at most 200 rows and 256 KiB of cell text, a NULL counting 4 bytes.
Result<std::pair<std::vector<wire::Column>, std::vector<wire::Row>>> read_snapshot_sample(
    DuckDbConnection& c, const std::string& table) {
  std::vector<wire::Column> columns;
  std::vector<wire::Row> rows;
  std::uint64_t total = 0;
  auto out = sources::duckdb_stream_rows(
      c, "SELECT * FROM " + ident(table) + " LIMIT " + std::to_string(kSampleRows), {},
      sources::DuckDbCellMode::kResult, nullptr, &columns, [&](wire::Row&& row) {
        for (const auto& cell : row) total += cell ? cell->size() : 4;
        if (total > kSampleBytes) return false;
        rows.push_back(std::move(row));
        return rows.size() < kSampleRows;
      });
  if (!out) return fail("DuckDB could not read the imported preview.");
  return std::make_pair(std::move(columns), std::move(rows));
}

// The rows of the staged CSV and its longest record, read with the quote and escape that
// DuckDB's sniffer finds in `file` under the reader's options: from `before` (the scan made
// before the load) when that scan read the file so or no quoting could change its records, else
// from a new scan of `file`.
Result<CsvRecordScan> csv_rows(DuckDbConnection& c, const FileStagingRequest& s, const std::filesystem::path& file,
                               LineReader lines, const std::optional<CsvRecordScan>& before) {
  CsvRecordScan rows;
  const bool header = s.request.header.value_or(true);
  if (before && !before->quote_opens) {
    rows.records = before->lines - (header && before->lines > 0 ? 1 : 0);
    rows.longest_record = before->longest_line;
    return rows;
  }
  auto sniffed = rows_of(c, "SELECT Quote, Escape FROM " + reader_expression(s, file, std::nullopt, lines, "sniff_csv"),
                         kCountUnchecked);
  if (!sniffed) return fail(sniffed.error());
  if (sniffed->size() != 1 || sniffed->front().size() != 2) return fail(std::string(kCountUnchecked));
  // One character, or DuckDB's "(empty)" for none.
  auto one = [](const std::optional<std::string>& text) { return text && text->size() == 1 ? (*text)[0] : '\0'; };
  const CsvQuoting quoting{one(sniffed->front()[0]), one(sniffed->front()[1])};
  if (before && quoting.quote == '\0') {
    rows.records = before->lines;
    rows.longest_record = before->longest_line;
  } else if (before && quoting.quote == '"' && (quoting.escape == '"' || quoting.escape == '\0')) {
    rows = *before;
  } else {
    auto scanned = scan_csv_records(file, delimiter_of(s.request), quoting, s.cancelled, s.deadline);
    if (!scanned) return fail(scanned.error());
    rows = *scanned;
  }
  if (header && rows.records > 0) --rows.records;
  return rows;
}

// How the staged file is read: the file (the source, or a copy with uniform record ends), the
// line reader, and the record scan of the source when one was made.
struct StagedRead {
  std::filesystem::path file;
  LineReader lines = LineReader::kShort;
  std::optional<CsvRecordScan> scanned;
};

// A refused statement ends the transaction's use; nothing was written before the raw load, so the
// next attempt runs in a new one.
Result<void> restart_staging(DuckDbConnection& c) { return exec(c, "ROLLBACK; BEGIN TRANSACTION", kShapeRefused); }

bool staging_in_time(const FileStagingRequest& s) {
  return static_cast<bool>(sources::check_import_deadline(s.cancelled, s.deadline));
}

// A CSV's shape before anything is loaded: a line over the limit is refused before DuckDB reads a
// byte (its reader holds a whole line, so refusing one of 500 MiB would cost that much); then the
// strict reader of exactly the first record's width refuses any row of another width or with
// malformed quoting while it counts the rows, which spares a copy of the whole file. A refused
// pass is tried again once the record ends are made uniform, and once with the long-line reader.
Result<void> check_csv_shape(DuckDbConnection& c, const FileStagingRequest& s, StagedRead& read) {
  const auto& r = s.request;
  auto fields = count_first_record_fields(s.source.path, delimiter_of(r), s.cancelled, s.deadline);
  if (!fields) return fail(fields.error());
  auto scan = scan_csv_records(s.source.path, delimiter_of(r), CsvQuoting{}, s.cancelled, s.deadline, kMaxLineBytes);
  if (!scan) return fail(scan.error());
  if (scan->longest_line > kMaxLineBytes) return fail(std::string(kLineTooLong));
  if (std::max(scan->longest_record, scan->longest_line) > kShortRecordBytes) read.lines = LineReader::kLong;
  read.scanned = *scan;
  auto shape_pass = [&] {
    return run_load(c, "SELECT count(*) FROM " + reader_expression(s, read.file, *fields, read.lines));
  };
  auto shape = shape_pass();
  // A file that mixes line ends, which the strict reader takes only once they are uniform.
  if (!shape && !(shape.line_too_long && read.lines == LineReader::kLong) && staging_in_time(s)) {
    auto uniform = uniform_record_ends(s);
    if (!uniform) return fail(uniform.error());
    if (*uniform) {
      read.file = **uniform;
      if (auto again = restart_staging(c); !again) return fail(again.error());
      shape = shape_pass();
    }
  }
  // Or one whose records the scan took for short (a quoting the scan does not read, such as
  // backslash escapes), which DuckDB's own settings refuse beyond about 2 MB.
  if (!shape && read.lines == LineReader::kShort && staging_in_time(s)) {
    if (auto again = restart_staging(c); !again) return fail(again.error());
    read.lines = LineReader::kLong;
    shape = shape_pass();
  }
  if (!shape) {
    // A refused file with a quoted record past the limit (its line breaks keep each line short)
    // was refused for that record: DuckDB's reader reports it as a quoting it cannot end.
    const bool too_long =
        (shape.line_too_long && read.lines == LineReader::kLong) || read.scanned->longest_record > kMaxLineBytes;
    return fail(std::string(too_long ? kLineTooLong : kShapeRefused));
  }
  return {};
}

// The whole file into the raw table, a CSV read short tried again with the long-line reader; the
// raw table's column names, at most kMaxColumns.
Result<std::vector<std::string>> load_raw_table(DuckDbConnection& c, const FileStagingRequest& s, StagedRead& read) {
  auto raw_load = [&] {
    return run_load(c, "CREATE TABLE __tessary_raw AS SELECT * FROM " +
                           reader_expression(s, read.file, std::nullopt, read.lines));
  };
  auto raw = raw_load();
  if (!raw && s.request.format == "csv" && read.lines == LineReader::kShort && staging_in_time(s)) {
    if (auto again = restart_staging(c); !again) return fail(again.error());
    read.lines = LineReader::kLong;
    raw = raw_load();
  }
  if (!raw) {
    return fail(raw.line_too_long && read.lines == LineReader::kLong
                    ? std::string(kLineTooLong)
                    : std::string("The file could not be parsed strictly; no snapshot was saved."));
  }
  auto described = rows_of(c, "DESCRIBE " + ident("__tessary_raw"), "DuckDB could not describe the staged file.");
  if (!described) return fail(described.error());
  std::vector<std::string> names;
  for (const auto& row : *described) {
    if (row.size() < 2 || !row[0]) return fail("DuckDB returned an invalid column name.");
    if (!row[1]) return fail("DuckDB returned an invalid column type.");
    names.push_back(*row[0]);
  }
  if (names.size() > kMaxColumns) return fail(std::string(kTooManyColumns));
  return names;
}

// One column's select item under its type override: refused when a value would not convert
// without loss.
Result<std::string> overridden_column(DuckDbConnection& c, const std::string& name, const std::string& type) {
  const std::string q = ident(name);
  auto o = override_for(type);
  if (!o) return fail("Unsupported column type override `" + type + "`.");
  using T = Override::Test;
  if (o->test == T::kInteger || o->test == T::kDecimal) {
    const char* pattern = o->test == T::kInteger ? "'^[+-]?[0-9]+$'" : "'^[+-]?[0-9]+([.][0-9]{1,18})?$'";
    auto bad = count_of(c,
                        "SELECT count(*) FROM __tessary_raw WHERE " + q +
                            " IS NOT NULL AND NOT regexp_full_match(trim(CAST(" + q + " AS VARCHAR)), " + pattern + ")",
                        "The column type override could not be checked.");
    if (!bad) return fail(bad.error());
    if (*bad > 0) {
      return fail("Column `" + name + "` contains values that cannot be converted to " + type + " without loss.");
    }
  } else if (o->test == T::kBoolean) {
    auto bad = count_of(c,
                        "SELECT count(*) FROM __tessary_raw WHERE " + q + " IS NOT NULL AND lower(trim(CAST(" + q +
                            " AS VARCHAR))) NOT IN ('true','false','1','0')",
                        "The boolean type override could not be checked.");
    if (!bad) return fail(bad.error());
    if (*bad > 0) return fail("Column `" + name + "` contains values that cannot be converted to boolean.");
  }
  return "CAST(" + q + " AS " + std::string(o->duckdb_type) + ") AS " + q;
}

// The raw table becomes the snapshot's table: renamed, or copied with the type overrides (each of
// which must name a column).
Result<void> make_staged_table(DuckDbConnection& c, const FileStagingRequest& s, const std::vector<std::string>& names) {
  if (!s.request.column_types) {
    return exec(c, "ALTER TABLE __tessary_raw RENAME TO " + ident(s.table), "DuckDB could not finish the local snapshot.");
  }
  const auto& overrides = *s.request.column_types;
  for (const auto& [key, _] : overrides) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      return fail("Column type override does not match `" + key + "`.");
    }
  }
  std::string items;
  for (const auto& name : names) {
    if (!items.empty()) items += ",";
    auto entry = overrides.find(name);
    if (entry == overrides.end()) {
      items += ident(name);
      continue;
    }
    auto item = overridden_column(c, name, entry->second);
    if (!item) return fail(item.error());
    items += *item;
  }
  return exec(c, "CREATE TABLE " + ident(s.table) + " AS SELECT " + items + " FROM __tessary_raw; DROP TABLE __tessary_raw",
              "A column type override failed; no partial snapshot was saved.");
}

// The table's row count. It must hold every record of a CSV: a reader that skipped one (a
// comment line, a skipped first line, a record lost at a buffer's end) ends the import rather
// than saving a short snapshot.
Result<uint64_t> staged_row_count(DuckDbConnection& c, const FileStagingRequest& s, const StagedRead& read) {
  auto count = count_of(c, "SELECT count(*) FROM " + ident(s.table), "DuckDB could not count imported rows.");
  if (!count) return fail(count.error());
  if (s.request.format == "csv") {
    auto rows = csv_rows(c, s, read.file, read.lines, read.file == s.source.path ? read.scanned : std::nullopt);
    if (!rows) return fail(rows.error());
    if (rows->longest_record > kMaxLineBytes) return fail(std::string(kLineTooLong));
    if (rows->records != *count) {
      return fail("The CSV has " + std::to_string(rows->records) + " rows, but DuckDB read " + std::to_string(*count) +
                  "; no snapshot was saved.");
    }
  }
  if (*count > kMaxRows) return fail("Imports are limited to 5,000,000 rows in this version.");
  return count;
}

Result<FileStagingResult> stage_tabular_file(DuckDbConnection& c, const FileStagingRequest& s) {
  const auto& r = s.request;
  if (auto d = sources::check_import_deadline(s.cancelled, s.deadline); !d) return fail(d.error());
  StagedRead read{s.source.path, LineReader::kShort, std::nullopt};
  if (r.format == "csv") {
    if (auto shape = check_csv_shape(c, s, read); !shape) return fail(shape.error());
  }
  auto names = load_raw_table(c, s, read);
  if (!names) return fail(names.error());
  if (auto made = make_staged_table(c, s, *names); !made) return fail(made.error());
  auto count = staged_row_count(c, s, read);
  if (!count) return fail(count.error());
  auto sample = read_snapshot_sample(c, s.table);
  if (!sample) return fail(sample.error());

  FileStagingResult out;
  out.columns = std::move(sample->first);
  out.rows = std::move(sample->second);
  out.row_count = std::to_string(*count);
  if (r.format == "csv" && r.infer_types.value_or(false)) {
    out.warnings.push_back(r.column_types
                               ? "Explicit overrides selected; unoverridden CSV columns remain text for reproducibility."
                               : "CSV types were inferred by DuckDB; use explicit overrides for reproducible types.");
  }
  if (out.rows.size() < *count) out.warnings.emplace_back(kSampleLimited);
  if (auto done = exec(c, "COMMIT", "DuckDB could not commit the local snapshot."); !done) return fail(done.error());
  return out;
}

// Closes the database when the run ends, after its connection.
struct DatabaseHolder {
  duckdb_database db = nullptr;
  std::shared_ptr<DuckDbConnection> connection;
  ~DatabaseHolder() {
    if (connection) connection->close();
    if (db) duckdb_close(&db);
  }
};

}  // namespace

Result<std::uint64_t> count_first_record_fields(const std::filesystem::path& path, char delimiter,
                                                const std::atomic<bool>& cancelled,
                                                runtime::SteadyTime deadline) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("The staged CSV could not be reopened for shape validation.");
  std::vector<char> buffer(65536);
  std::uint64_t fields = 1, scanned = 0;
  bool quoted = false, quote_pending = false, ended = false;
  while (!ended) {
    if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return fail(d.error());
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (in.bad()) return fail("The staged CSV could not be read for shape validation.");
    if (got == 0) break;
    for (std::streamsize i = 0; i < got && !ended; ++i) {
      if (++scanned > kRecordLimit) return fail("CSV header or first row exceeds the 8 MiB record limit.");
      const char b = buffer[static_cast<std::size_t>(i)];
      if (quoted) {
        if (quote_pending) {
          quote_pending = false;
          if (b == '"') continue;  // a doubled quote is one literal quote
          quoted = false;          // the section closed; this byte counts as outside
        } else {
          if (b == '"') quote_pending = true;
          continue;
        }
      }
      if (b == '"') quoted = true;
      else if (b == delimiter) ++fields;
      else if (b == '\r' || b == '\n') ended = true;
    }
  }
  if (!ended) {
    if (quoted && !quote_pending) return fail("CSV contains an unterminated quoted field.");
    if (scanned == 0) return fail("The CSV file does not contain a header or first row.");
  }
  if (fields > kMaxColumns) return fail(std::string(kTooManyColumns));
  return fields;
}

Result<FileStagingResult> DuckdbFileStaging::stage(const FileStagingRequest& s) const {
  if (auto loaded = sources::load_duckdb_library(); !loaded) return std::unexpected(loaded.error());
  DatabaseHolder h;
  {
    char* open_error = nullptr;
    if (duckdb_open_ext(s.database_path.c_str(), &h.db, nullptr, &open_error) != DuckDBSuccess) {
      if (open_error) duckdb_free(open_error);
      h.db = nullptr;
      return fail(std::string(kCouldNotCreate));
    }
    duckdb_connection raw = nullptr;
    if (duckdb_connect(h.db, &raw) != DuckDBSuccess) return fail(std::string(kCouldNotCreate));
    h.connection = std::make_shared<DuckDbConnection>(raw);
  }
  DuckDbConnection& c = *h.connection;

  // Before any read the connection is confined to the run's staging directory (its temporary
  // files too) and its configuration locked, so no path of the request and no later statement
  // can reach another file or fetch an extension.
  std::string dir = path_text(s.staging_directory);
  if (dir.empty() || dir.back() != '/') dir += '/';
  const std::string batch =
      "SET autoinstall_known_extensions=false; SET autoload_known_extensions=true; SET threads=1; SET "
      "memory_limit='512MB'; SET max_temp_directory_size='1GB'; SET temp_directory=" +
      literal(dir + "duckdb-temp") + "; SET allowed_directories=[" + literal(dir) +
      "]; SET enable_external_access=false; SET lock_configuration=true; BEGIN TRANSACTION";
  {
    duckdb_result result;
    const duckdb_state st = duckdb_query(static_cast<duckdb_connection>(c.raw()), batch.c_str(), &result);
    if (st != DuckDBSuccess) {
      const char* e = duckdb_result_error(&result);
      std::string message = e ? e : "";
      duckdb_destroy_result(&result);
      return fail("DuckDB could not start the file import transaction: " + message);
    }
    duckdb_destroy_result(&result);
  }

  // Looks every 25 ms for a cancel or the deadline; the end of staging wakes it at once, so a
  // finished run never waits for its next look.
  std::optional<sources::DuckDbWatchdog> watchdog;
  try {
    watchdog.emplace([&s] { return s.cancelled.load() || runtime::steady_now() >= s.deadline; },
                     [conn = h.connection](bool finished) {
                       // A finished run is left alone: an interrupt now would only reach its rollback.
                       if (!finished) conn->interrupt();
                     });
  } catch (...) {
    (void)sources::duckdb_exec(c, "ROLLBACK");
    return fail(std::string(kCouldNotCreate));
  }
  auto staged = stage_tabular_file(c, s);
  watchdog->finish();
  if (!staged) (void)sources::duckdb_exec(c, "ROLLBACK");
  if (s.cancelled.load()) return fail(std::string(sources::kFileImportCancelled));
  return staged;
}

}  // namespace tessary::engines::duckdb
