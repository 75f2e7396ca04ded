#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "presentation/presentation.hpp"

namespace tessary::presentation {

namespace {

constexpr std::size_t kMaxTitleBytes = 200;
constexpr std::size_t kMaxBindingBytes = 128;

constexpr std::string_view kFormat =
    "Line x values must be ISO dates, timestamps or numbers. Use a bar chart for categories, or a "
    "table.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 55> kNumericTypes = {
    "int",        "integer",    "tinyint",    "smallint",   "mediumint",  "bigint",     "hugeint",
    "uhugeint",   "utinyint",   "usmallint",  "uinteger",   "uint",       "ubigint",    "int1",
    "int2",       "int4",       "int8",       "intn",       "int16",      "int32",      "int64",
    "int128",     "int256",     "uint8",      "uint16",     "uint32",     "uint64",     "uint128",
    "uint256",    "numeric",    "decimal",    "dec",        "number",     "numericn",   "decimaln",
    "decimal32",  "decimal64",  "decimal128", "decimal256", "money",      "smallmoney", "money4",
    "moneyn",     "real",       "float",      "double",     "float4",     "float8",     "floatn",
    "float16",    "float32",    "float64",    "bfloat16",   "binary_float", "binary_double"};

// Two ASCII digits at `at`, or nothing.
std::optional<int> two_digits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return std::nullopt;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// 0001-01-01 is day 1 of the proleptic Gregorian calendar.
int64_t day_number(int year, int month, int day) {
  const int64_t y = year - 1;
  int64_t days = 365 * y + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) days += month_length(year, m);
  return days + day;
}

}  // namespace

ChartSpec default_chart_spec() { return ChartSpec{ChartKind::kTable, "Observed result", std::nullopt, std::nullopt}; }

Result<void> validate_chart_spec(const ChartSpec& spec) {
  auto over = [](const std::optional<std::string>& name) {
    return name && (name->empty() || name->size() > kMaxBindingBytes);
  };
  if (spec.title.size() > kMaxTitleBytes || over(spec.x) || over(spec.y)) {
    return fail("Chart specification exceeds limits.");
  }
  bool bound = false;
  switch (spec.kind) {
    case ChartKind::kTable:
      bound = !spec.x && !spec.y;
      break;
    case ChartKind::kKpi:
      bound = !spec.x && spec.y;
      break;
    case ChartKind::kLine:
    case ChartKind::kBar:
      bound = spec.x && spec.y && *spec.x != *spec.y;
      break;
  }
  if (!bound) return fail("Chart bindings do not match the chart type.");
  return {};
}

Result<std::size_t> find_chart_column(const std::vector<wire::Column>& columns, std::string_view name) {
  std::optional<std::size_t> found;
  bool twice = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name != name) continue;
    if (found) twice = true;
    found = i;
  }
  if (!found || twice) return fail(fmt::format("Chart column {} is missing or ambiguous.", name));
  return *found;
}

bool is_numeric_column_type(std::string_view data_type) {
  std::string text(trim(data_type));
  for (char& c : text) c = lower(c);
  auto unwrap = [&](std::string_view prefix) {
    if (text.size() > prefix.size() && text.starts_with(prefix) && text.back() == ')') {
      text = std::string(trim(std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - 1)));
      return true;
    }
    return false;
  };
  while (text.size() > 8) {
    if (!unwrap("nullable(") && !unwrap("lowcardinality(")) break;
  }
  std::string_view rest = text;
  if (auto paren = rest.find('('); paren != std::string_view::npos) rest = rest.substr(0, paren);
  rest = trim(rest);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    for (std::string_view name : kNumericTypes) {
      if (word == name) return true;
    }
    rest = trim(rest.substr(end));
  }
  return false;
}

