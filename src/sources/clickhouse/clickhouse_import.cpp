#include "sources/clickhouse/clickhouse_import.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "sources/clickhouse/clickhouse_table_metadata.hpp"
#include "sources/text_helpers.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::clickhouse {

namespace {

using namespace std::chrono_literals;
using sources::ImportOutcome;
using sources::ImportTargetDescription;

constexpr auto kBudget = 300s;
constexpr auto kSupervision = 100ms;

constexpr std::string_view kReadOnly = "Connection is read-only.";
constexpr std::string_view kNotATable = "Choose an ordinary ClickHouse table.";
constexpr std::string_view kColumnsUnavailable = "Import columns unavailable.";
constexpr std::string_view kChanged = "Target schema changed; select the file again.";
constexpr std::string_view kCancelledOrChanged = "Import cancelled or connection changed.";
constexpr std::string_view kTimedOut = "Import timed out.";
constexpr std::string_view kAcknowledged =
    " row inserts were acknowledged and remain applied. The next insert may also have applied. ClickHouse "
    "imports are not transactional; verify the table before retrying. No rows were automatically retried.";

// The type a present value is cast to: the column's type without LowCardinality and Nullable.
// A nullable column takes NULL from the NULL token only, never from a text its type cannot hold
// (the accurate cast to Nullable(T) gives NULL where the cast to T refuses), and the server may
// refuse to build a low-cardinality value of some types inside an expression.
std::string_view value_type(std::string_view type) {
  for (std::string_view head : {std::string_view("LowCardinality("), std::string_view("Nullable(")}) {
    if (type.starts_with(head) && type.ends_with(')')) type = type.substr(head.size(), type.size() - head.size() - 1);
  }
  return type;
}

std::string map_expression(std::string_view text, std::string_view map_type, int depth);

// A present value as an expression: the accurate cast refuses a text that its type cannot hold
// (it is never wrapped, rounded into range or made NULL), then the plain cast gives the column's
// own type. ClickHouse casts no text to a Map, so a map is built from its keys and values.
std::string value_expression(std::string_view value, std::string_view type, int depth = 0) {
  const std::string_view base = value_type(type);
  std::string e = base.starts_with("Map(")
                      ? map_expression(value, base, depth)
                      : "accurateCast(" + sources::escape_clickhouse_string(value) + ", " +
                            sources::escape_clickhouse_string(base) + ")";
  if (base.size() == type.size()) return e;
  return "CAST(" + e + ", " + sources::escape_clickhouse_string(type) + ")";
}

// The one statement of a record: its values as accurately cast expressions, the NULL token as
// NULL.
std::string insert_statement(const std::string& head, const sources::ImportRow& row,
                             std::span<const sources::ImportMapping> mappings) {
  std::string sql = head;
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if (i) sql += ", ";
    sql += row.values[i] ? value_expression(*row.values[i], mappings[i].column.data_type) : "NULL";
  }
  return sql;
}

