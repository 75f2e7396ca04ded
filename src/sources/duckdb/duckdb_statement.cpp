// Running statements on a DuckDB connection: preparation, typed binding, streaming the result
// chunk by chunk, and the cell text of every DuckDB value.
#include "sources/duckdb/duckdb_library_internal.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sources/bounded_rows.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "sql/sql.hpp"

namespace tessary::sources {

namespace {

// These two sentences are returned in browse mode alone; in result mode the same types are written
// out as text.
constexpr std::string_view kTimeRefused =
    "DuckDB time values are not supported by table browsing; inspect them with SQL instead.";
constexpr std::string_view kNestedRefused =
    "DuckDB nested, interval and union values are not supported by table browsing; inspect them "
    "with SQL instead.";

duckdb_connection raw(DuckDbConnection& c) { return static_cast<duckdb_connection>(c.raw()); }

// Owns a prepared statement. DuckDB hands back a handle even when preparation fails, and that
// handle carries the error text, so it must be destroyed on the failing path too and read before
// this goes out of scope.
struct Prepared {
  duckdb_prepared_statement st = nullptr;
  ~Prepared() {
    if (st) duckdb_destroy_prepare(&st);
  }
};

// A duckdb_result is a plain struct with no null state, so `live` records whether DuckDB has
// filled it. It is set after a failed call as well, since a failed result still owns its error
// message.
struct ResultHolder {
  duckdb_result r{};
  bool live = false;
  ~ResultHolder() {
    if (live) duckdb_destroy_result(&r);
  }
};

// Copying is deleted because two holders of the same handle would destroy it twice.
struct LogicalType {
  duckdb_logical_type t = nullptr;
  explicit LogicalType(duckdb_logical_type x) : t(x) {}
  LogicalType(const LogicalType&) = delete;
  LogicalType& operator=(const LogicalType&) = delete;
  ~LogicalType() {
    if (t) duckdb_destroy_logical_type(&t);
  }
};

struct Chunk {
  duckdb_data_chunk c = nullptr;
  ~Chunk() {
    if (c) duckdb_destroy_data_chunk(&c);
  }
};

// Splits the two's complement value into its low 64 bits and the signed high half. For -1 the
// lower half is all ones and the upper half is -1; from_hugeint puts the same halves back
// together.
duckdb_hugeint to_hugeint(__int128 v) {
  duckdb_hugeint h;
  h.lower = static_cast<uint64_t>(static_cast<unsigned __int128>(v));
  h.upper = static_cast<int64_t>(v >> 64);
  return h;
}

__int128 from_hugeint(duckdb_hugeint h) {
  return static_cast<__int128>((static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper)) << 64) | h.lower);
}

unsigned __int128 from_uhugeint(duckdb_uhugeint h) {
  return (static_cast<unsigned __int128>(h.upper) << 64) | h.lower;
}

std::string u128(unsigned __int128 v) { return duckdb_decimal_text(static_cast<__int128>(v), 0); }

// duckdb_decimal_text takes a signed value, so anything above 2^127 - 1 would turn negative there.
// One division by ten brings every larger value back into range: for 2^128 - 1, which ends in 455,
// the quotient ends in 45 and the remainder adds the final 5.
std::string u128_full(unsigned __int128 v) {
  if (v <= static_cast<unsigned __int128>(~static_cast<unsigned __int128>(0) >> 1)) return u128(v);
  // Above the signed range: split off the last digit.
  return u128(v / 10) + static_cast<char>('0' + static_cast<int>(v % 10));
}