std::optional<double> read_chart_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Syntax first: from_chars alone would take hexadecimal-free but otherwise looser forms.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  // The decimal exponent of the first significant digit, to tell an overflow from an underflow.
  int64_t lead_exponent = 0;
  bool seen_significant = false;
  while (i < body.size() && is_digit(body[i])) {
    if (body[i] != '0' && !seen_significant) seen_significant = true;
    if (seen_significant) ++lead_exponent;
    ++i;
    ++int_digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      if (!seen_significant) {
        if (body[i] != '0') seen_significant = true;
        else --lead_exponent;
      }
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = lead_exponent + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

Result<double> parse_chart_x(std::string_view s) {
  auto format_error = [] { return fail(std::string(kFormat)); };
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (!is_digit(s[k])) return std::nullopt;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  auto year = digits(0, 4);
  if (!year) return format_error();
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  double fraction = 0;
  int64_t offset_seconds = 0;
  bool date_only = true;
  if (s.size() > 4) {
    if (s[4] != '-') return format_error();
    auto m = two_digits(s, 5);
    if (!m) return format_error();
    month = *m;
    if (s.size() > 7) {
      if (s[7] != '-') return format_error();
      auto d = two_digits(s, 8);
      if (!d) return format_error();
      day = *d;
      if (s.size() > 10) date_only = false;
    }
  }
  if (!date_only) {
    if (s[10] != ' ' && s[10] != 'T' && s[10] != 't') return format_error();
    auto h = two_digits(s, 11);
    if (!h || s.size() < 14 || s[13] != ':') return format_error();
    auto mi = two_digits(s, 14);
    if (!mi) return format_error();
    hour = *h;
    minute = *mi;
    std::size_t at = 16;
    if (at < s.size() && s[at] == ':') {
      auto sec = two_digits(s, 17);
      if (!sec) return format_error();
      second = *sec;
      at = 19;
    }
    if (at < s.size() && s[at] == '.') {
      std::size_t end = at + 1;
      while (end < s.size() && is_digit(s[end])) ++end;
      const std::size_t n = end - at - 1;
      if (n < 1 || n > 9) return format_error();
      double scale = 0.1;
      for (std::size_t k = at + 1; k < end; ++k) {
        fraction += (s[k] - '0') * scale;
        scale /= 10;
      }
      at = end;
    }
    if (hour > 23 || minute > 59 || second > 60) return fail("Invalid chart timestamp.");
    if (at + 1 < s.size() && s[at] == ' ' && (s[at + 1] == '+' || s[at + 1] == '-')) ++at;
    if (at < s.size()) {
      const char z = s[at];
      if (z == 'Z' || z == 'z') {
        ++at;
      } else if (z == '+' || z == '-') {
        auto oh = two_digits(s, at + 1);
        if (!oh) return format_error();
        int om = 0;
        int os = 0;
        at += 3;
        if (at < s.size() && s[at] == ':') {
          auto m2 = two_digits(s, at + 1);
          if (!m2) return format_error();
          om = *m2;
          at += 3;
          if (at < s.size() && s[at] == ':') {
            auto s2 = two_digits(s, at + 1);
            if (!s2) return format_error();
            os = *s2;
            at += 3;
          }
        } else if (auto m2 = two_digits(s, at)) {
          om = *m2;
          at += 2;
        }
        if (*oh > 18 || om > 59 || os > 59) return fail("Invalid chart timestamp offset.");
        offset_seconds = static_cast<int64_t>(*oh) * 3600 + om * 60 + os;
        if (z == '-') offset_seconds = -offset_seconds;
      } else {
        return format_error();
      }
    }
    if (at != s.size()) return format_error();
  } else if (s.size() != 4 && s.size() != 7 && s.size() != 10) {
    return format_error();
  }
  if (*year == 0 || month < 1 || month > 12 || day < 1 || day > month_length(*year, month)) {
    return fail("Invalid chart date.");
  }
  const double seconds = fraction + hour * 3600.0 + minute * 60.0 + second -
                         static_cast<double>(offset_seconds);
  return static_cast<double>(day_number(*year, month, day)) + seconds / 86400.0;
}

}  // namespace tessary::presentation