// ---- Texts the accurate cast still takes inexactly ----------------------------------------------
// ClickHouse's accurate cast from text refuses what does not parse and integers out of range, but
// rolls impossible dates and times over (2024-02-30 becomes 2024-03-01), clamps dates to the
// type's range and cuts extra fraction digits of decimals and times. Those texts are refused here,
// before anything is sent. A text in any other form is left to the server.

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number_of(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// The leading run of up to `most` digits of `s` (at least `least`), taken off `s`.
std::optional<std::string_view> take_digits(std::string_view& s, std::size_t least, std::size_t most) {
  std::size_t n = 0;
  while (n < s.size() && n < most && s[n] >= '0' && s[n] <= '9') ++n;
  if (n < least) return std::nullopt;
  const std::string_view out = s.substr(0, n);
  s.remove_prefix(n);
  return out;
}

// The scale of a decimal type: Decimal(P, S), Decimal(P), Decimal32(S) ... Decimal256(S).
std::optional<int> decimal_scale(std::string_view type) {
  if (!type.starts_with("Decimal") || !type.ends_with(')')) return std::nullopt;
  std::string_view rest = type.substr(7);
  const bool sized = !rest.starts_with('(');
  for (std::string_view bits : {"32", "64", "128", "256"}) {
    if (sized && rest.starts_with(bits)) rest.remove_prefix(bits.size());
  }
  if (!rest.starts_with('(')) return std::nullopt;
  std::string_view args = rest.substr(1, rest.size() - 2);
  if (sized) return all_digits(args) && args.size() <= 3 ? std::optional<int>(number_of(args)) : std::nullopt;
  const std::size_t comma = args.find(',');
  if (comma == std::string_view::npos) return 0;
  std::string_view scale = args.substr(comma + 1);
  while (scale.starts_with(' ')) scale.remove_prefix(1);
  return all_digits(scale) && scale.size() <= 3 ? std::optional<int>(number_of(scale)) : std::nullopt;
}

// Whether a decimal text ([+-]digits[.digits][e[+-]digits]) needs more fraction digits than
// `scale`; nullopt for a text in another form.
// A decimal number text: [+-]digits[.digits][e[+-]digits], with digits on at least one side of the
// point; an exponent of more than six digits is marked and counts as 999999.
struct NumberText {
  std::string_view whole, fraction;
  long exponent = 0;
  bool huge_exponent = false;
};

std::optional<NumberText> number_text(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  NumberText n;
  const std::size_t point = mantissa.find('.');
  n.whole = mantissa.substr(0, point);
  n.fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  if ((n.whole.empty() && n.fraction.empty()) || (!n.whole.empty() && !all_digits(n.whole)) ||
      (!n.fraction.empty() && !all_digits(n.fraction))) {
    return std::nullopt;
  }
  if (e != std::string_view::npos) {
    std::string_view x = text.substr(e + 1);
    const bool negative = x.starts_with('-');
    if (x.starts_with('+') || x.starts_with('-')) x.remove_prefix(1);
    if (!all_digits(x)) return std::nullopt;
    n.huge_exponent = x.size() > 6;
    n.exponent = n.huge_exponent ? 999999 : number_of(x);
    if (negative) n.exponent = -n.exponent;
  }
  return n;
}

std::optional<bool> decimal_needs_more_scale(std::string_view text, int scale) {
  const auto n = number_text(text);
  if (!n || n->huge_exponent) return std::nullopt;
  std::string digits = std::string(n->whole) + std::string(n->fraction);
  long power = n->exponent - static_cast<long>(n->fraction.size());
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++power;
  }
  if (digits.find_first_not_of('0') == std::string::npos) return false;
  return -power > scale;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

enum class DateKind : std::uint8_t { kDate, kDate32, kDateTime, kDateTime64 };

// The kind of a date or time type and, for DateTime64, its precision.
std::optional<std::pair<DateKind, int>> date_kind(std::string_view type) {
  if (type == "Date") return std::pair{DateKind::kDate, 0};
  if (type == "Date32") return std::pair{DateKind::kDate32, 0};
  if (type == "DateTime" || type.starts_with("DateTime(")) return std::pair{DateKind::kDateTime, 0};
  if (type.starts_with("DateTime64(")) {
    std::string_view args = type.substr(11);
    auto precision = take_digits(args, 1, 2);
    if (!precision) return std::nullopt;
    return std::pair{DateKind::kDateTime64, number_of(*precision)};
  }
  return std::nullopt;
}

// Whether a text of the form YYYY-M-D[( |T)h:mm:ss[.fraction]] names a date and time that the
// type holds exactly; nullopt for a text in another form (left to the server).
std::optional<bool> date_held_exactly(std::string_view text, DateKind kind, int precision) {
  std::string_view s = text;
  auto year = take_digits(s, 4, 4);
  if (!year || !s.starts_with('-')) return std::nullopt;
  s.remove_prefix(1);
  auto month = take_digits(s, 1, 2);
  if (!month || !s.starts_with('-')) return std::nullopt;
  s.remove_prefix(1);
  auto day = take_digits(s, 1, 2);
  if (!day) return std::nullopt;
  const int y = number_of(*year), m = number_of(*month), d = number_of(*day);
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  bool midnight = true;
  if (!s.empty()) {
    if (s[0] != ' ' && s[0] != 'T') return std::nullopt;
    s.remove_prefix(1);
    auto hour = take_digits(s, 1, 2);
    if (!hour || !s.starts_with(':')) return std::nullopt;
    s.remove_prefix(1);
    auto minute = take_digits(s, 2, 2);
    if (!minute || !s.starts_with(':')) return std::nullopt;
    s.remove_prefix(1);
    auto second = take_digits(s, 2, 2);
    if (!second) return std::nullopt;
    const int h = number_of(*hour), mi = number_of(*minute), se = number_of(*second);
    if (h > 23 || mi > 59 || se > 59) return false;
    midnight = h == 0 && mi == 0 && se == 0;
    if (s.starts_with('.')) {
      s.remove_prefix(1);
      auto fraction = take_digits(s, 1, std::string_view::npos);
      if (!fraction) return std::nullopt;
      const std::size_t kept = kind == DateKind::kDateTime64 ? static_cast<std::size_t>(precision) : 0;
      if (fraction->size() > kept && fraction->substr(kept).find_first_not_of('0') != std::string_view::npos) {
        return false;
      }
      midnight = midnight && fraction->find_first_not_of('0') == std::string_view::npos;
    }
  }
  const int ymd = y * 10000 + m * 100 + d;
  switch (kind) {
    case DateKind::kDate:
      return midnight && ymd >= 19700101 && ymd <= 21490606;
    case DateKind::kDate32:
      return midnight && ymd >= 19000101 && ymd <= 22991231;
    case DateKind::kDateTime:
      // The range ends at 2106-02-07 06:28:15 UTC; the days next to either end depend on the
      // column's time zone and are left to the server.
      return ymd >= 19700101 && ymd <= 21060207;
    case DateKind::kDateTime64:
      return true;
  }
  return true;
}

// Whether a decimal number text (number_text) lies beyond the finite range of the float type,
// where the server's parser gives an infinity, or is a nonzero number it parses as 0; nullopt for a text in another form (nan, inf and
// the like, left to the server).
std::optional<bool> float_out_of_range(std::string_view text, bool single) {
  const auto n = number_text(text);
  if (!n) return std::nullopt;
  // The decimal magnitude of the first significant digit.
  const std::string digits = std::string(n->whole) + std::string(n->fraction);
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return false;
  const long magnitude = static_cast<long>(n->whole.size()) - static_cast<long>(first) - 1 + n->exponent;
  if (magnitude < 0) {
    // Below one: never an overflow, but a nonzero number below the smallest subnormal parses as 0.
    const std::string number(text.substr(text.starts_with('+') ? 1 : 0));
    return single ? std::strtof(number.c_str(), nullptr) == 0 : std::strtod(number.c_str(), nullptr) == 0;
  }
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* end = text.data() + text.size();
  std::from_chars_result r;
  if (single) {
    float v = 0;
    r = std::from_chars(begin, end, v);
  } else {
    double v = 0;
    r = std::from_chars(begin, end, v);
  }
  return r.ec == std::errc::result_out_of_range;
}

// Whether an integer text ([+-]digits) lies outside the range of a signed or unsigned integer of
// `bits`; nullopt for a text in another form.
std::optional<bool> integer_out_of_range(std::string_view text, bool is_signed, int bits) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text == "0") return false;
  if (negative && !is_signed) return true;
  // The largest magnitude of each width: signed positive, signed negative (one beyond), unsigned.
  struct Bound {
    int bits;
    std::string_view high, low, unsigned_high;
  };
  static constexpr Bound kBounds[] = {
      {8, "127", "128", "255"},
      {16, "32767", "32768", "65535"},
      {32, "2147483647", "2147483648", "4294967295"},
      {64, "9223372036854775807", "9223372036854775808", "18446744073709551615"},
      {128, "170141183460469231731687303715884105727", "170141183460469231731687303715884105728",
       "340282366920938463463374607431768211455"},
      {256, "57896044618658097711785492504343953926634992332820282019728792003956564819967",
       "57896044618658097711785492504343953926634992332820282019728792003956564819968",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
  };
  for (const Bound& b : kBounds) {
    if (b.bits != bits) continue;
    const std::string_view most = !is_signed ? b.unsigned_high : negative ? b.low : b.high;
    return text.size() != most.size() ? text.size() > most.size() : text > most;
  }
  return std::nullopt;
}

