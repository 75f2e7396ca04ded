// Pure conversions of the DuckDB connector: parameter texts to values, number, date and
// timestamp texts, type-name folding and the error sentence.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <limits>

#include "sources/duckdb/duckdb_source.hpp"

namespace tessary::sources {

namespace {

// Covers a scale outside -38 to 38 and more than 38 significant digits, both seen in the text
// before the value is built.
constexpr std::string_view kDecimalDigits =
    "DuckDB decimal parameters support at most 38 digits and scale 38.";
// Covers a value whose digits fit but which grows past 38 digits once a positive exponent is
// multiplied out.
constexpr std::string_view kDecimalExceeds = "DuckDB decimal parameter exceeds 38 digits.";

// Decimal text of an unsigned 128-bit number, for which std::to_string has no overload. Callers
// with a signed value pass its magnitude and add the sign themselves.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  // The largest value has 39 digits, so 48 bytes are always enough. The digits come out lowest
  // first and are copied back in reverse.
  char buf[48];
  int n = 0;
  while (v > 0) {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out;
  out.reserve(static_cast<size_t>(n));
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

// 2^127 - 1, made by shifting an all-ones word right by one; the minimum lies one further from
// zero.
constexpr __int128 kI128Max = static_cast<__int128>((~static_cast<unsigned __int128>(0)) >> 1);
constexpr __int128 kI128Min = -kI128Max - 1;

// Signed 128-bit from "[+-]digits"; nothing on any other text or overflow.
std::optional<__int128> parse_i128(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // A lone sign is no number, and neither is the empty text.
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  // The magnitude is gathered unsigned, and a negative number may reach 2^127, one more than a
  // positive one.
  const unsigned __int128 limit =
      negative ? static_cast<unsigned __int128>(kI128Max) + 1 : static_cast<unsigned __int128>(kI128Max);
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, so v * 10 + d can never pass the limit or wrap.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude 2^127 has no positive signed form to negate, so the minimum is returned
  // directly.
  if (negative) return v == static_cast<unsigned __int128>(kI128Max) + 1 ? kI128Min : -static_cast<__int128>(v);
  return static_cast<__int128>(v);
}

// Number of decimal digits in the magnitude, the sign left out; zero counts as one digit.
size_t decimal_digit_count(__int128 v) {
  // Adding 1 before negating keeps the minimum in range, since -kI128Min would overflow; the 1 is
  // given back in unsigned arithmetic.
  unsigned __int128 a = v < 0 ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  return u128_text(a).size();
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves the origin from 1970-01-01 to 0000-03-01. With years starting in March the leap day is
  // the last day of its year, so month lengths need no leap-year case.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so the shift for negative
  // days makes it round down and keeps doe within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Year of the era, 0 to 399, with the leap days taken out first. For day 0, doe is 135080 and
  // yoe 369, so y starts as 1969.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. For day 0, doy is 306 and mp 10, which gives d = 1 and m = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they move on by one: day 0 goes
  // from 1969 to 1970.
  y += m <= 2;
}

// `value` in at least `width` decimal digits, zeros in front, appended to `out`.
void append_padded(std::string& out, uint64_t value, int width) {
  // A 64-bit value has at most 20 digits, so `width` must stay within these 24 bytes. A value
  // longer than `width` is written whole.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (end - p < width) *--p = '0';
  out.append(p, end);
}

// DuckDB's own year text: four digits at least, as many as the year needs past 9999 (it reads
// 294247-01-10 back, never +294247-01-10); a year before 1 is written with its sign, which
// DuckDB reads back as the same day.
std::string year_text(int64_t y) {
  std::string out;
  // The sign is written apart so that the padding counts digits only: -44 becomes -0044.
  if (y < 0) out.push_back('-');
  append_padded(out, static_cast<uint64_t>(y < 0 ? -y : y), 4);
  return out;
}

// The calendar covers every day a stored timestamp of any unit can name (a 64-bit count of
// seconds reaches some 1.1e14 days either side of 1970), so every stored value has a date.
std::string date_of_day(int64_t day) {
  int64_t y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  std::string out = year_text(y);
  out.push_back('-');
  append_padded(out, m, 2);
  out.push_back('-');
  append_padded(out, d, 2);
  return out;
}

// The fraction of a second with its dot, in the shortest of 3, 6 or 9 digits that loses nothing,
// and no text at all for a whole second. 5000000 gives .005, 1500000 gives .001500 and 1500 gives
// .000001500. Expects 0 to 999999999.
std::string fraction_text(int64_t nanos) {
  if (nanos == 0) return "";
  std::string out = ".";
  if (nanos % 1000000 == 0) append_padded(out, static_cast<uint64_t>(nanos / 1000000), 3);
  else if (nanos % 1000 == 0) append_padded(out, static_cast<uint64_t>(nanos / 1000), 6);
  else append_padded(out, static_cast<uint64_t>(nanos), 9);
  return out;
}

// Splits nanoseconds since 1970 into date, time of day and fraction, and joins them with the given
// separator and zone suffix. The suffix is only appended; it does not shift the time.
std::string timestamp_parts(__int128 nanos, char separator, std::string_view zone) {
  __int128 secs = nanos / 1000000000;
  __int128 rem = nanos % 1000000000;
  // Division truncates toward zero, so a moment before 1970 leaves negative remainders. Borrowing
  // one second here, and one day below, rounds down instead: -1 becomes 1969-12-31
  // 23:59:59.999999999.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  __int128 days = secs / 86400;
  __int128 sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  std::string out = date_of_day(static_cast<int64_t>(days));
  const auto s = static_cast<uint64_t>(sod);
  out.push_back(separator);
  append_padded(out, s / 3600, 2);
  out.push_back(':');
  append_padded(out, s / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, s % 60, 2);
  out += fraction_text(static_cast<int64_t>(rem));
  out += zone;
  return out;
}

}  // namespace

// One value per text, in the same order, so positions still match the statement's parameters. A
// missing text keeps the default-constructed value, while an empty string becomes an empty
// VARCHAR.
std::vector<DuckDbValue> duckdb_text_parameters(const std::vector<std::optional<std::string>>& texts) {
  std::vector<DuckDbValue> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    DuckDbValue v;
    if (t) {
      v.kind = DuckDbValue::Kind::kVarchar;
      v.text = *t;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Accepts an optional sign and digits over the whole signed 128-bit range. Text that is no integer
// fails with the same sentence as one that is too large.
Result<DuckDbValue> duckdb_integer_parameter(std::string_view text) {
  auto v = parse_i128(text);
  if (!v) return fail("DuckDB integer parameter exceeds its range.");
  DuckDbValue out;
  out.kind = DuckDbValue::Kind::kHugeint;
  out.integer = *v;
  return out;
}

// Reads plain or exponent notation into a double; the whole text must be a number.
Result<DuckDbValue> duckdb_float_parameter(std::string_view text) {
  const std::string copy(text);
  // strtod alone would also take leading spaces, hexadecimal, inf and nan; the character list
  // keeps them out.
  if (copy.empty() || copy.find_first_not_of("+-0123456789.eE") != std::string::npos) {
    return fail("Invalid DuckDB float parameter.");
  }
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it cannot use, so 1e or 1.5-2 ends early and is refused
  // here.
  if (end != copy.c_str() + copy.size()) return fail("Invalid DuckDB float parameter.");
  // An underflow reads as zero or a subnormal; only an overflow leaves the finite range.
  if (!std::isfinite(d)) return fail("DuckDB float parameter exceeds its finite range.");
  DuckDbValue out;
  out.kind = DuckDbValue::Kind::kDouble;
  out.number = d;
  return out;
}

// Turns decimal text into an unscaled integer and a scale of 0 to 38, without passing through a
// double, so no digit is rounded. 12.3400 becomes 1234 with scale 2, and 1.5e3 becomes 1500 with
// scale 0.
Result<DuckDbValue> parse_duckdb_decimal_parameter(std::string_view text) {
  std::string_view mantissa = text;
  int64_t exponent = 0;
  if (auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view ex = text.substr(e + 1);
    int32_t parsed = 0;
    std::string_view digits = ex;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      // An exponent that cannot be read or does not fit becomes a huge one, so the scale check
      // below refuses any nonzero mantissa.
      exponent = std::numeric_limits<int32_t>::max();
    } else {
      exponent = negative ? -static_cast<int64_t>(parsed) : parsed;
      if (exponent < std::numeric_limits<int32_t>::min()) exponent = std::numeric_limits<int32_t>::max();
    }
  }
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  while (!mantissa.empty() && (mantissa[0] == '+' || mantissa[0] == '-')) mantissa.remove_prefix(1);
  std::string digits;
  int64_t scale = 0;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    scale = static_cast<int64_t>(mantissa.size() - dot - 1);
    digits = std::string(mantissa.substr(0, dot)) + std::string(mantissa.substr(dot + 1));
  } else {
    digits = std::string(mantissa);
  }
  // The exponent moves the decimal point: 1.5e3 has one fraction digit, so its scale is 1 - 3 =
  // -2. A negative scale stands for zeros still to be multiplied in.
  scale -= exponent;
  // Drops trailing zeros of the fraction only. The loop stops at scale 0, so the zeros of 100
  // stay.
  while (scale >= 1 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  // Leading zeros must not count toward the 38 digits: 0.05 arrives as 005 with scale 2 and leaves
  // as 5.
  size_t lead = 0;
  while (lead < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  DuckDbValue out;
  out.kind = DuckDbValue::Kind::kDecimal;
  // Zero returns ahead of the range check, so 0e50 is accepted.
  if (digits.empty()) return out;  // DECIMAL(38, 0) zero
  if (scale > 38 || scale < -38 || digits.size() > 38) return fail(std::string(kDecimalDigits));
  auto value = parse_i128(digits);
  // A second dot already fails in parse_i128, but that function accepts a leading sign, which can
  // surface once zeros are stripped, as in 0-5. The digit check refuses it.
  if (!value || digits.find_first_not_of("0123456789") != std::string::npos) {
    return fail("Invalid DuckDB decimal parameter.");
  }
  __int128 v = negative ? -*value : *value;
  if (scale < 0) {
    for (int64_t i = 0; i < -scale; ++i) {
      // Checked before multiplying, as signed overflow is undefined. 2e38 stops here, at 2 *
      // 10^37.
      if (v > kI128Max / 10 || v < kI128Min / 10) return fail(std::string(kDecimalExceeds));
      v *= 10;
    }
    scale = 0;
  }
  // A signed 128-bit integer can hold some 39-digit values that DECIMAL(38) cannot: 1e38 passes
  // the loop and is refused here.
  if (decimal_digit_count(v) > 38) return fail(std::string(kDecimalExceeds));
  out.integer = v;
  out.scale = static_cast<uint8_t>(scale);
  return out;
}

namespace {

// DuckDB's own name of each kind, as it opens a message and as the sentence repeats it.
struct NamedErrorKind {
  DuckDbErrorKind kind;
  std::string_view name;
};
// Read in both directions, from message prefix to kind and from kind to name. A kind without a row
// here is reported as kOther and has an empty name.
constexpr NamedErrorKind kNamedErrorKinds[] = {
    {DuckDbErrorKind::kParser, "Parser Error"},
    {DuckDbErrorKind::kBinder, "Binder Error"},
    {DuckDbErrorKind::kCatalog, "Catalog Error"},
    {DuckDbErrorKind::kIo, "IO Error"},
};

// Empty for a kind that has no row in the table.
std::string_view error_kind_name(DuckDbErrorKind kind) {
  for (const auto& named : kNamedErrorKinds) {
    if (named.kind == kind) return named.name;
  }
  return {};
}

}  // namespace

// Goes by the opening words alone and is case-sensitive; the same words later in the message do
// not count.
DuckDbErrorKind duckdb_error_kind_named(std::string_view message) {
  for (const auto& named : kNamedErrorKinds) {
    if (message.starts_with(named.name)) return named.kind;
  }
  return DuckDbErrorKind::kOther;
}

// For callers that hold only the message: the kind is read from its prefix.
EngineFailure duckdb_error_message(std::string_view message) {
  return duckdb_error_message(duckdb_error_kind_named(message), message);
}

// Parser, binder and catalogue errors repeat DuckDB's detail on one line and carry a code for the
// kind. Every other kind, I/O included, gives the fixed sentence and drops the message text.
EngineFailure duckdb_error_message(DuckDbErrorKind error_kind, std::string_view message) {
  if (error_kind == DuckDbErrorKind::kParser || error_kind == DuckDbErrorKind::kBinder ||
      error_kind == DuckDbErrorKind::kCatalog) {
    const std::string_view kind = error_kind_name(error_kind);
    // The detail is what follows DuckDB's naming of the kind.
    std::string_view rest = message.starts_with(kind) ? message.substr(kind.size()) : message;
    while (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
    // Line breaks become single spaces. Final dots and exclamation marks then go, so that the
    // sentence ends in one mark.
    std::string joined;
    for (size_t start = 0;;) {
      size_t nl = rest.find('\n', start);
      if (!joined.empty() || start > 0) joined.push_back(' ');
      joined.append(rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    while (!joined.empty() && (joined.back() == '.' || joined.back() == '!')) joined.pop_back();
    std::string head = "DuckDB rejected the query (" + std::string(kind) + "). ";
    std::string code = error_kind == DuckDbErrorKind::kParser   ? "duckdb:parser"
                       : error_kind == DuckDbErrorKind::kBinder ? "duckdb:binder"
                                                                : "duckdb:catalog";
    // Counted in characters, not bytes.
    size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
    // once.
    for (unsigned char c : joined) chars += (c & 0xC0) != 0x80;
    // A detail that is empty or over 300 characters is replaced by general advice, not cut short.
    if (joined.empty() || chars > 300) {
      return {head + "Check SQL, parameter types, constraints and file access.", std::move(code)};
    }
    if (joined.back() != '?') joined.push_back('.');
    return {head + joined, std::move(code)};
  }
  return std::string(kDuckDbOperationRejected);
}

// Gives a failed open its own sentence when the file's storage version is too new. An older file,
// and any other failure, goes through duckdb_error_message.
std::string duckdb_open_error_message(std::string_view message) {
  // DuckDB refuses a file of a storage version it cannot read as an I/O error that names the
  // file's version and the range it reads, and says when the file is the newer one.
  if (duckdb_error_kind_named(message) == DuckDbErrorKind::kIo) {
    // Finds `head` at or after `from` and reads the number right behind it, returning that number
    // and the offset just past it. Nothing when the head is absent, no digit follows or the number
    // overflows 64 bits.
    auto number_after = [&](std::string_view head, std::size_t from) -> std::optional<std::pair<std::uint64_t, std::size_t>> {
      const auto at = message.find(head, from);
      if (at == std::string_view::npos) return std::nullopt;
      const char* begin = message.data() + at + head.size();
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(begin, message.data() + message.size(), n);
      if (ec != std::errc() || end == begin) return std::nullopt;
      return std::make_pair(n, static_cast<std::size_t>(end - message.data()));
    };
    // Each search starts where the last number ended, so the short " and " can only match behind
    // the lower bound.
    auto file = number_after("Trying to read a database file with version number ", 0);
    auto low = file ? number_after(", but we can only read versions between ", file->second) : std::nullopt;
    auto high = low ? number_after(" and ", low->second) : std::nullopt;
    if (file && high && file->first > high->first) {
      return "The DuckDB file has storage version " + std::to_string(file->first) +
             ", newer than this build reads (up to " + std::to_string(high->first) + ").";
    }
    // Used only when the version numbers could not be read from the message.
    if (!(file && high) && message.find("created with a newer version of DuckDB") != std::string_view::npos) {
      return "The DuckDB file has a storage version newer than this build reads.";
    }
  }
  return duckdb_error_message(message);
}

// The shortest digits that read back as the same value, always without an exponent. With
// `single_precision` the value is narrowed first, so a stored float 0.1 shows as 0.1 and not with
// the extra digits of its double.
std::string duckdb_float_text(double value, bool single_precision) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  std::to_chars_result r = single_precision
                               ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value))
                               : std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  // Expand the exponent form into plain digits.
  int exp = std::atoi(s.c_str() + e + 1);
  std::string mant = s.substr(0, e);
  bool negative = !mant.empty() && mant[0] == '-';
  if (negative) mant.erase(0, 1);
  std::string digits;
  int point = 0;  // digits before the decimal point in `mant`
  auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // Where the point falls within `digits` once the exponent is applied. For 1.5e-07 it is 1 - 7 =
  // -6, giving six zeros after the dot and 0.00000015; for 1e+20 it is 21, giving a 1 and twenty
  // zeros.
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

// Places the point in the digits of the unscaled value, keeping trailing zeros: 1234 with scale 2
// gives 12.34, and 1200 gives 12.00.
std::string duckdb_decimal_text(__int128 value, uint8_t scale) {
  const bool negative = value < 0;
  unsigned __int128 a = negative ? static_cast<unsigned __int128>(-(value + 1)) + 1
                                 : static_cast<unsigned __int128>(value);
  std::string digits = u128_text(a);
  if (scale > 0) {
    // With no digit left for the whole part, a zero and padding are put in front: 5 with scale 2
    // becomes 0.05, and 12 becomes 0.12.
    if (digits.size() > scale) {
      digits.insert(digits.size() - scale, ".");
    } else {
      digits = "0." + std::string(scale - digits.size(), '0') + digits;
    }
  }
  return negative ? "-" + digits : digits;
}

// The two infinities are the largest 64-bit value and its negation; the 64-bit minimum is neither.
// Ask with the value as stored, before any scaling to nanoseconds, because the timestamp texts
// below do not look for them.
std::optional<std::string_view> duckdb_infinite_timestamp_text(int64_t stored) {
  if (stored == std::numeric_limits<int64_t>::max()) return "infinity";
  if (stored == -std::numeric_limits<int64_t>::max()) return "-infinity";
  return std::nullopt;
}

// A space stands between date and time. The nanoseconds are taken as UTC, so the zone is a fixed
// suffix.
std::string duckdb_timestamp_text(__int128 nanos, bool with_zone) {
  return timestamp_parts(nanos, ' ', with_zone ? "+00:00" : "");
}

// The same moment with a T between date and time, and the UTC suffix in every case.
std::string duckdb_browse_timestamp_text(__int128 nanos) { return timestamp_parts(nanos, 'T', "+00:00"); }

// Handles its infinities itself, unlike the timestamp texts: the largest 32-bit value and its
// negation, tested before the calendar is applied.
std::string duckdb_date_text(int32_t days) {
  if (days == std::numeric_limits<int32_t>::max()) return "infinity";
  if (days == -std::numeric_limits<int32_t>::max()) return "-infinity";
  return date_of_day(days);
}

// Writes a stored BIT value as 0 and 1, highest bit first. A first byte of 3 followed by 11110101
// skips three bits and gives 10101. Without a data byte the text is empty.
std::string duckdb_bit_text(std::string_view stored) {
  if (stored.size() < 2) return "";
  // The first byte counts the padding bits that open the first data byte.
  const unsigned padding = static_cast<unsigned char>(stored[0]) & 7u;
  std::string out;
  out.reserve((stored.size() - 1) * 8);
  for (size_t i = 1; i < stored.size(); ++i) {
    const auto byte = static_cast<unsigned char>(stored[i]);
    for (int bit = 7; bit >= 0; --bit) {
      // Padding sits only in the first data byte, at its high end; later bytes are written in
      // full.
      if (i == 1 && static_cast<unsigned>(7 - bit) < padding) continue;
      out.push_back(((byte >> bit) & 1u) ? '1' : '0');
    }
  }
  return out;
}

}  // namespace tessary::sources
