// The input side of a session script: limits, parameter binding and the all-or-nothing
// preparation that runs before anything touches the database.
#include <fmt/format.h>

#include <climits>

#include "query_analysis/query_analysis.hpp"
#include "query_sessions/query_sessions.hpp"
#include "sources/connector.hpp"
#include "sources/text_helpers.hpp"
#include "sql/sql.hpp"
#include "sql/text_util.hpp"

namespace tessary::query_sessions {

namespace {

constexpr std::string_view kLimits = "Session limits must be 1\u20135,000 rows and 1\u2013300 seconds.";
constexpr std::string_view kTooLarge = "Session script exceeds its size limit.";

// Whether an optional sign and digits fit a signed 128-bit integer.
bool fits_i128(std::string_view digits, bool negative) {
  // 2^127 - 1 = 170141183460469231731687303715884105727; the negative bound is one more.
  static constexpr std::string_view kMax = "170141183460469231731687303715884105727";
  static constexpr std::string_view kMinAbs = "170141183460469231731687303715884105728";
  // Leading zeros go first so that length can stand for magnitude, but the last digit stays: "000"
  // becomes "0".
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  std::string_view d = digits.substr(i);
  std::string_view bound = negative ? kMinAbs : kMax;
  // A different length settles the comparison; at equal length, text order of digits is numeric
  // order. This avoids any 128-bit arithmetic. The value ending in 5728 therefore fits only with a
  // minus sign.
  if (d.size() != bound.size()) return d.size() < bound.size();
  return d <= bound;
}

Result<void> check_integer_text(std::string_view t) {
  constexpr std::string_view kBad = "Integer parameters must be exact base-10 integers.";
  size_t i = 0;
  bool negative = false;
  // Consumes the sign, if there is one, and notes whether it was a minus. An empty text or a lone
  // sign then ends at the next check.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return fail(std::string(kBad));
  for (size_t k = i; k < t.size(); ++k) {
    if (!sql::is_ascii_digit(t[k])) return fail(std::string(kBad));
  }
  if (!fits_i128(t.substr(i), negative)) return fail(std::string(kBad));
  return {};
}

// Checks the form only and converts nothing, so the text keeps its full precision. "5.", ".5" and
// "-1.5e-3" pass; ".", "1.2.3" and ".e5" do not. Spaces, "inf" and "nan" fall to the refusal of
// other characters.
Result<void> check_decimal_text(std::string_view t) {
  constexpr std::string_view kForm = "Numeric parameters must use decimal text.";
  if (t.empty()) return fail("Numeric parameters must be non-empty decimal text.");
  size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  bool digit = false, point = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (sql::is_ascii_digit(c)) {
      digit = true;
    } else if (c == '.') {
      if (point) return fail(std::string(kForm));
      point = true;
    } else if (c == 'e' || c == 'E') {
      if (!digit) return fail(std::string(kForm));
      // Leaves `i` on the exponent letter, which is how the code after the loop tells an exponent
      // from the end of the text.
      break;
    } else {
      return fail(std::string(kForm));
    }
  }
  if (i == t.size()) {
    if (!digit) return fail("Numeric parameters must contain digits.");
    return {};
  }
  // The exponent: a signed 32-bit integer.
  std::string_view e = t.substr(i + 1);
  size_t k = 0;
  bool negative = false;
  if (k < e.size() && (e[k] == '+' || e[k] == '-')) negative = e[k++] == '-';
  if (k == e.size()) return fail(std::string(kForm));
  int64_t value = 0;
  for (; k < e.size(); ++k) {
    if (!sql::is_ascii_digit(e[k])) return fail(std::string(kForm));
    value = value * 10 + (e[k] - '0');
    // Stopping inside the loop keeps a long run of digits from overflowing `value`. One past
    // INT32_MAX is let through here because the negative range reaches it: "1e-2147483648" passes,
    // and the check after the loop refuses "1e2147483648".
    if (value > static_cast<int64_t>(INT32_MAX) + 1) return fail(std::string(kForm));
  }
  if (!negative && value > INT32_MAX) return fail(std::string(kForm));
  return {};
}

Result<std::string> decode_hex(std::string_view t) {
  constexpr std::string_view kBad = "Byte parameters must use an even-length hexadecimal string.";
  // Only a lower-case "0x" is dropped. The length is tested after that, so the pair read at `i +
  // 1` stays in range. An empty text, or "0x" alone, decodes to zero bytes.
  if (t.size() >= 2 && t[0] == '0' && t[1] == 'x') t.remove_prefix(2);
  if (t.size() % 2 != 0) return fail(std::string(kBad));
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = nibble(t[i]), lo = nibble(t[i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string(kBad));
    // For "4A" the nibbles are 4 and 10, giving 4 * 16 + 10 = 74, the byte 'J'. The result may
    // hold NUL bytes.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Result<std::string> parameter_value_text(const wire::Value& v) {
  if (v.is_null()) return fail("A non-null parameter is missing its value.");
  if (!v.is_string() && !v.is_number()) {
    return fail("Parameter values must be strings or JSON scalar values.");
  }
  std::string text = v.as_string();
  // The limit applies to the text as sent. A byte parameter is still hexadecimal here, so 262,144
  // characters yield at most 131,072 bytes.
  if (text.size() > kMaxParameterBytes) return fail("Bound parameter exceeds its size limit.");
  return text;
}

// Takes a JSON boolean or the words true and false in any ASCII case. Numbers, null and padded
// text such as " true" are refused.
Result<bool> boolean_value(const wire::Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) {
    std::string lower;
    for (char c : v.as_string()) lower.push_back(sql::ascii_lower(c));
    if (lower == "true") return true;
    if (lower == "false") return false;
  }
  return fail("Boolean parameters must be true or false.");
}

}  // namespace