// Int8 ... Int256 and UInt8 ... UInt256: whether the type is signed and its width.
std::optional<std::pair<bool, int>> integer_kind(std::string_view type) {
  const bool is_signed = !type.starts_with('U');
  if (!is_signed) type.remove_prefix(1);
  if (!type.starts_with("Int")) return std::nullopt;
  type.remove_prefix(3);
  for (int bits : {8, 16, 32, 64, 128, 256}) {
    if (type == std::to_string(bits)) return std::pair{is_signed, bits};
  }
  return std::nullopt;
}

// Whether one value of a type that is not a composite is one the server would take inexactly:
// an integer out of range (inside a composite the server's text parser wraps it; a plain value
// is refused by the accurate cast), a number beyond a float's range (it would become an
// infinity) or a nonzero one below it (it would become 0), a decimal with digits beyond its scale, a date or time the server rolls over or
// clamps. A text in any other form is left to the server.
bool scalar_held_exactly(std::string_view type, std::string_view text, bool nested) {
  const std::string_view base = value_type(type);
  if (auto integer = integer_kind(base)) return !nested || !integer_out_of_range(text, integer->first, integer->second).value_or(false);
  if (base == "Float32" || base == "Float64") return !float_out_of_range(text, base == "Float32").value_or(false);
  if (auto scale = decimal_scale(base)) return !decimal_needs_more_scale(text, *scale).value_or(false);
  if (auto date = date_kind(base)) return date_held_exactly(text, date->first, date->second).value_or(true);
  return true;
}