// Copies valid UTF-8 through and puts U+FFFD where a sequence is broken, so the result is valid
// whatever the input holds. Overlong forms, surrogates and values above 0x10FFFF count as broken.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  while (i < n) {
    unsigned char c = b[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    }
    // A stray continuation byte or an impossible lead byte leaves len at 0 and fails here; so does
    // a sequence cut off by the end of the text, before any byte past the end is read.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
               cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Skip the longest valid-looking prefix of the broken sequence as one replacement.
      ++i;
      // At most len - 1 continuation bytes are swallowed with the bad lead. For E2 82 61, the lead
      // and 82 become one replacement, and 61 is then read afresh as "a".
      while (i < n && (b[i] & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Takes the string by reference because DuckDB keeps short texts inside the struct itself. The
// view points into that struct, so callers hold it in a named local for as long as they use the
// view.
std::string_view string_of(duckdb_string_t& s) {
  return std::string_view(duckdb_string_t_data(&s), duckdb_string_t_length(s));
}

// Two digits with a leading zero for 0 to 99; anything else is printed in full instead of being
// cut.
std::string two(int v) {
  if (v >= 0 && v < 100) return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  return std::to_string(v);
}

// A fraction of a second in microseconds (below one million) as "." and six digits, trailing
// zeros dropped.
std::string micros_fraction(int64_t frac) {
  // Fills the six digits from the right: 1500 becomes ".001500" and is trimmed to ".0015". The
  // callers pass a nonzero fraction; zero would be trimmed down to a bare point.
  std::string f = ".000000";
  for (int i = 6; i >= 1; --i) {
    f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (f.back() == '0') f.pop_back();
  return f;
}

// DuckDB's own text of a time of day in microseconds: HH:MM:SS and the fraction without
// trailing zeros.
std::string time_text(int64_t micros) {
  // 3661500000 microseconds gives 3661 seconds and a fraction of 500000, hence "01:01:01.5". Hours
  // are not wrapped at 24, so a stored end of day reads "24:00:00".
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  std::string out = two(static_cast<int>(secs / 3600)) + ":" + two(static_cast<int>(secs / 60 % 60)) +
                    ":" + two(static_cast<int>(secs % 60));
  if (frac != 0) out += micros_fraction(frac);
  return out;
}

// Writes the nonzero parts separated by spaces, each with its own sign. Months split into years
// and months by truncating division: -14 becomes "-1 year -2 months". An interval with every part
// zero is "00:00:00".
std::string interval_text(const duckdb_interval& iv) {
  std::string out;
  auto part = [&](int64_t n, const char* unit) {
    if (n == 0) return;
    if (!out.empty()) out += " ";
    out += std::to_string(n) + " " + unit + (n == 1 || n == -1 ? "" : "s");
  };
  part(iv.months / 12, "year");
  part(iv.months % 12, "month");
  part(iv.days, "day");
  if (iv.micros != 0) {
    if (!out.empty()) out += " ";
    int64_t m = iv.micros;
    if (m < 0) {
      out += "-";
      m = -m;
    }
    int64_t secs = m / 1000000;
    int64_t hours = secs / 3600;
    // Hours stay in 64 bits and are padded by hand: the largest microsecond count is about 2.5
    // billion hours, more than the int that `two` takes.
    out += (hours < 10 ? "0" : "") + std::to_string(hours) + ":" + two(static_cast<int>(secs / 60 % 60)) +
           ":" + two(static_cast<int>(secs % 60));
    if (m % 1000000 != 0) out += micros_fraction(m % 1000000);
  }
  return out.empty() ? "00:00:00" : out;
}

// DuckDB leaves out the validity mask when a vector has no nulls, so a null pointer means that
// every row is valid.
bool is_valid(duckdb_vector v, idx_t row) {
  uint64_t* validity = duckdb_vector_get_validity(v);
  return !validity || duckdb_validity_row_is_valid(validity, row);
}

// The error side of a Cell is a refusal to show the value. A database NULL is no failure: it is a
// success holding an empty optional.
struct CellFailure {
  std::string sentence;
};
using Cell = std::expected<std::optional<std::string>, CellFailure>;

// Declared ahead because render and nested_text call each other, one level of nesting at a time.
Cell render(duckdb_vector v, duckdb_logical_type t, idx_t row, DuckDbCellMode mode, bool tz,
            bool nested);

// DuckDB quotes a value inside a LIST or MAP only when its text could be misread there.
std::string quote_nested(std::string text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  bool quote = text.empty() || space(text.front()) || space(text.back()) ||
               text.find_first_of(",:=[]{}()'\"") != std::string::npos;
  // A four-letter text spelling null in any letter case is quoted, so that it cannot be taken for
  // the NULL that nested_text writes for a missing value.
  if (!quote && text.size() == 4) {
    std::string lower;
    for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    quote = lower == "null";
  }
  if (!quote) return text;
  // Backslash escapes a quote or a backslash in the text: it's becomes 'it\'s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// Text of a value inside a LIST, STRUCT or MAP, as DuckDB writes it there.
std::string nested_text(duckdb_vector v, duckdb_logical_type t, idx_t row) {
  if (!is_valid(v, row)) return "NULL";
  // Result mode is used here, and the refusals in render belong to browse mode, so an element is
  // not refused at this point.
  auto c = render(v, t, row, DuckDbCellMode::kResult, false, true);
  if (!c || !*c) return "NULL";
  // Numbers, booleans and containers go in bare, since their punctuation belongs to their own
  // syntax. The rest passes through quote_nested: a timestamp contains a colon and so comes out
  // quoted, while a plain date does not.
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN: case DUCKDB_TYPE_TINYINT: case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER: case DUCKDB_TYPE_BIGINT: case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT: case DUCKDB_TYPE_UINTEGER: case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_HUGEINT: case DUCKDB_TYPE_UHUGEINT: case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE: case DUCKDB_TYPE_DECIMAL: case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY: case DUCKDB_TYPE_STRUCT: case DUCKDB_TYPE_MAP: case DUCKDB_TYPE_UNION:
      return std::move(**c);
    default:
      return quote_nested(std::move(**c));
  }
}

// DuckDB's own text of a double: the shortest digits, in exponent form outside 1e-4 to 1e16.
std::string nested_double_text(double value, bool single) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // The float overload has to be used for single precision: the shortest digits of 0.1f are "0.1",
  // but widened to double the same value needs many more.
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const auto e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  // The exponent is rewritten with a sign and at least two digits: 0.00001 becomes "1e-05" and
  // 1e16 becomes "1e+16". Between the two limits the plain notation of duckdb_float_text is used.
  if (exp < -4 || exp >= 16) {
    std::string digits = sci.substr(0, e);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return digits + tail;
  }
  return duckdb_float_text(value, single);
}

// DuckDB's own text of a timestamp: the fraction without trailing zeros.
std::string nested_timestamp_text(int64_t micros, bool tz) {
  // Tested before any arithmetic, because the infinite values are marks and not instants.
  if (auto infinite = duckdb_infinite_timestamp_text(micros)) return std::string(*infinite);
  // The date of the day the instant falls on, from the shared calendar.
  std::string date = duckdb_timestamp_text(static_cast<__int128>(micros) * 1000, false);
  date.resize(date.find(' '));
  int64_t rem = micros % 86400000000LL;
  // The remainder of a negative count is negative in C++. For -1 it becomes 86399999999, which
  // reads 23:59:59.999999 and matches the date 1969-12-31 taken from the calendar above.
  if (rem < 0) rem += 86400000000LL;
  return date + " " + time_text(rem) + (tz ? "+00" : "");
}

// Reads one fixed-size value out of a vector's data. T must be the type DuckDB stores physically,
// because its size also sets the stride to the row. The caller checks validity first, as the bytes
// of a null row mean nothing.
template <class T>
T at(duckdb_vector v, idx_t row) {
  T out;
  std::memcpy(&out, static_cast<const char*>(duckdb_vector_get_data(v)) + row * sizeof(T), sizeof(T));
  return out;
}

// `stored` is the count in the column's own unit, `per_unit` the nanoseconds of one unit.
std::optional<std::string> timestamp_cell(int64_t stored, int64_t per_unit, DuckDbCellMode mode, bool tz) {
  // The infinite marks are defined on the stored count, so they must be recognised before scaling.
  // The product is formed in 128 bits, since seconds multiplied by 1000000000 can pass the 64-bit
  // range.
  if (auto infinite = duckdb_infinite_timestamp_text(stored)) return std::string(*infinite);
  const __int128 nanos = static_cast<__int128>(stored) * per_unit;
  return mode == DuckDbCellMode::kBrowse ? duckdb_browse_timestamp_text(nanos) : duckdb_timestamp_text(nanos, tz);
}

// Turns one value of any DuckDB type into text. `t` must be the type of `v`, and `row` indexes
// that vector, which for a child is not always the parent's row. `nested` selects the spelling
// used inside containers; `tz` matters to timestamps outside them. Nulls are answered before the
// type is looked at, so a null of a type that browsing refuses does not refuse the page.
Cell render(duckdb_vector v, duckdb_logical_type t, idx_t row, DuckDbCellMode mode, bool tz,
            bool nested) {
  if (!is_valid(v, row)) return std::optional<std::string>();
  const duckdb_type id = duckdb_get_type_id(t);
  const bool browse = mode == DuckDbCellMode::kBrowse;
  switch (id) {
    case DUCKDB_TYPE_BOOLEAN: return std::optional<std::string>(at<bool>(v, row) ? "true" : "false");
    case DUCKDB_TYPE_TINYINT: return std::optional<std::string>(std::to_string(at<int8_t>(v, row)));
    case DUCKDB_TYPE_SMALLINT: return std::optional<std::string>(std::to_string(at<int16_t>(v, row)));
    case DUCKDB_TYPE_INTEGER: return std::optional<std::string>(std::to_string(at<int32_t>(v, row)));
    case DUCKDB_TYPE_BIGINT: return std::optional<std::string>(std::to_string(at<int64_t>(v, row)));
    case DUCKDB_TYPE_UTINYINT: return std::optional<std::string>(std::to_string(at<uint8_t>(v, row)));
    case DUCKDB_TYPE_USMALLINT: return std::optional<std::string>(std::to_string(at<uint16_t>(v, row)));
    case DUCKDB_TYPE_UINTEGER: return std::optional<std::string>(std::to_string(at<uint32_t>(v, row)));
    case DUCKDB_TYPE_UBIGINT: return std::optional<std::string>(std::to_string(at<uint64_t>(v, row)));
    case DUCKDB_TYPE_HUGEINT:
      return std::optional<std::string>(duckdb_decimal_text(from_hugeint(at<duckdb_hugeint>(v, row)), 0));
    case DUCKDB_TYPE_UHUGEINT:
      return std::optional<std::string>(u128_full(from_uhugeint(at<duckdb_uhugeint>(v, row))));
    case DUCKDB_TYPE_FLOAT:
      if (nested) return std::optional<std::string>(nested_double_text(at<float>(v, row), true));
      return std::optional<std::string>(duckdb_float_text(at<float>(v, row), true));
    case DUCKDB_TYPE_DOUBLE:
      if (nested) return std::optional<std::string>(nested_double_text(at<double>(v, row), false));
      return std::optional<std::string>(duckdb_float_text(at<double>(v, row), false));
    case DUCKDB_TYPE_DECIMAL: {
      const uint8_t scale = duckdb_decimal_scale(t);
      __int128 value = 0;
      // DuckDB stores a decimal in the smallest integer that fits its width, so the internal type
      // decides how many bytes to read. A DECIMAL(4,2) of 12.34 is a 16-bit 1234, and the scale of
      // 2 puts the point back.
      switch (duckdb_decimal_internal_type(t)) {
        case DUCKDB_TYPE_SMALLINT: value = at<int16_t>(v, row); break;
        case DUCKDB_TYPE_INTEGER: value = at<int32_t>(v, row); break;
        case DUCKDB_TYPE_BIGINT: value = at<int64_t>(v, row); break;
        default: value = from_hugeint(at<duckdb_hugeint>(v, row)); break;
      }
      return std::optional<std::string>(duckdb_decimal_text(value, scale));
    }
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_TIMESTAMP_TZ: {
      const int64_t micros = at<int64_t>(v, row);
      if (nested) return std::optional<std::string>(nested_timestamp_text(micros, id == DUCKDB_TYPE_TIMESTAMP_TZ));
      return timestamp_cell(micros, 1000, mode, tz);
    }
    case DUCKDB_TYPE_TIMESTAMP_S: return timestamp_cell(at<int64_t>(v, row), 1000000000, mode, tz);
    case DUCKDB_TYPE_TIMESTAMP_MS: return timestamp_cell(at<int64_t>(v, row), 1000000, mode, tz);
    case DUCKDB_TYPE_TIMESTAMP_NS: return timestamp_cell(at<int64_t>(v, row), 1, mode, tz);
    case DUCKDB_TYPE_DATE: return std::optional<std::string>(duckdb_date_text(at<int32_t>(v, row)));
    case DUCKDB_TYPE_BIT: {
      auto s = at<duckdb_string_t>(v, row);
      return std::optional<std::string>(duckdb_bit_text(string_of(s)));
    }
    case DUCKDB_TYPE_VARCHAR: {
      auto s = at<duckdb_string_t>(v, row);
      return std::optional<std::string>(utf8_lossy(string_of(s)));
    }
    case DUCKDB_TYPE_BLOB: {
      auto s = at<duckdb_string_t>(v, row);
      if (nested) {
        // DuckDB writes bytes inside nested values in its escaped form.
        std::string out;
        for (unsigned char c : string_of(s)) {
          // Printable ASCII stays as it is except for the backslash and both quotes; other bytes
          // become \x and two upper-case digits, so byte 0x0A is written \x0A.
          if (c >= 32 && c < 127 && c != '\\' && c != '\'' && c != '"') out.push_back(static_cast<char>(c));
          else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
          }
        }
        return std::optional<std::string>(out);
      }
      return std::optional<std::string>(hex(string_of(s)));
    }
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_TZ:
    case DUCKDB_TYPE_TIME_NS: {
      if (browse) return std::unexpected(CellFailure{std::string(kTimeRefused)});
      if (id == DUCKDB_TYPE_TIME) return std::optional<std::string>(time_text(at<int64_t>(v, row)));
      if (id == DUCKDB_TYPE_TIME_NS) {
        const int64_t ns = at<int64_t>(v, row);
        // Cut down to whole seconds so that time_text adds no fraction of its own; nine digits are
        // needed here. 1500000000 nanoseconds gives "00:00:01", then ".500000000" trimmed to ".5".
        std::string out = time_text((ns / 1000) / 1000000 * 1000000);
        if (ns % 1000000000 != 0) {
          char b[16];
          std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(ns % 1000000000));
          std::string f = b;
          while (f.back() == '0') f.pop_back();
          out += f;
        }
        return std::optional<std::string>(out);
      }
      // The packed value holds both the time and its offset, so DuckDB unpacks it. The time is put
      // back into microseconds to share time_text.
      duckdb_time_tz_struct parts = duckdb_from_time_tz(at<duckdb_time_tz>(v, row));
      int64_t micros = ((parts.time.hour * 60LL + parts.time.min) * 60 + parts.time.sec) * 1000000 +
                       parts.time.micros;
      int32_t off = parts.offset;
      std::string out = time_text(micros);
      out += off < 0 ? "-" : "+";
      // The sign is written first and the offset made positive, so the divisions below give plain
      // digits. 19800 seconds is "+05:30". Minutes and seconds appear when they are nonzero, and
      // leftover seconds imply that the minutes were written before them.
      if (off < 0) off = -off;
      out += two(off / 3600);
      if (off % 3600 != 0) out += ":" + two(off / 60 % 60);
      if (off % 60 != 0) out += ":" + two(off % 60);
      return std::optional<std::string>(out);
    }
    case DUCKDB_TYPE_INTERVAL:
      if (browse) return std::unexpected(CellFailure{std::string(kNestedRefused)});
      return std::optional<std::string>(interval_text(at<duckdb_interval>(v, row)));
    case DUCKDB_TYPE_UUID: {
      auto h = at<duckdb_hugeint>(v, row);
      // DuckDB stores a UUID with its top bit flipped so that signed comparison sorts it
      // correctly. Flipping it back restores the real first digit; without this every UUID would
      // show a wrong one.
      unsigned __int128 u = (static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper) ^ (1ULL << 63)) << 64) | h.lower;
      std::string bytes(16, '\0');
      // Filled from the last byte backwards, so the most significant byte comes first, and the hex
      // text can then be cut into groups of 8, 4, 4, 4 and 12 digits.
      for (int i = 15; i >= 0; --i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(static_cast<unsigned>(u & 0xFF));
        u >>= 8;
      }
      std::string x = hex(bytes);
      return std::optional<std::string>(x.substr(0, 8) + "-" + x.substr(8, 4) + "-" + x.substr(12, 4) +
                                        "-" + x.substr(16, 4) + "-" + x.substr(20));
    }
    case DUCKDB_TYPE_ENUM: {
      if (browse) return std::unexpected(CellFailure{std::string(kNestedRefused)});
      uint64_t index = 0;
      // The row holds an index into the type's dictionary, stored in a width that depends on the
      // dictionary's size. Reading the wrong width would pick up bytes of neighbouring rows.
      switch (duckdb_enum_internal_type(t)) {
        case DUCKDB_TYPE_UTINYINT: index = at<uint8_t>(v, row); break;
        case DUCKDB_TYPE_USMALLINT: index = at<uint16_t>(v, row); break;
        default: index = at<uint32_t>(v, row); break;
      }
      char* name = duckdb_enum_dictionary_value(t, index);
      std::string out = name ? name : "";
      // The name is a copy allocated by DuckDB, so it is taken into `out` first and then released
      // with DuckDB's own function.
      if (name) duckdb_free(name);
      return std::optional<std::string>(out);
    }
    case DUCKDB_TYPE_LIST:
    case DUCKDB_TYPE_ARRAY: {
      if (browse) return std::unexpected(CellFailure{std::string(kNestedRefused)});
      idx_t offset = 0, length = 0;
      duckdb_vector child;
      LogicalType child_type(id == DUCKDB_TYPE_LIST ? duckdb_list_type_child_type(t)
                                                    : duckdb_array_type_child_type(t));
      // The elements of all rows share one child vector. A list row stores its offset and length
      // there, whereas an array has a fixed size, so its place is computed: with size 3, row 2
      // starts at element 6.
      if (id == DUCKDB_TYPE_LIST) {
        auto entry = at<duckdb_list_entry>(v, row);
        offset = entry.offset;
        length = entry.length;
        child = duckdb_list_vector_get_child(v);
      } else {
        length = duckdb_array_type_array_size(t);
        offset = row * length;
        child = duckdb_array_vector_get_child(v);
      }
      std::string out = "[";
      for (idx_t i = 0; i < length; ++i) {
        if (i) out += ", ";
        out += nested_text(child, child_type.t, offset + i);
      }
      return std::optional<std::string>(out + "]");
    }
    case DUCKDB_TYPE_STRUCT: {
      if (browse) return std::unexpected(CellFailure{std::string(kNestedRefused)});
      std::string out = "{";
      const idx_t n = duckdb_struct_type_child_count(t);
      for (idx_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        char* name = duckdb_struct_type_child_name(t, i);
        std::string key = name ? name : "";
        if (name) duckdb_free(name);
        LogicalType ct(duckdb_struct_type_child_type(t, i));
        // Field names are quoted whatever they contain, unlike values, with the same backslash
        // escapes that quote_nested uses.
        std::string quoted = "'";
        for (char ch : key) {
          if (ch == '\'' || ch == '\\') quoted.push_back('\\');
          quoted.push_back(ch);
        }
        // Struct children run parallel to the parent, so the parent's row is used without any
        // offset.
        out += quoted + "': " + nested_text(duckdb_struct_vector_get_child(v, i), ct.t, row);
      }
      return std::optional<std::string>(out + "}");
    }
    case DUCKDB_TYPE_MAP: {
      if (browse) return std::unexpected(CellFailure{std::string(kNestedRefused)});
      // A map is stored as a list of key and value pairs: the entry gives the range of this row,
      // and the two children of the pair vector are read at the same index.
      auto entry = at<duckdb_list_entry>(v, row);
      duckdb_vector pairs = duckdb_list_vector_get_child(v);
      duckdb_vector keys = duckdb_struct_vector_get_child(pairs, 0);
      duckdb_vector values = duckdb_struct_vector_get_child(pairs, 1);
      LogicalType kt(duckdb_map_type_key_type(t));
      LogicalType vt(duckdb_map_type_value_type(t));
      std::string out = "{";
      for (idx_t i = 0; i < entry.length; ++i) {
        if (i) out += ", ";
        out += nested_text(keys, kt.t, entry.offset + i) + "=" + nested_text(values, vt.t, entry.offset + i);
      }
      return std::optional<std::string>(out + "}");
    }
    case DUCKDB_TYPE_UNION: {
      if (browse) return std::unexpected(CellFailure{std::string(kNestedRefused)});
      // A union is a struct whose first child is the tag.
      const uint8_t tag = at<uint8_t>(duckdb_struct_vector_get_child(v, 0), row);
      LogicalType mt(duckdb_union_type_member_type(t, tag));
      // The members follow the tag, so tag 0 is child 1. The member's own type replaces the
      // union's in the call below, and the union itself adds nothing to the text.
      duckdb_vector member = duckdb_struct_vector_get_child(v, static_cast<idx_t>(tag) + 1);
      if (nested) return std::optional<std::string>(nested_text(member, mt.t, row));
      return render(member, mt.t, row, mode, false, false);
    }
    default: {
      if (browse) return std::unexpected(CellFailure{std::string(kNestedRefused)});
      // Kinds without a text of their own here (BIGNUM): the raw bytes.
      auto s = at<duckdb_string_t>(v, row);
      return std::optional<std::string>(hex(string_of(s)));
    }
  }
}