Result<SessionLimits> check_session_limits(uint64_t rows, uint64_t seconds) {
  if (rows < 1 || rows > 5000 || seconds < 1 || seconds > 300) return fail(std::string(kLimits));
  return SessionLimits{rows, seconds};
}

Result<BoundValue> bind_session_parameter(const wire::SessionParameter& parameter) {
  std::string name;
  for (char c : sql::trim_unicode_space(parameter.kind)) name.push_back(sql::ascii_lower(c));
  using K = BoundValue::Kind;
  BoundValue out;
  // A null parameter returns the value as constructed and ignores whatever value was sent with it.
  if (name == "null") return out;
  // Booleans are settled before the shared text path, since parameter_value_text refuses a JSON
  // boolean.
  if (name == "bool" || name == "boolean") {
    auto b = boolean_value(parameter.value);
    if (!b) return fail(b.error());
    out.kind = K::kBool;
    out.boolean = *b;
    return out;
  }
  std::optional<K> kind;
  if (name == "text" || name == "string") kind = K::kText;
  else if (name == "int" || name == "integer" || name == "bigint") kind = K::kInteger;
  else if (name == "decimal" || name == "numeric") kind = K::kNumeric;
  else if (name == "real" || name == "float" || name == "double") kind = K::kFloat;
  else if (name == "blob" || name == "bytes" || name == "bytea") kind = K::kBytes;
  if (!kind) return fail(fmt::format("Unsupported bound parameter kind '{}'.", parameter.kind));
  auto text = parameter_value_text(parameter.value);
  if (!text) return fail(text.error());
  out.kind = *kind;
  switch (*kind) {
    case K::kInteger:
      if (auto c = check_integer_text(*text); !c) return fail(c.error());
      break;
    case K::kNumeric:
      if (auto c = check_decimal_text(*text); !c) return fail(c.error());
      break;
    case K::kFloat:
      // The form is checked before the range, so float_text_fault sees only well-formed decimal
      // text. "1e400" passes the first check and is too large for a double.
      if (auto c = check_decimal_text(*text); !c) return fail(c.error());
      // A double the text cannot be: engines would store infinity or 0 in its place.
      switch (sources::float_text_fault(*text, false)) {
        case sources::FloatTextFault::kNone: break;
        case sources::FloatTextFault::kOverflow:
          return fail("Float parameters must fit a double; this one would be stored as infinity.");
        case sources::FloatTextFault::kUnderflow:
          return fail("Float parameters must be zero or fit a double; this one would be stored as 0.");
      }
      break;
    case K::kBytes: {
      auto bytes = decode_hex(*text);
      if (!bytes) return fail(bytes.error());
      // Returns here because the decoded bytes take the place of the text; the assignment after
      // the switch would store the hexadecimal form.
      out.text = std::move(*bytes);
      return out;
    }
    // Text needs no further check. Null and boolean have returned above and are listed only to
    // complete the switch.
    case K::kNull:
    case K::kText:
    case K::kBool:
      break;
  }
  out.text = std::move(*text);
  return out;
}

