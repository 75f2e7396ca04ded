/*
 * Runs one query on a DuckDB connection of its own and streams the result, chunk by chunk and row
 * by row, into an export writer. The exporter's run opens the connection, ties the runner's stop
 * to an interrupt and hands over to export_rows, which turns each cell into text according to its
 * column's logical type. Small owners free the C API handles on every return path. The order
 * matters: the head goes out before the first row, and the tail only after the result and
 * statement are freed and the transaction has been rolled back. A failure comes back as a
 * sentence, while a limit or a user's cancel ends through the writer.
 */
#include "sources/duckdb/duckdb_export.hpp"

#include "sources/duckdb/duckdb_library_internal.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "sources/export_support.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::engines::duckdb {

namespace {

using sources::ExportEnd;
using sources::ExportOutcome;
using sources::ExportResult;

constexpr std::string_view kNeedsCasts =
    "DuckDB nested, enum and interval exports require explicit scalar casts in the query.";
constexpr std::string_view kValueBound = "DuckDB export value exceeded its byte bound.";
constexpr std::string_view kStreamInterrupted = "DuckDB streaming export was interrupted.";

duckdb_connection raw(sources::DuckDbConnection& c) {
  return static_cast<duckdb_connection>(c.raw());
}

// Owns a prepared statement. DuckDB wants it destroyed even when preparing failed, because the
// handle then carries the error text. reset may be called early; the destructor then finds null
// and does nothing.
struct Prepared {
  duckdb_prepared_statement st = nullptr;
  ~Prepared() { reset(); }
  void reset() {
    if (st) duckdb_destroy_prepare(&st);
    st = nullptr;
  }
};
// Owns a result. The struct has no null state of its own, so `live` records whether there is
// anything to destroy and keeps a second reset from freeing it twice.
struct Streamed {
  duckdb_result r{};
  bool live = false;
  ~Streamed() { reset(); }
  void reset() {
    if (live) duckdb_destroy_result(&r);
    live = false;
  }
};
// Owns one fetched chunk. The vectors taken from a chunk point into its memory and end with it, so
// cell text has to be copied out first.
struct Chunk {
  duckdb_data_chunk c = nullptr;
  ~Chunk() {
    if (c) duckdb_destroy_data_chunk(&c);
  }
};
// Owns a logical type handle. Copying is deleted because two owners would destroy the same handle;
// with no move either, a container has to hold it through a pointer.
struct LogicalType {
  duckdb_logical_type t = nullptr;
  explicit LogicalType(duckdb_logical_type x) : t(x) {}
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
  ~LogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
};

// Reads the row's value out of a flat vector by copying its bytes, which needs neither alignment
// nor a matching object type. T must have exactly the column's storage width, since the offset is
// row * sizeof(T), and the caller must have ruled out NULL first.
template <class T>
T at(duckdb_vector v, idx_t row) {
  T out;
  std::memcpy(&out, static_cast<const char*>(duckdb_vector_get_data(v)) + row * sizeof(T),
              sizeof(T));
  return out;
}

// Joins the two halves as unsigned, so a negative upper half is never shifted as a signed number.
// For -1 the upper half is -1 and the lower is all ones, which gives 128 one bits and reads as -1
// again.
__int128 from_hugeint(duckdb_hugeint h) {
  return static_cast<__int128>(
      (static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper)) << 64) | h.lower);
}

// std::to_string has no 128-bit form, so digits are taken lowest first and then reversed. The
// largest value has 39 digits and fits the buffer; zero needs its own answer because the loop
// would produce no digit.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  char buf[48];
  int n = 0;
  while (v > 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out;
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

// A fraction of a second: none when whole, else 3, 6 or 9 digits, as few as hold it exactly.
std::string fraction(int64_t nanos) {
  if (nanos == 0) return "";
  char b[32];
  // 250000000 gives ".250", 250500000 gives ".250500" and 1 gives ".000000001". The coarsest unit
  // has to be tried first, since a multiple of a million is also a multiple of a thousand.
  if (nanos % 1000000 == 0)
    std::snprintf(b, sizeof b, ".%03lld", static_cast<long long>(nanos / 1000000));
  else if (nanos % 1000 == 0)
    std::snprintf(b, sizeof b, ".%06lld", static_cast<long long>(nanos / 1000));
  else
    std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(nanos));
  return b;
}