// The name of a column's type in Arrow's spelling, as DuckDB exports it.
std::string arrow_type_name(duckdb_logical_type t) {
  switch (duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN: return "Boolean";
    case DUCKDB_TYPE_TINYINT: return "Int8";
    case DUCKDB_TYPE_SMALLINT: return "Int16";
    case DUCKDB_TYPE_INTEGER: return "Int32";
    case DUCKDB_TYPE_BIGINT: return "Int64";
    case DUCKDB_TYPE_UTINYINT: return "UInt8";
    case DUCKDB_TYPE_USMALLINT: return "UInt16";
    case DUCKDB_TYPE_UINTEGER: return "UInt32";
    case DUCKDB_TYPE_UBIGINT: return "UInt64";
    case DUCKDB_TYPE_HUGEINT:
    case DUCKDB_TYPE_UHUGEINT: return "Decimal128(38, 0)";
    case DUCKDB_TYPE_FLOAT: return "Float32";
    case DUCKDB_TYPE_DOUBLE: return "Float64";
    case DUCKDB_TYPE_DECIMAL:
      return "Decimal128(" + std::to_string(duckdb_decimal_width(t)) + ", " +
             std::to_string(duckdb_decimal_scale(t)) + ")";
    case DUCKDB_TYPE_VARCHAR:
    case DUCKDB_TYPE_UUID:
    case DUCKDB_TYPE_BIGNUM: return "Utf8";
    case DUCKDB_TYPE_BLOB:
    case DUCKDB_TYPE_BIT: return "Binary";
    case DUCKDB_TYPE_DATE: return "Date32";
    case DUCKDB_TYPE_TIME:
    case DUCKDB_TYPE_TIME_TZ: return "Time64(Microsecond)";
    case DUCKDB_TYPE_TIME_NS: return "Time64(Nanosecond)";
    case DUCKDB_TYPE_TIMESTAMP: return "Timestamp(Microsecond, None)";
    case DUCKDB_TYPE_TIMESTAMP_S: return "Timestamp(Second, None)";
    case DUCKDB_TYPE_TIMESTAMP_MS: return "Timestamp(Millisecond, None)";
    case DUCKDB_TYPE_TIMESTAMP_NS: return "Timestamp(Nanosecond, None)";
    case DUCKDB_TYPE_TIMESTAMP_TZ: return "Timestamp(Microsecond, Some(\"UTC\"))";
    case DUCKDB_TYPE_INTERVAL: return "Interval(MonthDayNano)";
    case DUCKDB_TYPE_LIST: {
      LogicalType c(duckdb_list_type_child_type(t));
      return "List(" + arrow_type_name(c.t) + ")";
    }
    case DUCKDB_TYPE_ARRAY: {
      LogicalType c(duckdb_array_type_child_type(t));
      return "FixedSizeList(" + arrow_type_name(c.t) + ", " + std::to_string(duckdb_array_type_array_size(t)) + ")";
    }
    case DUCKDB_TYPE_STRUCT: return "Struct(...)";
    case DUCKDB_TYPE_MAP: return "Map(...)";
    case DUCKDB_TYPE_UNION: return "Union(...)";
    case DUCKDB_TYPE_ENUM: return "Dictionary(UInt32, Utf8)";
    default: return "Null";
  }
}