// Statements are checked in order and the first refusal discards everything prepared so far, so a
// caller gets the whole script or none of it. Kinds with an engine add its check to the common
// rules.
Result<std::vector<PreparedSessionStatement>> prepare_session_statements(
    const std::vector<wire::QuerySessionStatement>& statements, wire::Source kind,
    bool allow_write, bool read_only) {
  if (statements.empty()) return fail("At least one session statement is required.");
  if (statements.size() > kMaxSessionStatements) {
    return fail("Session scripts are limited to 100 statements.");
  }
  const sql::Dialect dialect = query_analysis::sql_dialect_for_source(kind);
  const sources::ConnectorHandle connector = sources::connector_for(kind);
  const std::shared_ptr<const sources::SessionEngine>& engine = connector->sessions;
  // A kind whose connector has not landed is checked as far as the engine-neutral rules go.
  const bool unavailable = !engine && connector->run;
  std::vector<PreparedSessionStatement> out;
  out.reserve(statements.size());
  size_t total = 0;
  size_t n = 0;
  for (const auto& s : statements) {
    // Counts from 1, for the statement number in the refusals below.
    ++n;
    // Bounds the raw text before it is parsed. The running total further down bounds the script as
    // a whole: two statements of 40,000 bytes each pass here, but if normalising leaves their
    // length alone, the second brings the total to 80,000 and is refused.
    if (s.sql.size() > kMaxSessionScriptBytes) return fail(std::string(kTooLarge));
    if (unavailable) return fail("Persistent sessions are unavailable for this source.");
    // Drivers take statement text up to its first NUL: what ran would not be what was checked.
    if (s.sql.find('\0') != std::string::npos) return fail("SQL scripts cannot contain NUL characters.");
    auto parsed = sql::parse_statements(s.sql, dialect);
    if (!parsed) return fail("SQL could not be parsed as one session statement.");
    if (parsed->size() != 1) {
      return fail("Each session statement must contain exactly one SQL statement.");
    }
    if (engine) {
      if (auto checked = engine->check_statement((*parsed)[0]); !checked) return fail(checked.error());
    }
    PreparedSessionStatement prepared;
    prepared.text = sql::normalise_statement_text(s.sql, dialect);
    total += prepared.text.size();
    if (total > kMaxSessionScriptBytes) return fail(std::string(kTooLarge));
    // Reviews the normalised text, the same string that is handed on in `prepared`.
    auto review = query_analysis::review_manual_statement(prepared.text, kind);
    if (!review) return fail(fmt::format("Statement {} was rejected: {}", n, review.error()));
    // Anything the review does not class as a read counts as a write, and needs both the
    // confirmation and a connection that is not read-only. When both are lacking, the missing
    // confirmation is reported.
    if (*review != query_analysis::ManualReview::kRead) {
      if (!allow_write) return fail(fmt::format("Statement {} requires explicit write confirmation.", n));
      if (read_only) {
        return fail(
            "This connection is read-only. Turn off Read-only in its connection settings before "
            "making changes.");
      }
    }
    prepared.values.reserve(s.parameters.size());
    // Values keep the order of the parameters. The count is tested after binding, so an invalid
    // parameter is reported ahead of an excessive number.
    for (const auto& p : s.parameters) {
      auto v = bind_session_parameter(p);
      if (!v) return fail(v.error());
      prepared.values.push_back(std::move(*v));
    }
    if (prepared.values.size() > kMaxSessionParameters) {
      return fail("A statement may have at most 128 bound parameters.");
    }
    out.push_back(std::move(prepared));
  }
  return out;
}

}  // namespace tessary::query_sessions