// ---- Composite values --------------------------------------------------------------------------
// An Array, Map, Tuple or Nested value arrives as the text the server parses into it
// ("[1,300]", "{'a':1}", "(1,'x')"); each element is parsed with its own type's text parser, which
// takes an integer out of range modulo its width and a number beyond a float's range as an
// infinity. The text is walked here along the type, and each element is held to the rules of a
// plain value. A text that cannot be walked is left to the server.

// A type and its arguments, as the server writes it: Name or Name(arg, ...).
struct TypeNode {
  std::string_view text;
  std::string_view name;
  std::vector<std::string_view> args;
};

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The arguments of a type, split at the commas outside parentheses and quotes.
std::optional<TypeNode> type_node(std::string_view type) {
  type = trim_blank(type);
  TypeNode node{type, type, {}};
  const std::size_t open = type.find('(');
  if (open == std::string_view::npos) return node;
  if (!type.ends_with(')')) return std::nullopt;
  node.name = type.substr(0, open);
  const std::string_view inner = type.substr(open + 1, type.size() - open - 2);
  int depth = 0;
  char quote = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '`' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && depth == 0) {
      node.args.push_back(trim_blank(inner.substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  if (depth != 0 || quote) return std::nullopt;
  node.args.push_back(trim_blank(inner.substr(begin)));
  return node;
}

// A named element of a Tuple or Nested ("a Int8", "`a b` String") without its name.
std::string_view element_type(std::string_view arg) {
  std::size_t i = 0;
  if (arg.starts_with('`')) {
    for (i = 1; i < arg.size() && arg[i] != '`'; ++i) {
      if (arg[i] == '\\') ++i;
    }
    ++i;
  } else {
    while (i < arg.size() && (std::isalnum(static_cast<unsigned char>(arg[i])) || arg[i] == '_')) ++i;
  }
  if (i < arg.size() && arg[i] == ' ') return trim_blank(arg.substr(i));
  return arg;
}

enum class Walk : std::uint8_t { kHeld, kRefused, kUnknown };

class CompositeWalk {
 public:
  explicit CompositeWalk(std::string_view text) : t_(text) {}

  // The whole text as one value of `type`.
  Walk whole(std::string_view type) {
    const Walk w = value(type, 0);
    skip_blank();
    return w == Walk::kHeld && i_ != t_.size() ? Walk::kUnknown : w;
  }

 private:
  static constexpr int kMaxDepth = 64;

  void skip_blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    skip_blank();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // Elements between `open` and `close`, each read by `element`, separated by commas.
  template <class Element>
  Walk sequence(char open, char close, Element element) {
    if (!take(open)) return Walk::kUnknown;
    if (take(close)) return Walk::kHeld;
    Walk out = Walk::kHeld;
    for (std::size_t n = 0;; ++n) {
      const Walk w = element(n);
      if (w == Walk::kUnknown) return w;
      if (w == Walk::kRefused) out = w;
      if (take(',')) continue;
      if (take(close)) return out;
      return Walk::kUnknown;
    }
  }

  Walk value(std::string_view type, int depth) {
    if (depth > kMaxDepth) return Walk::kUnknown;
    auto node = type_node(type);
    if (!node) return Walk::kUnknown;
    const std::string_view name = node->name;
    const auto& args = node->args;
    if ((name == "Nullable" || name == "LowCardinality") && args.size() == 1) {
      skip_blank();
      if (name == "Nullable" && null_word()) return Walk::kHeld;
      return value(args[0], depth + 1);
    }
    if (name == "Array" && args.size() == 1) {
      return sequence('[', ']', [&](std::size_t) { return value(args[0], depth + 1); });
    }
    if (name == "Tuple" && !args.empty()) {
      return sequence('(', ')', [&](std::size_t n) {
        return n < args.size() ? value(element_type(args[n]), depth + 1) : Walk::kUnknown;
      });
    }
    if (name == "Nested" && !args.empty()) {
      return sequence('[', ']', [&](std::size_t) {
        return sequence('(', ')', [&](std::size_t n) {
          return n < args.size() ? value(element_type(args[n]), depth + 1) : Walk::kUnknown;
        });
      });
    }
    if (name == "Map" && args.size() == 2) {
      return sequence('{', '}', [&](std::size_t) {
        const Walk key = value(args[0], depth + 1);
        if (key == Walk::kUnknown || !take(':')) return Walk::kUnknown;
        const Walk v = value(args[1], depth + 1);
        return key == Walk::kRefused && v == Walk::kHeld ? key : v;
      });
    }
    if (name == "Array" || name == "Tuple" || name == "Nested" || name == "Map" || name == "Nullable" ||
        name == "LowCardinality") {
      return Walk::kUnknown;
    }
    auto scalar = scalar_text();
    if (!scalar) return Walk::kUnknown;
    return scalar_held_exactly(node->text, *scalar, true) ? Walk::kHeld : Walk::kRefused;
  }

  bool null_word() {
    if (t_.size() - i_ < 4) return false;
    std::string word(t_.substr(i_, 4));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word != "NULL") return false;
    const std::size_t after = i_ + 4;
    if (after < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[after])) || t_[after] == '_')) return false;
    i_ = after;
    return true;
  }

  // One element that is no composite: a quoted text (its escapes taken), or a bare word up to
  // the next separator.
  std::optional<std::string> scalar_text() {
    skip_blank();
    if (i_ >= t_.size()) return std::nullopt;
    std::string out;
    if (t_[i_] == '\'') {
      for (++i_; i_ < t_.size(); ++i_) {
        const char c = t_[i_];
        if (c == '\\') {
          if (++i_ >= t_.size()) return std::nullopt;
          out += t_[i_];
        } else if (c == '\'') {
          ++i_;
          return out;
        } else {
          out += c;
        }
      }
      return std::nullopt;
    }
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == ',' || c == ']' || c == ')' || c == '}' || c == ':' || c == ' ' || c == '\t' || c == '\n' ||
          c == '\r') {
        break;
      }
      if (c == '[' || c == '(' || c == '{' || c == '\'' || c == '"' || c == '`') return std::nullopt;
      out += c;
      ++i_;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