// Takes nanoseconds since midnight: 45296250000000 is 45296 whole seconds, so 12:34:56, and the
// remainder adds ".250". Hours are not wrapped at 24, so a full day reads 24:00:00.
std::string time_of_day(int64_t nanos) {
  const int64_t secs = nanos / 1000000000;
  char b[64];
  std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return b + fraction(nanos % 1000000000);
}

// A timestamp as the date, the letter T and the time; with a zone, the instant in UTC with "Z".
// `stored` is the count in the column's unit, `per_unit` the nanoseconds of one unit; the two
// infinities are written as DuckDB writes them.
std::string timestamp(int64_t stored, int64_t per_unit, bool zoned) {
  // Tested on the stored count before any scaling, because multiplying by the unit would turn the
  // special values for infinity into other numbers.
  if (auto infinite = sources::duckdb_infinite_timestamp_text(stored)) return std::string(*infinite);
  // The product is taken in 128 bits: a count of seconds above about 9.2 billion, the year 2262,
  // no longer fits 64 bits as nanoseconds.
  std::string text = sources::duckdb_timestamp_text(static_cast<__int128>(stored) * per_unit, false);
  if (auto space = text.find(' '); space != std::string::npos) text[space] = 'T';
  return zoned ? text + "Z" : text;
}

// The name of a column's type in the columnar spelling; its folded form is the column's dataType.
std::string columnar_type_name(duckdb_logical_type t) {
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN:
      return "Boolean";
    case DUCKDB_TYPE_TINYINT:
      return "Int8";
    case DUCKDB_TYPE_SMALLINT:
      return "Int16";
    case DUCKDB_TYPE_INTEGER:
      return "Int32";
    case DUCKDB_TYPE_BIGINT:
      return "Int64";
    case DUCKDB_TYPE_UTINYINT:
      return "UInt8";
    case DUCKDB_TYPE_USMALLINT:
      return "UInt16";
    case DUCKDB_TYPE_UINTEGER:
      return "UInt32";
    case DUCKDB_TYPE_UBIGINT:
      return "UInt64";
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT:
      return "Decimal128(38, 0)";
    case DUCKDB_TYPE_FLOAT:
      return "Float32";
    case DUCKDB_TYPE_DOUBLE:
      return "Float64";
    case DUCKDB_TYPE_DECIMAL:
      return fmt::format("Decimal128({}, {})", duckdb_decimal_width(t), duckdb_decimal_scale(t));
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_UUID:
      return "Utf8";
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIT:
      return "Binary";
    case DUCKDB_TYPE_DATE:
      return "Date32";
    // Both share one name because encode_value drops the offset of a time with zone.
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_TZ:
      return "Time64(Microsecond)";
    case DUCKDB_TYPE_TIME_NS:
      return "Time64(Nanosecond)";
    case DUCKDB_TYPE_TIMESTAMP:
      return "Timestamp(Microsecond, None)";
    case DUCKDB_TYPE_TIMESTAMP_S:
      return "Timestamp(Second, None)";
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return "Timestamp(Millisecond, None)";
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return "Timestamp(Nanosecond, None)";
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return "Timestamp(Microsecond, Some(\"UTC\"))";
    case DUCKDB_TYPE_INTERVAL:
      return "Interval(MonthDayNano)";
    case DUCKDB_TYPE_LIST:
      return "List";
    case DUCKDB_TYPE_ARRAY:
      return "FixedSizeList";
    case DUCKDB_TYPE_STRUCT:
      return "Struct";
    case DUCKDB_TYPE_MAP:
      return "Map";
    case DUCKDB_TYPE_UNION:
      return "Union";
    case DUCKDB_TYPE_ENUM:
      return "Dictionary(UInt32, Utf8)";
    default:
      return "Null";
  }
}

