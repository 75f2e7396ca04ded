/*
 * Turns SQL Server's raw values, type tokens and errors into text. A cell is dispatched on its
 * db-lib client type, checked for length, and passed to small formatters for dates, scaled numbers
 * and hex. Column labels come from the wire token, and a second mapping recovers a token from a
 * client type. Errors become a fixed sentence, with the server's own words added for selected
 * numbers. Nothing is kept between calls.
 */
#include "sources/tls_certificate.hpp"
#include "sources/sqlserver/sqlserver_values.hpp"

#include <sybfront.h>
#include <sybdb.h>

#include <array>
#include <chrono>
#include <cstring>

#include "sources/failure_codes.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8_text.hpp"

namespace tessary::sqlserver {

namespace {

// db-lib types that sybdb.h does not name.
constexpr int kUnique = 36;
constexpr int kMsUdt = 240;
constexpr int kMsXml = 241;

// The error numbers whose server text may be added to the sentence; for others only the number is
// shown.
constexpr std::array<uint32_t, 10> kDetailedNumbers = {102, 156, 195, 207, 208, 209, 1033, 4104, 4145, 8120};

// Unicode white space (the characters with the White_Space property).
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 scalar at `i` (a malformed byte counts as one scalar of its own).
char32_t next_scalar(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xC2 shifted right by 5 is 6, so two bytes. A
  // stray continuation byte falls through to 1.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken byte by byte, which keeps the reads below
  // in range.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each further byte adds six bits: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// The server's text on one line: white-space runs become one space, none at either end; and its
// length in scalars.
std::pair<std::string, size_t> collapse_white_space(std::string_view text) {
  std::string out;
  size_t scalars = 0;
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const size_t at = i;
    const char32_t c = next_scalar(text, i);
    if (is_unicode_space(c)) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing runs vanish: " a \n b " becomes "a b", 3 scalars.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++scalars;
      pending_space = false;
    }
    // Copies the original bytes without encoding the scalar again, so malformed bytes pass through
    // unchanged.
    out.append(text.substr(at, i - at));
    ++scalars;
  }
  return {out, scalars};
}

std::string two(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

// The fraction rule: nothing for zero, else 3, 6 or 9 digits, the fewest that hold it.
std::string fraction(uint64_t nanos) {
  // Needs a value below one second, or the padding count would wrap; time_text ensures that with
  // its remainder. For example, 5000 is padded to 000005000 and, being a multiple of 1000, gives
  // ".000005".
  if (nanos == 0) return "";
  std::string digits = std::to_string(nanos);
  digits.insert(0, 9 - digits.size(), '0');
  if (nanos % 1000000 == 0) return "." + digits.substr(0, 3);
  if (nanos % 1000 == 0) return "." + digits.substr(0, 6);
  return "." + digits;
}

// The count may be negative: -1 is 1899-12-31 and -693595 is 0001-01-01, where the year needs its
// padding to four digits.
std::string date_text(int64_t days_since_1900) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{year{1900} / January / 1} + days{days_since_1900}};
  std::string y = std::to_string(static_cast<int>(ymd.year()));
  y.insert(0, y.size() < 4 ? 4 - y.size() : 0, '0');
  return y + "-" + two(static_cast<int>(static_cast<unsigned>(ymd.month()))) + "-" +
         two(static_cast<int>(static_cast<unsigned>(ymd.day())));
}

// Time of day from nanoseconds since midnight.
std::string time_text(uint64_t nanos) {
  // For example, 45296500000000 is 45296 whole seconds, which gives 12:34:56.500.
  const uint64_t secs = nanos / 1000000000ULL;
  return two(static_cast<int>(secs / 3600)) + ":" + two(static_cast<int>(secs / 60 % 60)) + ":" +
         two(static_cast<int>(secs % 60)) + fraction(nanos % 1000000000ULL);
}

// Two lower-case digits per byte without a prefix; no bytes give an empty text.
std::string hex_text(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

// An unscaled magnitude of up to 128 bits with `scale` fractional digits.
std::string scaled_text(unsigned __int128 magnitude, bool negative, unsigned scale) {
  std::string digits;
  // Runs at least once, so that zero yields the digit 0.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale > 0) {
    // Pads until one digit stands before the point: magnitude 5 with scale 2 becomes 005 and then
    // 0.05.
    if (digits.size() < scale + 1) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, ".");
  }
  return negative ? "-" + digits : digits;
}