bool is_composite(std::string_view type) {
  for (std::string_view head : {"Array(", "Tuple(", "Map(", "Nested("}) {
    if (type.starts_with(head)) return true;
  }
  return false;
}

// False when the text is one that the server would take inexactly into the type.
bool held_exactly(std::string_view type, std::string_view text) {
  const std::string_view base = value_type(type);
  if (is_composite(base)) return CompositeWalk(text).whole(base) != Walk::kRefused;
  return scalar_held_exactly(base, text, false);
}

// ---- Map values ----------------------------------------------------------------------------------
// A map's text ("{'a':1,'b':[2,3]}") is split into its keys and values, each an element in the
// server's text form: a quoted text (its escapes read as the server reads them), a bare word, or a
// composite's own text. The map is sent as mapFromArrays of the accurately cast keys and values,
// an element of a map type built the same way. A text that is not a map is sent as it is, and the
// server refuses it.

constexpr int kMaxMapDepth = 32;

// The element texts of "{k:v, ...}", split at the colons and commas outside quotes and brackets.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> map_entries(std::string_view text) {
  text = trim_blank(text);
  if (!text.starts_with('{') || !text.ends_with('}')) return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (trim_blank(inner).empty()) return out;
  int depth = 0;
  char quote = 0;
  std::size_t begin = 0;
  std::optional<std::string_view> key;
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    const char c = i < inner.size() ? inner[i] : ',';
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[' || c == '(' || c == '{') {
      ++depth;
    } else if (c == ']' || c == ')' || c == '}') {
      if (--depth < 0) return std::nullopt;
    } else if (depth == 0 && c == ':' && !key) {
      key = trim_blank(inner.substr(begin, i - begin));
      begin = i + 1;
    } else if (depth == 0 && c == ',') {
      if (!key) return std::nullopt;
      out.emplace_back(*key, trim_blank(inner.substr(begin, i - begin)));
      key.reset();
      begin = i + 1;
    }
  }
  if (quote || depth != 0) return std::nullopt;
  return out;
}