using Encoded = std::expected<std::optional<std::string>, std::string>;

// One value's text, by the column's type; kinds without a scalar text need a cast in the query.
Encoded encode_value(duckdb_vector v, duckdb_logical_type t, idx_t row) {
  // A null mask means that no row of this vector is NULL. NULL becomes an empty optional, distinct
  // from an empty text, and is settled before the data is read, as a NULL row's slot holds no
  // meaningful value.
  uint64_t* validity = duckdb_vector_get_validity(v);
  if (validity && !duckdb_validity_row_is_valid(validity, row)) return std::optional<std::string>();
  std::string text;
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN:
      text = at<bool>(v, row) ? "true" : "false";
      break;
    case DUCKDB_TYPE_TINYINT:
      text = std::to_string(at<int8_t>(v, row));
      break;
    case DUCKDB_TYPE_SMALLINT:
      text = std::to_string(at<int16_t>(v, row));
      break;
    case DUCKDB_TYPE_INTEGER:
      text = std::to_string(at<int32_t>(v, row));
      break;
    case DUCKDB_TYPE_BIGINT:
      text = std::to_string(at<int64_t>(v, row));
      break;
    case DUCKDB_TYPE_UTINYINT:
      text = std::to_string(at<uint8_t>(v, row));
      break;
    case DUCKDB_TYPE_USMALLINT:
      text = std::to_string(at<uint16_t>(v, row));
      break;
    case DUCKDB_TYPE_UINTEGER:
      text = std::to_string(at<uint32_t>(v, row));
      break;
    case DUCKDB_TYPE_UBIGINT:
      text = std::to_string(at<uint64_t>(v, row));
      break;
    case DUCKDB_TYPE_HUGEINT:
      text = sources::duckdb_decimal_text(from_hugeint(at<duckdb_hugeint>(v, row)), 0);
      break;
    case DUCKDB_TYPE_UHUGEINT: {
      const auto u = at<duckdb_uhugeint>(v, row);
      text = u128_text((static_cast<unsigned __int128>(u.upper) << 64) | u.lower);
      break;
    }
    case DUCKDB_TYPE_FLOAT:
      // The float is widened to double for the call, and the flag has it narrowed back before
      // formatting. Without that, 0.1 would print the digits of its double neighbour,
      // 0.10000000149011612.
      text = duckdb_export_float_text(at<float>(v, row), true);
      break;
    case DUCKDB_TYPE_DOUBLE:
      text = duckdb_export_float_text(at<double>(v, row), false);
      break;
    case DUCKDB_TYPE_DECIMAL: {
      __int128 value = 0;
      // DuckDB stores a decimal as an unscaled integer whose size follows the width, so the read
      // must match it. A DECIMAL(9,2) holding 123.45 is the 32-bit integer 12345, passed on with
      // scale 2.
      switch (duckdb_decimal_internal_type(t)) {
        case DUCKDB_TYPE_SMALLINT:
          value = at<int16_t>(v, row);
          break;
        case DUCKDB_TYPE_INTEGER:
          value = at<int32_t>(v, row);
          break;
        case DUCKDB_TYPE_BIGINT:
          value = at<int64_t>(v, row);
          break;
        default:
          value = from_hugeint(at<duckdb_hugeint>(v, row));
          break;
      }
      text = sources::duckdb_decimal_text(value, duckdb_decimal_scale(t));
      break;
    }
    case DUCKDB_TYPE_DATE:
      text = sources::duckdb_date_text(at<int32_t>(v, row));
      break;
    case DUCKDB_TYPE_TIME:
      text = time_of_day(at<int64_t>(v, row) * 1000);
      break;
    case DUCKDB_TYPE_TIME_NS:
      text = time_of_day(at<int64_t>(v, row));
      break;
    case DUCKDB_TYPE_TIME_TZ: {
      // The columnar form keeps the time of day and drops the offset.
      const duckdb_time_tz_struct parts = duckdb_from_time_tz(at<duckdb_time_tz>(v, row));
      // The 60LL makes the whole sum 64-bit; the microseconds of a day, 86400000000, would
      // overflow an int.
      const int64_t micros =
          ((parts.time.hour * 60LL + parts.time.min) * 60 + parts.time.sec) * 1000000 +
          parts.time.micros;
      text = time_of_day(micros * 1000);
      break;
    }
    case DUCKDB_TYPE_TIMESTAMP:
      text = timestamp(at<int64_t>(v, row), 1000, false);
      break;
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      text = timestamp(at<int64_t>(v, row), 1000, true);
      break;
    case DUCKDB_TYPE_TIMESTAMP_S:
      text = timestamp(at<int64_t>(v, row), 1000000000, false);
      break;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      text = timestamp(at<int64_t>(v, row), 1000000, false);
      break;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      text = timestamp(at<int64_t>(v, row), 1, false);
      break;
    case DUCKDB_TYPE_VARCHAR: {
      // The struct is copied into a local that must outlive the use of its data pointer: DuckDB
      // keeps strings of up to 12 bytes inside the struct itself, so the pointer may lead into
      // `s`. The explicit length preserves zero bytes within the text. The BLOB and BIT cases rely
      // on the same local.
      auto s = at<duckdb_string_t>(v, row);
      text.assign(duckdb_string_t_data(&s), duckdb_string_t_length(s));
      break;
    }
    case DUCKDB_TYPE_BLOB: {
      auto s = at<duckdb_string_t>(v, row);
      text = sources::lower_hex(std::string_view(duckdb_string_t_data(&s), duckdb_string_t_length(s)));
      break;
    }
    case DUCKDB_TYPE_BIT: {
      auto s = at<duckdb_string_t>(v, row);
      text = sources::duckdb_bit_text(std::string_view(duckdb_string_t_data(&s), duckdb_string_t_length(s)));
      break;
    }
    case DUCKDB_TYPE_UUID: {
      const auto h = at<duckdb_hugeint>(v, row);
      // DuckDB stores a UUID as a signed 128-bit integer with the top bit flipped, so that integer
      // order matches UUID order. Flipping it again restores the value: the all-zero UUID is
      // stored with only that top bit set.
      unsigned __int128 u =
          (static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper) ^ (1ULL << 63)) << 64) |
          h.lower;
      std::string bytes(16, '\0');
      // Filled from the last byte backwards, so the most significant byte comes first, as a UUID
      // is written. The 32 hex digits are then cut 8-4-4-4-12.
      for (int i = 15; i >= 0; --i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(static_cast<unsigned>(u & 0xFF));
        u >>= 8;
      }
      const std::string x = sources::lower_hex(bytes);
      text = x.substr(0, 8) + "-" + x.substr(8, 4) + "-" + x.substr(12, 4) + "-" + x.substr(16, 4) +
             "-" + x.substr(20);
      break;
    }
    default:
      // Reached only for a value that is not NULL, so a nested, enum or interval column fails the
      // export at its first real value. An empty result, or a column holding nothing but NULL,
      // still goes through under the type name given above.
      return std::unexpected(std::string(kNeedsCasts));
  }
  // Measured on the finished text, not on the stored bytes: a BLOB counts two hex digits for each
  // byte.
  if (text.size() > sources::kExportMaxValueBytes) return std::unexpected(std::string(kValueBound));
  return std::optional<std::string>(std::move(text));
}