std::string numeric_text(const DBNUMERIC& n) {
  // The precision decides how many bytes of the array are read, so one outside 1 to 38 is answered
  // before the array is touched.
  if (n.precision < 1 || n.precision > 38) return "0";
  // The magnitude is big-endian after the sign byte, in as many bytes as the precision needs.
  const size_t bytes = numeric_magnitude_bytes(n.precision);
  unsigned __int128 magnitude = 0;
  for (size_t i = 1; i <= bytes; ++i) magnitude = (magnitude << 8) | n.array[i];
  // A non-zero sign byte means negative, but a zero magnitude drops the sign, so no "-0.00"
  // appears.
  return scaled_text(magnitude, n.array[0] != 0 && magnitude != 0, n.scale);
}

// Money is counted in ten-thousandths: -12345 units give -1.2345. It is widened to 128 bits before
// negation because the lowest int64_t has no positive counterpart in 64 bits.
std::string money_text(int64_t units) {
  const bool negative = units < 0;
  const unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(static_cast<__int128>(units))) : static_cast<unsigned __int128>(units);
  return scaled_text(magnitude, negative, 4);
}

// Copies the bytes because the buffer need not be aligned for T. The caller must have checked that
// enough bytes are there.
template <class T>
T read_as(const unsigned char* data) {
  T v;
  std::memcpy(&v, data, sizeof v);
  return v;
}

}  // namespace

// The two kinds without a server number return first; the rest of the function relies on
// error.number.
sources::EngineFailure sqlserver_failure(const SqlserverError& error) {
  switch (error.kind) {
    case SqlserverError::Kind::kTls:
      return sources::certificate_sentence("SQL Server: the server's TLS certificate",
                                           sources::certificate_problem(error.tls_verify_result));
    case SqlserverError::Kind::kOther:
      return "SQL Server connection failed. Check host, port, credentials and trusted TLS certificate.";
    case SqlserverError::Kind::kServer:
      break;
  }
  const std::string number = std::to_string(error.number);
  switch (error.number) {
    case 229:
      return "SQL Server permission denied (229). Check account privileges.";
    case 4060:
      return "SQL Server cannot open this database (4060). Check its name and account access.";
    case 18456:
      return "SQL Server login denied (18456). Check credentials and enable SQL authentication for this account.";
    default:
      break;
  }
  auto code = sources::numbered_code("sqlserver:", error.number, 1, 5);
  std::string generic =
      "SQL Server rejected the operation (" + number + "). Check SQL syntax and account permissions.";
  bool detailed = false;
  for (uint32_t n : kDetailedNumbers) detailed = detailed || n == error.number;
  if (!detailed) return {std::move(generic), std::move(code)};
  auto [text, scalars] = collapse_white_space(error.message);
  // Falls back to the generic sentence if the text is blank or too long. The limit counts scalars,
  // not bytes, so accented or non-Latin text gets the same room.
  if (text.empty() || scalars > 300) return {std::move(generic), std::move(code)};
  return {"SQL Server rejected the operation (" + number + "). " + text, std::move(code)};
}

std::string sqlserver_error_message(const SqlserverError& error) { return sqlserver_failure(error).sentence; }

std::string sqlserver_data_type(int wire_type) {
  // The type token of the column's metadata, as the server sent it.
  switch (wire_type) {
    case 0x1F: return "null";
    case 0x32: return "bit";
    case 0x68: return "bitn";
    // Integer tokens share one label, so the column's width cannot be told from the result.
    case 0x30: case 0x34: case 0x38: case 0x7F: case 0x26: return "bigint";
    case 0x3B: case 0x3E: case 0x6D: return "double precision";
    case 0x3C: case 0x7A: case 0x6E: return "numeric";
    case 0x6A: case 0x6C: case 0x37: case 0x3F: return "numeric";
    case 0x3A: return "datetime4";
    case 0x3D: return "datetime";
    case 0x6F: return "datetimen";
    case 0x28: return "daten";
    case 0x29: return "timen";
    case 0x2A: return "datetime2";
    case 0x2B: return "datetimeoffsetn";
    case 0x24: return "guid";
    // The short forms of the character and binary kinds were replaced by the long ones before
    // TDS 7; a server that still sends one gets the label of its successor.
    case 0xA5: case 0x25: return "bigvarbin";
    case 0xAD: case 0x2D: return "bigbinary";
    case 0xA7: case 0x27: return "bigvarchar";
    case 0xAF: case 0x2F: return "bigchar";
    case 0xE7: return "nvarchar";
    case 0xEF: return "nchar";
    case 0xF1: return "xml";
    case 0xF0: return "udt";
    case 0x23: return "text";
    case 0x22: return "image";
    case 0x63: return "ntext";
    case 0x62: return "ssvariant";
    default: return "unknown";
  }
}