// A quoted element's text, its escapes read as the server's text parser reads them.
std::optional<std::string> unquoted(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '\'' || raw.back() != '\'') return std::nullopt;
  const std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\'') {
      if (i + 1 >= body.size() || body[i + 1] != '\'') return std::nullopt;  // '' stands for one quote
      ++i;
    } else if (c == '\\') {
      if (++i >= body.size()) return std::nullopt;
      switch (c = body[i]) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case '0': c = '\0'; break;
        case 'a': c = '\a'; break;
        case 'v': c = '\v'; break;
        case 'x': {
          const int hi = i + 1 < body.size() ? sources::hex_digit(body[i + 1]) : -1;
          const int lo = i + 2 < body.size() ? sources::hex_digit(body[i + 2]) : -1;
          if (hi < 0 || lo < 0) return std::nullopt;
          c = static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default: break;  // any other escaped byte stands for itself
      }
    }
    out += c;
  }
  return out;
}

// One key or value of a map as an expression of its type.
std::string element_expression(std::string_view raw, std::string_view type, int depth) {
  const std::string_view base = value_type(type);
  if (raw.size() == 4) {
    std::string word(raw);
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // NULL of a nullable element; of any other, the cast the server refuses.
    const bool nullable = type.starts_with("Nullable(") || type.starts_with("LowCardinality(Nullable(");
    if (word == "NULL") return (nullable ? "CAST(NULL, " : "accurateCast(NULL, ") + sources::escape_clickhouse_string(type) + ")";
  }
  if (!is_composite(base)) {
    if (auto text = unquoted(raw)) return value_expression(*text, type, depth + 1);
  }
  return value_expression(raw, type, depth + 1);
}

std::string map_expression(std::string_view text, std::string_view map_type, int depth) {
  auto node = type_node(map_type);
  auto entries = map_entries(text);
  if (!node || node->args.size() != 2 || !entries || depth > kMaxMapDepth) {
    return "accurateCast(" + sources::escape_clickhouse_string(text) + ", " + sources::escape_clickhouse_string(map_type) + ")";
  }
  std::string keys, values;
  for (const auto& [k, v] : *entries) {
    if (!keys.empty()) {
      keys += ", ";
      values += ", ";
    }
    keys += element_expression(k, node->args[0], depth);
    values += element_expression(v, node->args[1], depth);
  }
  auto array_of = [](std::string_view t) { return sources::escape_clickhouse_string("Array(" + std::string(t) + ")"); };
  return "mapFromArrays(CAST([" + keys + "], " + array_of(node->args[0]) + "), CAST([" + values + "], " +
         array_of(node->args[1]) + "))";
}