ExportResult export_rows(sources::DuckDbConnection& connection,
                         const sources::ExportRequest& request) {
  const runtime::SteadyTime start = runtime::steady_now();
  // The read-only transaction makes DuckDB refuse a query that would write to the database. Early
  // returns below send no ROLLBACK; the transaction is then left to the release of the lease in
  // run.
  if (auto begun = sources::duckdb_exec(connection, "BEGIN TRANSACTION READ ONLY"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  const std::string text = duckdb_export_query_text(request.sql);
  // Declared before the result, so that on an early return the result is destroyed first and the
  // statement it came from afterwards.
  Prepared prepared;
  if (duckdb_prepare(raw(connection), text.c_str(), &prepared.st) != DuckDBSuccess) {
    // The message belongs to the statement handle, so it has to be turned into the returned error
    // while `prepared` is still alive.
    const char* e = duckdb_prepare_error(prepared.st);
    return std::unexpected(sources::duckdb_error_message(e ? e : ""));
  }
  Streamed streamed;
  const duckdb_state executed = duckdb_execute_prepared_streaming(prepared.st, &streamed.r);
  // Set before the state is looked at: a failed execution also fills the result with its error,
  // which is read on the next line and must be freed as well.
  streamed.live = true;
  if (executed != DuckDBSuccess) return std::unexpected(sources::duckdb_result_failure(&streamed.r));
  const idx_t ncols = duckdb_column_count(&streamed.r);
  std::vector<std::unique_ptr<LogicalType>> types;
  std::vector<wire::Column> columns;
  for (idx_t i = 0; i < ncols; ++i) {
    types.push_back(std::make_unique<LogicalType>(duckdb_column_logical_type(&streamed.r, i)));
    const char* name = duckdb_column_name(&streamed.r, i);
    columns.push_back(wire::make_column(
        name ? name : "", i,
        sources::normalize_column_type_name(columnar_type_name(types.back()->t))));
  }
  sources::ExportWriter writer(request.format, request.file, request.limits.bytes);
  if (auto head = writer.write_head(std::move(columns)); !head)
    return writer.outcome_of(head.error());

  std::vector<std::optional<std::string>> values(ncols);
  std::vector<duckdb_vector> vectors(ncols);
  while (true) {
    Chunk chunk;
    chunk.c = duckdb_fetch_chunk(streamed.r);
    // No chunk can mean the end of the rows or a failure in mid-stream, and only the result's
    // error tells them apart. Without this check an interrupted query would be finished off as a
    // complete export.
    if (!chunk.c) {
      const char* e = duckdb_result_error(&streamed.r);
      if (e && *e) return std::unexpected(std::string(kStreamInterrupted));
      break;
    }
    const idx_t n = duckdb_data_chunk_get_size(chunk.c);
    if (n == 0) break;
    for (idx_t col = 0; col < ncols; ++col)
      vectors[col] = duckdb_data_chunk_get_vector(chunk.c, col);
    for (idx_t row = 0; row < n; ++row) {
      // All three checks run before each row is encoded. A fired stop ends as an error, whereas
      // the user's cancel and the row limit end through the writer, which knows what has been
      // written so far.
      if (request.stop.fired()) return std::unexpected(std::string(sources::kDuckDbCancelled));
      if (request.cancelled.load())
        return writer.ended(ExportEnd::kCancelled, sources::kExportCancelled);
      // Checked with a further row in hand, so a result of exactly the limit completes normally.
      // With a limit of 100, the 100th row is written and only the presence of a 101st reports the
      // limit.
      if (writer.rows_written() >= request.limits.rows) {
        return writer.ended(ExportEnd::kLimited, sources::kExportRowLimit);
      }
      uint64_t row_bytes = 0;
      for (idx_t col = 0; col < ncols; ++col) {
        auto value = encode_value(vectors[col], types[col]->t, row);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value) row_bytes += (*value)->size();
        // The slots are reused from row to row, and each is overwritten even for NULL, so nothing
        // carries over from the row before.
        values[col] = std::move(*value);
      }
      // The sum covers the cells' text without the format's own separators or quoting. It is
      // compared before the write, so an oversized row is left out whole and never half written.
      if (row_bytes > sources::kExportMaxRowBytes)
        return writer.ended(ExportEnd::kLimited, sources::kExportRowBound);
      if (auto w = writer.write_row(values); !w) return writer.outcome_of(w.error());
      request.publish(writer.rows_written(), writer.bytes_written());
    }
  }
  // The streaming result is still open inside the transaction, so it and its statement are let go
  // before the ROLLBACK. The destructors later find nothing left to free.
  streamed.reset();
  prepared.reset();
  // A refused ROLLBACK fails the export before the tail is written, so completed is reported only
  // after the transaction has ended.
  if (auto rolled = sources::duckdb_exec(connection, "ROLLBACK"); !rolled) {
    return std::unexpected(std::move(rolled.error()));
  }
  if (auto tail = writer.write_tail(runtime::steady_now() - start); !tail)
    return writer.outcome_of(tail.error());
  return writer.completed();
}

}  // namespace