// Binds the values in order. It stops at the first one DuckDB refuses, copies the reason into
// `error` and clears what was already bound, so a half-bound statement is never executed by the
// caller.
bool bind_all(duckdb_prepared_statement st, const std::vector<DuckDbValue>& params, std::string& error) {
  using K = DuckDbValue::Kind;
  for (size_t i = 0; i < params.size(); ++i) {
    // DuckDB numbers parameters from 1, the vector from 0.
    const idx_t index = i + 1;
    const DuckDbValue& p = params[i];
    // Starts as an error, so a kind that matches no case fails instead of leaving the parameter
    // unbound.
    duckdb_state s = DuckDBError;
    switch (p.kind) {
      case K::kNull: s = duckdb_bind_null(st, index); break;
      case K::kBoolean: s = duckdb_bind_boolean(st, index, p.boolean); break;
      case K::kHugeint: s = duckdb_bind_hugeint(st, index, to_hugeint(p.integer)); break;
      case K::kBigint: s = duckdb_bind_int64(st, index, static_cast<int64_t>(p.integer)); break;
      case K::kDouble: s = duckdb_bind_double(st, index, p.number); break;
      case K::kDecimal: {
        duckdb_decimal d;
        // 38 is the widest decimal DuckDB has; the value is sent unscaled, with the scale telling
        // where the point stands.
        d.width = 38;
        d.scale = p.scale;
        d.value = to_hugeint(p.integer);
        s = duckdb_bind_decimal(st, index, d);
        break;
      }
      case K::kVarchar: s = duckdb_bind_varchar_length(st, index, p.text.data(), p.text.size()); break;
      case K::kBlob: s = duckdb_bind_blob(st, index, p.text.data(), p.text.size()); break;
    }
    if (s != DuckDBSuccess) {
      const char* e = duckdb_prepare_error(st);
      error = e ? e : "";
      duckdb_clear_bindings(st);
      return false;
    }
  }
  return true;
}