// ClickHouse's limit on one statement's text, which each record's INSERT goes through.
constexpr std::size_t kStatementLimit = 65536;

// "Row <n>, column <name>: the value makes the row longer than the 64 KiB limit of one ClickHouse
// import row.", naming the row's longest value.
std::string row_too_long(const sources::ImportRow& row, std::span<const sources::ImportMapping> mappings) {
  std::size_t longest = 0;
  for (std::size_t i = 1; i < row.values.size(); ++i) {
    if (row.values[i] && (!row.values[longest] || row.values[i]->size() > row.values[longest]->size())) longest = i;
  }
  return "Row " + std::to_string(row.record) + ", column " + mappings[longest].column.name +
         ": the value makes the row longer than the 64 KiB limit of one ClickHouse import row.";
}

// "Row <n>, column <name>: <type> cannot hold the value exactly."
std::string value_refused(std::uint64_t record, const sources::ImportTargetColumn& column) {
  return "Row " + std::to_string(record) + ", column " + column.name + ": " + column.data_type +
         " cannot hold the value exactly.";
}

// The insert of a record was refused by the server: the first of its values that the server
// refuses on its own, asked one by one in reads (nothing is written); nullopt when each passes
// alone or a read could not tell.
std::optional<std::size_t> refused_value(const wire::ConnectionInput& connection, const runtime::CancelWatcher& cancel,
                                         const sources::ImportRow& row,
                                         std::span<const sources::ImportMapping> mappings) {
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if (!row.values[i]) continue;
    const std::string sql = "SELECT " + value_expression(*row.values[i], mappings[i].column.data_type);
    auto probe = sources::run_clickhouse_operation_classified(
        sources::ClickHouseOperationRequest{connection, cancel, sql, wire::StatementMode::kRead, false, false, std::nullopt});
    if (probe) continue;
    if (probe.error().stop.kind != sources::StopKind::kFailed || !probe.error().code) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

class ClickhouseImportTarget final : public sources::ImportTarget {
 public:
  bool keeps_acknowledged_rows() const override { return true; }

  Result<ImportTargetDescription> describe(const sources::ImportDescribeRequest& request) const override {
    return describe_clickhouse_import_target(request.connection, std::string(request.schema),
                                             std::string(request.table), runtime::CancelWatcher());
  }

  ImportOutcome write(const sources::ImportWriteRequest& request) const override {
    const runtime::SteadyTime start = runtime::steady_now();
    std::uint64_t acknowledged = 0;
    auto stopped = [&acknowledged](std::string sentence) {
      return ImportOutcome::unknown(sentence + " " + std::to_string(acknowledged) + std::string(kAcknowledged),
                                    acknowledged);
    };
    auto spent = [start] { return runtime::steady_now() - start > kBudget; };
    auto must_stop = [&] {
      return request.cancel.is_cancelled() || (request.same_connection && !request.same_connection());
    };

    auto fresh = describe_clickhouse_import_target(request.connection, std::string(request.schema),
                                                   std::string(request.table), request.cancel);
    if (!fresh) return stopped(fresh.error());
    if (!sources::import_targets_equal(*fresh, request.target)) return stopped(std::string(kChanged));
    if (auto opened = request.rows.open(); !opened) return stopped(opened.error().message);
    auto database = sql::quote_identifier(sql::Dialect::ClickHouse, request.schema);
    if (!database) return stopped(database.error());
    auto table = sql::quote_identifier(sql::Dialect::ClickHouse, request.table);
    if (!table) return stopped(table.error());
    std::string columns;
    for (std::size_t i = 0; i < request.mappings.size(); ++i) {
      auto name = sql::quote_identifier(sql::Dialect::ClickHouse, request.mappings[i].column.name);
      if (!name) return stopped(name.error());
      if (i) columns += ", ";
      columns += *name;
    }
    const std::string head = "INSERT INTO " + *database + "." + *table + " (" + columns + ") SELECT ";

    // The supervision of the running insert: every 100 ms without an answer, the job's checks
    // are made again; once one fails, that insert's own signal is raised (its operation kills
    // the query on the server) and its answer is awaited.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    runtime::CancelTrigger* running = nullptr;
    std::thread watch([&] {
      std::unique_lock lock(mu);
      while (!done) {
        cv.wait_until(lock, runtime::real_instant(runtime::steady_now() + kSupervision));
        if (done) return;
        if (running && (must_stop() || spent())) running->fire();
      }
    });
    auto ending = [&](ImportOutcome outcome) {
      {
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
      }
      watch.join();
      return outcome;
    };

    while (true) {
      auto next = request.rows.next();
      if (!next) {
        const auto& f = next.error();
        if (f.wrong_width && f.error_row) {
          return ending(stopped("Row " + std::to_string(*f.error_row) + " has a different number of fields."));
        }
        return ending(stopped(f.message));
      }
      if (!*next) break;
      if (must_stop()) return ending(stopped(std::string(kCancelledOrChanged)));
      if (spent()) return ending(stopped(std::string(kTimedOut)));
      const sources::ImportRow& row = **next;
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        if (row.values[i] && !held_exactly(request.mappings[i].column.data_type, *row.values[i])) {
          return ending(stopped(value_refused(row.record, request.mappings[i].column)));
        }
      }
      const std::string sql = insert_statement(head, row, request.mappings);
      if (sql.size() > kStatementLimit) return ending(stopped(row_too_long(row, request.mappings)));
      auto signal = runtime::make_cancel_signal();
      {
        std::lock_guard lock(mu);
        running = &signal.trigger;
      }
      auto ran = sources::run_clickhouse_operation_classified(
          sources::ClickHouseOperationRequest{request.connection, signal.watcher, sql, wire::StatementMode::kCommit, false, false, std::nullopt});
      {
        std::lock_guard lock(mu);
        running = nullptr;
      }
      if (!ran) {
        // A refusal of the server's own names the value it could not take.
        if (ran.error().stop.kind == sources::StopKind::kFailed && ran.error().code) {
          if (auto i = refused_value(request.connection, request.cancel, row, request.mappings)) {
            return ending(stopped(value_refused(row.record, request.mappings[*i].column)));
          }
        }
        return ending(stopped(std::move(ran.error().stop.sentence)));
      }
      ++acknowledged;
      request.publish(acknowledged);
    }
    return ending(ImportOutcome::completed(acknowledged));
  }
};

}  // namespace