sources::ExportRules DuckdbExporter::rules() const {
  sources::ExportRules r;
  r.runner_time_out = sources::kExportTimedOut;
  r.interrupted = "DuckDB export worker interrupted.";
  r.check_connection_after_run = true;
  return r;
}

ExportResult DuckdbExporter::run(const sources::ExportRequest& request) const {
  auto lease = sources::open_duckdb_connection(request.connection);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The hook below captures its own copy of this handle, as it may be called from outside this
  // function while the export is running.
  sources::DuckDbConnectionHandle connection = lease->connection();
  // While the export runs, the runner's stop interrupts its statement; the hook is withdrawn
  // before the connection closes.
  request.stop.arm([connection] { connection->interrupt(); });
  // Looked at after the hook is armed: a stop that fired earlier had no statement to interrupt,
  // and is caught here before the query starts.
  ExportResult out = request.stop.fired()
                         ? ExportResult(std::unexpected(std::string(sources::kDuckDbCancelled)))
                         : export_rows(*connection, request);
  request.stop.disarm();
  // By now export_rows has returned, so its result and statement are already destroyed and nothing
  // still uses the connection.
  lease->release();
  return out;
}

// Takes the shortest digits that read back as the same number, in scientific form, and lays them
// out again as plain or exponent notation depending on the size. A plain number always carries a
// decimal point, so 1500 becomes "1500.0".
std::string duckdb_export_float_text(double value, bool single) {
  // NaN, the infinities and zero are answered first, because the code below counts on an exponent
  // and a nonzero leading digit. Negative zero compares equal to 0, so its sign has to be asked
  // for separately.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value),
                                  std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  // For 12.5 the text is "1.25e+01": the digits become "125" and the exponent 1, so kk is 2. atoi
  // accepts the plus sign that to_chars writes.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // kk: 10^(kk-1) <= |value| < 10^kk.
  const int kk = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  const int n = static_cast<int>(digits.size());
  // The plain form covers a limited span. As a double, 1e15 has kk 16 and prints in full, while
  // 1e16 prints "1e16"; 0.00001 stays plain and 0.000001 becomes "1e-6". As a single, the last
  // plain powers of ten are 1e12 and 0.000001.
  const int max_kk = single ? 13 : 16;
  const int min_kk = single ? -6 : -5;
  std::string out;
  if (kk >= n && kk <= max_kk) {
    // A whole number: 1500 has the digits "15" and kk 4, so two zeros are added.
    out = digits + std::string(static_cast<size_t>(kk - n), '0') + ".0";
  } else if (kk > 0 && kk <= max_kk) {
    // Here kk is smaller than n, so at least one digit is left after the point: "125" with kk 2
    // gives "12.5".
    out = digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    // Below one, -kk zeros follow the point: 0.00125 has kk -2 and the digits "125".
    out = "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return negative ? "-" + out : out;
}

// Strips the outer white space and the run of semicolons that ends the text: " SELECT 1 ;; "
// becomes "SELECT 1". Semicolons elsewhere in the text stay, and a blank text comes back empty.
// The result is an owned string because preparing needs a null-terminated one.
std::string duckdb_export_query_text(std::string_view sql) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto trim_end = [&](std::string_view s) {
    const size_t last = s.find_last_not_of(kSpace);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
  };
  const size_t first = sql.find_first_not_of(kSpace);
  std::string_view s =
      first == std::string_view::npos ? std::string_view() : trim_end(sql.substr(first));
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return std::string(trim_end(s));
}

}  // namespace tessary::engines::duckdb