// A null pointer means the caller offers no cancellation.
bool is_cancelled(const std::atomic<bool>* c) { return c && c->load(); }

}  // namespace

DuckDbErrorKind duckdb_error_kind_of_type(int error_type) {
  switch (error_type) {
    case DUCKDB_ERROR_PARSER: return DuckDbErrorKind::kParser;
    case DUCKDB_ERROR_BINDER: return DuckDbErrorKind::kBinder;
    case DUCKDB_ERROR_CATALOG: return DuckDbErrorKind::kCatalog;
    case DUCKDB_ERROR_IO: return DuckDbErrorKind::kIo;
    default: return DuckDbErrorKind::kOther;
  }
}

// The error text belongs to the result, so this must run before the result is destroyed. A missing
// text is treated as empty.
EngineFailure duckdb_result_failure(duckdb_result* result) {
  const char* e = duckdb_result_error(result);
  return duckdb_error_message(duckdb_error_kind_of_type(duckdb_result_error_type(result)), e ? e : "");
}

namespace {

// Counts the bytes that do not continue a UTF-8 sequence, which gives columns in characters: "é"
// has two bytes and counts as one.
size_t code_points(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// DuckDB's quote of the place of a failure: "\n\nLINE <n>: <the line, cut to '...' at either
// end when long>\n<spaces>^", the caret under the character at fault.
struct QuotedPlace {
  // `shown` is a view into the message it was read from, so a QuotedPlace must not outlive that
  // message.
  size_t at = 0;  // where the quote begins in the message
  uint64_t line = 0;
  std::string_view shown;  // the line as quoted, without its '...' marks
  size_t caret = 0;        // characters before the caret within `shown`
};

// Answers nothing as soon as a piece of the expected form is missing; the caller then treats the
// message as one without a place. The last "LINE " is used and has to open a line, because earlier
// text may contain the same word.
std::optional<QuotedPlace> quoted_place(std::string_view message) {
  const size_t at = message.rfind("LINE ");
  if (at == std::string_view::npos || (at > 0 && message[at - 1] != '\n')) return std::nullopt;
  QuotedPlace q;
  q.at = at;
  const char* digits = message.data() + at + 5;
  auto [end, ec] = std::from_chars(digits, message.data() + message.size(), q.line);
  if (ec != std::errc() || end == digits || q.line == 0) return std::nullopt;
  std::string_view rest = message.substr(static_cast<size_t>(end - message.data()));
  if (!rest.starts_with(": ")) return std::nullopt;
  const size_t prefix = code_points(message.substr(at, static_cast<size_t>(end - message.data()) - at)) + 2;
  rest.remove_prefix(2);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view shown = rest.substr(0, nl);
  std::string_view caret_line = rest.substr(nl + 1);
  const size_t caret = caret_line.find('^');
  if (caret == std::string_view::npos || caret_line.find_first_not_of(' ') != caret || caret < prefix) return std::nullopt;
  q.caret = caret - prefix;
  if (shown.starts_with("...")) {
    shown.remove_prefix(3);
    if (q.caret < 3) return std::nullopt;
    q.caret -= 3;
  }
  if (shown.ends_with("...")) shown.remove_suffix(3);
  q.shown = shown;
  return q;
}

}  // namespace

EngineFailure duckdb_placed_error(DuckDbErrorKind kind, std::string_view message, std::string_view statement) {
  const auto quote = quoted_place(message);
  if (!quote) return duckdb_error_message(kind, message);
  // The sentence is built from the text before the quote, so every early return below still gives
  // a usable failure without a place.
  std::string_view head = message.substr(0, quote->at);
  EngineFailure failure = duckdb_error_message(kind, head);
  // The quoted line found in the statement's own line of that number gives the column there.
  std::string_view line = statement;
  // Steps over line breaks to the numbered line, starting from 1. A statement with fewer lines was
  // not what DuckDB numbered, so no place is given.
  for (uint64_t n = 1; n < quote->line; ++n) {
    const size_t nl = line.find('\n');
    if (nl == std::string_view::npos) return failure;
    line.remove_prefix(nl + 1);
  }
  line = line.substr(0, line.find('\n'));
  const size_t found = quote->shown.empty() ? std::string_view::npos : line.find(quote->shown);
  std::string& sentence = failure.sentence;
  // Too long a detail gives the general sentence, which names no place.
  if (found == std::string_view::npos || !failure.code || sentence == duckdb_error_message(kind, {}).sentence) return failure;
  // In the line "FROM t WHERE foo = 1" the quoted part "WHERE foo = 1" is found after 7
  // characters; with a caret of 6 and counting from 1 that is column 14. The offset found is in
  // bytes, hence the count of code points up to it.
  const std::string place = " at line " + std::to_string(quote->line) + ", column " +
                            std::to_string(code_points(line.substr(0, found)) + quote->caret + 1) + ".";
  // The place carries its own full stop, so the sentence's is removed first; a sentence that ends
  // differently gets the place as a sentence of its own.
  if (sentence.back() == '.') {
    sentence.pop_back();
    sentence += place;
  } else {
    sentence += " The error is" + place;
  }
  return failure;
}

Result<void> duckdb_cancel_check(const std::atomic<bool>& cancelled) {
  if (cancelled.load()) return fail(std::string(kDuckDbCancelled));
  return {};
}

Result<void> duckdb_exec(DuckDbConnection& connection, std::string_view sql) {
  ResultHolder r;
  // The view may not end in a zero byte, which the C function needs, so a string copy is passed;
  // the copy lives until the call returns.
  const duckdb_state s = duckdb_query(raw(connection), std::string(sql).c_str(), &r.r);
  r.live = true;
  if (s != DuckDBSuccess) return fail(duckdb_result_failure(&r.r));
  return {};
}

namespace {

// Where streamed rows go: `on_row` as rows of their own, or, with `packed`, `result`'s own table
// under its caps (each cell copied once from DuckDB's vectors).
struct RowDestination {
  // The two callers below set either `on_row` or `packed`. Both are borrowed pointers and must
  // stay valid until the stream has ended; the limits are read for `packed` alone, since `on_row`
  // applies its own.
  const std::function<bool(wire::Row&&)>* on_row = nullptr;
  wire::QueryResult* packed = nullptr;
  uint64_t row_limit = 0;
  uint64_t byte_limit = 0;
  // The statement as the user wrote it: a failure names its place there (duckdb_placed_error).
  std::optional<std::string_view> written;
};

// Prepares, binds and executes the statement, reports the columns, then either reads a changed-row
// count or walks the chunks. Stopping because the destination is full is a success, not a failure.
// The holders are declared in the order of their dependence, so the result is released before the
// statement it came from.
DuckDbRowsOutcome stream_rows(DuckDbConnection& connection, std::string_view sql,
                              const std::vector<DuckDbValue>& params, DuckDbCellMode mode,
                              const std::atomic<bool>* cancelled, std::vector<wire::Column>* columns,
                              const RowDestination& to) {
  auto engine_failure = [](EngineFailure sentence) {
    return std::unexpected(DuckDbRowsFailure{std::move(sentence), false, false});
  };
  auto result_failure = [&to](duckdb_result* result) {
    if (!to.written) return duckdb_result_failure(result);
    const char* e = duckdb_result_error(result);
    return duckdb_placed_error(duckdb_error_kind_of_type(duckdb_result_error_type(result)), e ? e : "", *to.written);
  };
  Prepared p;
  if (duckdb_prepare(raw(connection), std::string(sql).c_str(), &p.st) != DuckDBSuccess) {
    const char* e = duckdb_prepare_error(p.st);
    const std::string_view message = e ? e : "";
    return engine_failure(to.written ? duckdb_placed_error(duckdb_error_kind_named(message), message, *to.written)
                                     : duckdb_error_message(message));
  }
  std::string bind_error;
  if (!bind_all(p.st, params, bind_error)) return engine_failure(duckdb_error_message(bind_error));
  ResultHolder r;
  // Streaming leaves rows to be produced as chunks are fetched, so a large result is not held in
  // memory whole. The price is that an execution error can also appear later, during a fetch.
  const duckdb_state s = duckdb_execute_prepared_streaming(p.st, &r.r);
  r.live = true;
  if (s != DuckDBSuccess) return engine_failure(result_failure(&r.r));
  const idx_t ncols = duckdb_column_count(&r.r);
  // LogicalType can be neither copied nor moved, so the vector holds pointers to it.
  std::vector<std::unique_ptr<LogicalType>> types;
  std::vector<bool> tz;
  types.reserve(ncols);
  std::vector<wire::Column> cols;
  for (idx_t i = 0; i < ncols; ++i) {
    types.push_back(std::make_unique<LogicalType>(duckdb_column_logical_type(&r.r, i)));
    const std::string arrow = arrow_type_name(types.back()->t);
    std::string lower;
    for (char c : arrow) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    // Matches "Timestamp(Microsecond, Some("UTC"))" and no plain timestamp. A list of zoned
    // timestamps starts with "list(" and stays false; its elements take their zone from their own
    // type.
    tz.push_back(lower.starts_with("timestamp(") && lower.find("some(") != std::string::npos);
    const char* name = duckdb_column_name(&r.r, i);
    // The id comes from the position, so two columns with the same name still have distinct ids:
    // "c0" and "c1".
    cols.push_back(wire::Column{name ? name : "", "c" + std::to_string(i), normalize_column_type_name(arrow)});
  }
  // Handed over before the first fetch, so a result without rows still has its columns. A change
  // count has a column too, which run_duckdb_statement removes again.
  if (columns) *columns = std::move(cols);
  // For a statement that reports a change count, DuckDB answers one row with a 64-bit integer. It
  // is returned as the outcome and never reaches the row destination; no row at all counts as 0.
  if (duckdb_result_return_type(r.r) == DUCKDB_RESULT_TYPE_CHANGED_ROWS) {
    uint64_t changed = 0;
    Chunk c;
    c.c = duckdb_fetch_chunk(r.r);
    if (c.c && duckdb_data_chunk_get_size(c.c) > 0 && ncols > 0) {
      changed = static_cast<uint64_t>(at<int64_t>(duckdb_data_chunk_get_vector(c.c, 0), 0));
    }
    return changed;
  }
  std::optional<BoundedCellWriter> out;
  std::vector<bool> plain_text(ncols);
  if (to.packed) {
    out.emplace(*to.packed, ncols, to.row_limit, to.byte_limit);
    // VARCHAR columns are marked once here so that the row loop can hand DuckDB's bytes straight
    // to the writer, without making a string for each cell in render.
    for (idx_t col = 0; col < ncols; ++col) plain_text[col] = duckdb_get_type_id(types[col]->t) == DUCKDB_TYPE_VARCHAR;
  }
  // The table gives back what it did not use however the stream ends.
  struct Finish {
    // Held by reference and declared after the writer, so it runs while the writer still exists,
    // on early returns as well.
    std::optional<BoundedCellWriter>& out;
    ~Finish() {
      if (out) out->finish();
    }
  } finish{out};
  while (true) {
    Chunk c;
    c.c = duckdb_fetch_chunk(r.r);
    if (!c.c) {
      // A missing chunk means either the end of the rows or a failure during the stream; the
      // result's error text tells them apart. Without this test a query that broke halfway would
      // pass for a complete one.
      const char* e = duckdb_result_error(&r.r);
      if (e && *e) return engine_failure(result_failure(&r.r));
      break;
    }
    const idx_t n = duckdb_data_chunk_get_size(c.c);
    if (n == 0) break;
    std::vector<duckdb_vector> vectors(ncols);
    for (idx_t col = 0; col < ncols; ++col) vectors[col] = duckdb_data_chunk_get_vector(c.c, col);
    for (idx_t row = 0; row < n; ++row) {
      // Checked before each row, so a cancellation raised between chunks is noticed even when no
      // DuckDB call is running that an interrupt could stop.
      if (is_cancelled(cancelled)) {
        return std::unexpected(DuckDbRowsFailure{std::string(kDuckDbCancelled), false, true});
      }
      if (out) {
        // The writer has reached one of its caps, so the stream ends early but successfully. The 0
        // is the count of changed rows, not of rows delivered.
        if (!out->room_for_row()) return 0;
        for (idx_t col = 0; col < ncols; ++col) {
          if (!is_valid(vectors[col], row)) {
            out->add_null();
          } else if (plain_text[col]) {
            auto s = at<duckdb_string_t>(vectors[col], row);
            out->add_lossy(string_of(s), &utf8_lossy);
          } else {
            auto cell = render(vectors[col], types[col]->t, row, mode, tz[col], false);
            // Marked as a cell failure, so the caller does not prepare the statement again in
            // search of a place: the SQL itself was accepted.
            if (!cell) return std::unexpected(DuckDbRowsFailure{std::move(cell.error().sentence), true, false});
            if (*cell) {
              out->add(**cell);
            } else {
              out->add_null();
            }
          }
        }
        if (!out->end_row()) return 0;
        continue;
      }
      wire::Row cells;
      cells.reserve(ncols);
      for (idx_t col = 0; col < ncols; ++col) {
        auto cell = render(vectors[col], types[col]->t, row, mode, tz[col], false);
        if (!cell) return std::unexpected(DuckDbRowsFailure{std::move(cell.error().sentence), true, false});
        cells.push_back(std::move(*cell));
      }
      if (!(*to.on_row)(std::move(cells))) return 0;
    }
  }
  return 0;
}

}  // namespace

DuckDbRowsOutcome duckdb_stream_rows(DuckDbConnection& connection, std::string_view sql,
                                     const std::vector<DuckDbValue>& params, DuckDbCellMode mode,
                                     const std::atomic<bool>* cancelled,
                                     std::vector<wire::Column>* columns,
                                     const std::function<bool(wire::Row&&)>& on_row) {
  // No written statement is passed, so failures on this path carry no line and column.
  return stream_rows(connection, sql, params, mode, cancelled, columns, RowDestination{&on_row, nullptr, 0, 0, std::nullopt});
}

// Classifies the statement with the program's own parser, chooses the text to run, streams it into
// the result and settles the row counts. Cancellation is tested first, before anything reaches
// DuckDB, and again at the end.
EngineResult<wire::QueryResult> run_duckdb_statement(DuckDbConnection& connection, std::string_view sql,
                                                      const std::vector<DuckDbValue>& params,
                                                      uint64_t row_limit, uint64_t byte_limit,
                                                      const std::atomic<bool>& cancelled, bool packed) {
  if (auto c = duckdb_cancel_check(cancelled); !c) return fail(c.error());
  const auto start = runtime::steady_now();
  auto parsed = sql::parse_statements(sql, sql::Dialect::DuckDb);
  if (!parsed) {
    Prepared p;
    // The program's parser refused the text. Preparing it executes nothing and serves to get
    // DuckDB's own message with its place. If DuckDB accepts it, the statement is still refused,
    // because its kind is unknown.
    if (duckdb_prepare(raw(connection), std::string(sql).c_str(), &p.st) == DuckDBSuccess) {
      return fail("DuckDB statement could not be classified.");
    }
    const char* e = duckdb_prepare_error(p.st);
    const std::string_view message = e ? e : "";
    return std::unexpected(duckdb_placed_error(duckdb_error_kind_named(message), message, sql));
  }
  // An empty text and a batch of several statements both end here.
  if (parsed->size() != 1) return fail("Expected one DuckDB statement.");
  const sql::Statement& statement = parsed->front();
  std::string text;
  bool row_changing = false;
  bool returning = false;
  switch (statement.kind()) {
    case sql::StatementKind::Query: {
      // A limit of 500 asks for 501 rows, so the keeper can meet a row beyond the limit and tell a
      // cut result from one that fits exactly. At the largest value, adding one would wrap to 0
      // and return no rows.
      const uint64_t limit = row_limit == UINT64_MAX ? UINT64_MAX : row_limit + 1;
      // The statement is printed from its parsed form because a trailing semicolon in the user's
      // text would be a syntax error inside the parentheses. The line break keeps a closing line
      // comment from swallowing the bracket.
      text = "SELECT * FROM (" + sql::print(statement, sql::Dialect::DuckDb) +
             "\n) AS __tessary_result LIMIT " + std::to_string(limit);
      break;
    }
    case sql::StatementKind::Insert:
      // Statements that change rows run as written; the LIMIT wrapper fits a query alone. Whether
      // RETURNING is present decides below how the affected rows are counted.
      row_changing = true;
      returning = !statement.as<sql::Insert>()->returning.empty();
      text = std::string(sql);
      break;
    case sql::StatementKind::Update:
      row_changing = true;
      returning = !statement.as<sql::Update>()->returning.empty();
      text = std::string(sql);
      break;
    case sql::StatementKind::Delete:
      row_changing = true;
      returning = !statement.as<sql::Delete>()->returning.empty();
      text = std::string(sql);
      break;
    default:
      text = std::string(sql);
      break;
  }
  wire::QueryResult result = wire::empty_query_result(start);
  // Needs a name of its own because the destination stores its address, and it writes into
  // `result`, so both have to outlive the stream.
  const std::function<bool(wire::Row&&)> keep = [&](wire::Row&& row) {
    return push_bounded_row(result, std::move(row), row_limit, byte_limit);
  };
  const RowDestination to = packed ? RowDestination{nullptr, &result, row_limit, byte_limit, sql}
                                   : RowDestination{&keep, nullptr, 0, 0, sql};
  auto outcome = stream_rows(connection, text, params, DuckDbCellMode::kResult, &cancelled, &result.columns, to);
  if (!outcome) {
    // The query's wrapper moves DuckDB's place of a failure away from the user's own text. Prepared
    // alone (nothing runs), the statement as written says where in it a failure of its own is.
    if (statement.kind() == sql::StatementKind::Query && !outcome.error().cancelled && !outcome.error().cell_failure) {
      Prepared own;
      if (duckdb_prepare(raw(connection), std::string(sql).c_str(), &own.st) != DuckDBSuccess) {
        const char* e = duckdb_prepare_error(own.st);
        const std::string_view message = e ? e : "";
        return std::unexpected(duckdb_placed_error(duckdb_error_kind_named(message), message, sql));
      }
    }
    return std::unexpected(std::move(outcome.error().sentence));
  }
  const uint64_t kept = result.cells ? result.cells->rows() : result.rows.size();
  if (row_changing) {
    if (returning) {
      // With RETURNING, DuckDB sends the changed rows instead of a count, so the rows kept are
      // counted. When the result was cut that number would be too small, and no count is given.
      if (!result.truncated) result.affected_rows = std::to_string(kept);
    } else {
      // The count came back as the outcome. The column that DuckDB used to deliver it is cleared
      // along with any row storage, so the user sees no result table.
      result.affected_rows = std::to_string(*outcome);
      result.columns.clear();
      result.rows.clear();
      result.cells.reset();
      result.result_bytes = 0;
    }
  }
  // A cancellation that arrives after the last row still turns the answer into a failure instead
  // of a finished result.
  if (auto c = duckdb_cancel_check(cancelled); !c) return fail(c.error());
  result.returned_rows = result.cells ? result.cells->rows() : result.rows.size();
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

Result<wire::QueryResult> execute_duckdb_statement(
    DuckDbConnection& connection, std::string_view sql,
    const std::vector<std::optional<std::string>>& params, uint64_t row_limit, uint64_t byte_limit,
    const std::atomic<bool>& cancelled, bool packed) {
  // Absent texts are bound as NULL and present ones as VARCHAR. On failure, the returned type
  // carries the sentence and drops the code.
  return run_duckdb_statement(connection, sql, duckdb_text_parameters(params), row_limit, byte_limit,
                              cancelled, packed);
}

}  // namespace tessary::sources