Result<ImportTargetDescription> describe_clickhouse_import_target(const wire::ConnectionInput& input,
                                                                  const std::string& schema,
                                                                  const std::string& table,
                                                                  const runtime::CancelWatcher& watcher) {
  auto metadata = read_clickhouse_table_metadata(sources::MetadataRead{input, schema, table, watcher});
  if (!metadata) return fail(metadata.error());
  if (!metadata->columns.is_available()) return fail(std::string(kColumnsUnavailable));
  ImportTargetDescription d;
  d.source = wire::Source::kClickhouse;
  d.schema = schema;
  d.table = table;
  d.object_kind = metadata->object_kind.is_available() ? std::get<0>(metadata->object_kind.content) : "table";
  for (const auto& c : std::get<0>(metadata->columns.content)) {
    sources::ImportTargetColumn column;
    column.name = c.name;
    column.data_type = c.data_type;
    column.nullable = c.nullable;
    column.default_expression = c.default_expression;
    column.generated = c.generated;
    column.identity = false;
    d.columns.push_back(std::move(column));
  }
  if (input.read_only) d.reason = std::string(kReadOnly);
  else if (d.object_kind != "table") d.reason = std::string(kNotATable);
  d.eligible = !d.reason;
  if (auto bound = sources::check_import_metadata_bound(d); !bound) return fail(bound.error());
  return d;
}

bool clickhouse_import_value_held_exactly(std::string_view type, std::string_view text) {
  return held_exactly(type, text);
}

std::shared_ptr<const sources::ImportTarget> import_target() {
  static const std::shared_ptr<const sources::ImportTarget> slot = std::make_shared<const ClickhouseImportTarget>();
  return slot;
}

}  // namespace tessary::engines::clickhouse