// Leads back from a client type to a token that sqlserver_data_type can label. A nullable bit
// gives 0x68 and thus "bitn", one that is not nullable gives 0x32 and "bit".
int sqlserver_wire_type_of_converted(int client_type, bool nullable) {
  switch (client_type) {
    case SYBBIT: case SYBBITN: return nullable ? 0x68 : 0x32;
    case SYBDATETIME: case SYBDATETIMN: return nullable ? 0x6F : 0x3D;
    // When nullable, it shares its token with the longer datetime, so both are labelled
    // "datetimen".
    case SYBDATETIME4: return nullable ? 0x6F : 0x3A;
    case SYBINTN: return 0x26;
    case SYBFLTN: return 0x6D;
    case SYBMONEYN: return 0x6E;
    // Fixed and variable lengths merge here: a char column is labelled "bigvarchar".
    case SYBCHAR: case SYBVARCHAR: return 0xA7;
    case SYBBINARY: case SYBVARBINARY: return 0xA5;
    case SYBNVARCHAR: return 0xE7;
    // The other db-lib types carry the wire token's own number.
    default: return client_type;
  }
}

Result<std::optional<std::string>> sqlserver_cell_text(const SqlserverValue& v) {
  // A null pointer is the SQL null; a zero-length value with a pointer is an empty text for
  // character and binary types.
  if (v.data == nullptr) return std::nullopt;
  const unsigned char* d = v.data;
  const size_t n = v.length;
  auto needs = [&](size_t bytes) { return n >= bytes; };
  const SqlserverError conversion{SqlserverError::Kind::kOther, 0, {}};
  switch (v.client_type) {
    case SYBINT1: if (needs(1)) return std::to_string(d[0]); break;
    case SYBINT2: if (needs(2)) return std::to_string(read_as<int16_t>(d)); break;
    case SYBINT4: if (needs(4)) return std::to_string(read_as<int32_t>(d)); break;
    case SYBINT8: if (needs(8)) return std::to_string(read_as<int64_t>(d)); break;
    case SYBREAL: if (needs(4)) return sources::shortest_positional_text(read_as<float>(d)); break;
    case SYBFLT8: if (needs(8)) return sources::shortest_positional_text(read_as<double>(d)); break;
    case SYBBIT: case SYBBITN: if (needs(1)) return std::string(d[0] ? "true" : "false"); break;
    case SYBMONEY:
      if (needs(sizeof(DBMONEY))) {
        const auto m = read_as<DBMONEY>(d);
        // The high half carries the sign and the low half is unsigned. Going through uint32_t
        // avoids shifting a negative number: halves of -1 and 0xFFFFFFFF combine to -1 unit, or
        // -0.0001.
        return money_text(static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(m.mnyhigh)) << 32) | m.mnylow));
      }
      break;
    case SYBMONEY4: if (needs(4)) return money_text(read_as<int32_t>(d)); break;
    case SYBDECIMAL: case SYBNUMERIC:
      if (needs(sizeof(DBNUMERIC))) return numeric_text(read_as<DBNUMERIC>(d));
      break;
    case SYBDATETIME:
      if (needs(sizeof(DBDATETIME))) {
        const auto t = read_as<DBDATETIME>(d);
        // 1/300 s ticks, rounded to the millisecond as the server shows them.
        const uint64_t ms = (static_cast<uint64_t>(static_cast<uint32_t>(t.dttime)) * 10 + 1) / 3;
        return date_text(t.dtdays) + " " + time_text(ms * 1000000ULL);
      }
      break;
    case SYBDATETIME4:
      if (needs(sizeof(DBDATETIME4))) {
        const auto t = read_as<DBDATETIME4>(d);
        return date_text(t.days) + " " + time_text(static_cast<uint64_t>(t.minutes) * 60000000000ULL);
      }
      break;
    case SYBMSDATE: case SYBMSTIME: case SYBMSDATETIME2: case SYBMSDATETIMEOFFSET:
      if (needs(sizeof(DBDATETIMEALL))) {
        const auto t = read_as<DBDATETIMEALL>(d);
        constexpr uint64_t kTicksPerDay = 864000000000ULL;
        // Times are in units of 100 ns; a count of a full day or more is refused, so the hour
        // stays below 24.
        if (t.time >= kTicksPerDay) return std::unexpected(sqlserver_error_message(conversion));
        if (v.client_type == SYBMSDATE) return date_text(t.date);
        if (v.client_type == SYBMSTIME) return time_text(t.time * 100);
        if (v.client_type == SYBMSDATETIME2) return date_text(t.date) + " " + time_text(t.time * 100);
        // The wire holds UTC and the offset; the cell shows the wall clock at that offset.
        int64_t ticks = static_cast<int64_t>(t.time) + static_cast<int64_t>(t.offset) * 600000000LL;
        int64_t days = t.date;
        // Applying the offset can cross midnight, and the date must follow: 01:00 UTC at -300
        // minutes is -4 hours, which becomes 20:00 on the day before.
        while (ticks < 0) { ticks += static_cast<int64_t>(kTicksPerDay); --days; }
        while (ticks >= static_cast<int64_t>(kTicksPerDay)) { ticks -= static_cast<int64_t>(kTicksPerDay); ++days; }
        const int offset = t.offset;
        // The sign is written separately, so both parts are taken from the absolute value: -330
        // gives -05:30.
        const int magnitude = offset < 0 ? -offset : offset;
        return date_text(days) + " " + time_text(static_cast<uint64_t>(ticks) * 100) + (offset < 0 ? "-" : "+") +
               two(magnitude / 60) + ":" + two(magnitude % 60);
      }
      break;
    case kUnique:
      if (needs(16)) {
        // The first three fields are stored as integers in host order and must be written high
        // byte first: on a little-endian host, bytes 33 22 11 00 read as 00112233. The last eight
        // bytes are printed as they lie.
        const auto d1 = read_as<uint32_t>(d);
        const auto d2 = read_as<uint16_t>(d + 4);
        const auto d3 = read_as<uint16_t>(d + 6);
        const unsigned char be[8] = {static_cast<unsigned char>(d1 >> 24), static_cast<unsigned char>(d1 >> 16),
                                     static_cast<unsigned char>(d1 >> 8), static_cast<unsigned char>(d1),
                                     static_cast<unsigned char>(d2 >> 8), static_cast<unsigned char>(d2),
                                     static_cast<unsigned char>(d3 >> 8), static_cast<unsigned char>(d3)};
        const std::string h = hex_text(be, 8) + hex_text(d + 8, 8);
        return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
      }
      break;
    // A CLR type (hierarchyid, geometry, geography) arrives as its serialised bytes, binary data
    // like the others; read as text they would be mangled.
    case SYBBINARY: case SYBVARBINARY: case SYBIMAGE: case kMsUdt:
      return hex_text(d, n);
    default: {
      // Character kinds and XML arrive converted to UTF-8; anything malformed is replaced.
      std::string_view text(reinterpret_cast<const char*>(d), n);
      if (wire::is_well_formed_utf8(text)) return std::string(text);
      std::string out;
      for (size_t i = 0; i < text.size();) {
        // Each pass copies the longest valid stretch and replaces one bad byte with U+FFFD, so the
        // loop advances even where nothing is valid: a, 0xFF, b keeps both letters around one
        // replacement.
        const size_t ok = wire::valid_utf8_prefix(text.substr(i));
        out.append(text.substr(i, ok));
        i += ok;
        if (i < text.size()) {
          out += "\xEF\xBF\xBD";
          ++i;
        }
      }
      return out;
    }
  }
  // Reached by the breaks above, when a value is shorter than its type needs.
  return std::unexpected(sqlserver_error_message(conversion));
}

}  // namespace tessary::sqlserver
