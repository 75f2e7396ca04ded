#include "sources/redis/redis_rules.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "wire/record.hpp"
#include "wire/json_scan.hpp"
#include "wire/utf8_text.hpp"
#include "wire/value.hpp"

namespace tessary::wire {
TESSARY_WIRE_RECORD(sources::redis::RedisQuery);
namespace {
constexpr FieldDesc kRedisQueryFields[] = {
    field<&sources::redis::RedisQuery::command>("command"),
    field<&sources::redis::RedisQuery::args>("args", Presence::kDefaulted),
};
constexpr RecordDesc kRedisQuery{"RedisQuery", kRedisQueryFields};
}  // namespace
TESSARY_WIRE_DEFINE_RECORD(sources::redis::RedisQuery, kRedisQuery)
}  // namespace tessary::wire

namespace tessary::sources::redis {

namespace {

constexpr std::size_t kMaxArgumentBytes = 4096;
constexpr std::size_t kMaxKeyBytes = 4096;
constexpr std::size_t kMaxEditArguments = 1000;
constexpr std::size_t kMaxMgetKeys = 1000;
constexpr uint64_t kMaxRangeSpan = 1000;

constexpr std::string_view kKeyLength = "Choose a key of 1\xE2\x80\x93" "4096 bytes.";
constexpr std::string_view kUnsupportedEdit =
    "Use a supported single-key Redis edit with bounded arguments. Scripts, administration, "
    "blocking commands and multi-key edits are unavailable.";
constexpr std::string_view kBadSnapshot = "Reload the key to obtain a valid edit snapshot.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional "+", then decimal digits only, fitting 64 bits unsigned.
std::optional<uint64_t> unsigned_argument(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Optional sign, then decimal digits only, within the signed 64-bit range.
bool is_signed_integer(std::string_view t) {
  bool negative = false;
  if (t.starts_with('+') || t.starts_with('-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : t) {
    if (!is_digit(c)) return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

// Optional "+", digits, read as an unsigned 32-bit number from 1 to 1,000.
bool is_pop_count(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return false;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  return v >= 1 && v <= 1000;
}

// A decimal floating-point text (optional sign, digits with an optional fraction, an optional
// exponent) whose value is finite and, unless the text is zero, not 0. The words for infinity and
// NaN are not numbers here.
bool is_finite_number(std::string_view t) {
  std::string_view s = t;
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Out of range is an overflow (infinite), an underflow to zero, or a subnormal value. Only
    // the subnormal is kept: Redis would store infinity or 0 for the others, so a nonzero text
    // that reads as 0 is no number here either.
    const double near = std::strtod(std::string(s).c_str(), nullptr);
    return std::isfinite(near) && near != 0;
  }
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(d);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Start and stop of a range read: unsigned, stop not below start, at most 1,000 elements.
bool is_bounded_range(std::string_view start, std::string_view stop) {
  auto a = unsigned_argument(start);
  auto b = unsigned_argument(stop);
  return a && b && *b >= *a && *b - *a < kMaxRangeSpan;
}

// The arguments as strings of their own or as views of the request's text.
template <class Args>
bool read_command_admitted(const std::string& cmd, const Args& a) {
  const std::size_t n = a.size();
  if (cmd == "PING" || cmd == "DBSIZE") return n == 0;
  for (std::string_view one : {"GET", "TTL", "PTTL", "TYPE", "STRLEN", "LLEN", "HLEN", "SCARD",
                               "ZCARD"}) {
    if (cmd == one) return n == 1;
  }
  if (cmd == "HGET") return n == 2;
  if (cmd == "MGET") return n >= 1 && n <= kMaxMgetKeys;
  if (cmd == "HMGET") return n >= 2 && n <= kMaxMgetKeys;
  if (cmd == "SCAN") {
    if (n == 0) return true;
    if (n == 1) return unsigned_argument(a[0]).has_value();
    if (n == 3) return unsigned_argument(a[0]) && is_match_keyword(a[1]);
    return false;
  }
  if (cmd == "HSCAN" || cmd == "SSCAN" || cmd == "ZSCAN") {
    return n == 1 || (n == 2 && unsigned_argument(a[1]).has_value());
  }
  if (cmd == "LRANGE") return n == 3 && is_bounded_range(a[1], a[2]);
  if (cmd == "ZRANGE") {
    if (n < 3 || n > 5 || !is_bounded_range(a[1], a[2])) return false;
    if (n == 3) return true;
    return check_zrange_options(std::vector<std::string>(a.begin() + 3, a.end())) != ZrangeOptions::kInvalid;
  }
  return false;
}

bool edit_command_admitted(const std::string& cmd, const std::vector<std::string>& a) {
  const std::size_t n = a.size();
  if (cmd == "SET") return n == 1 || (n == 2 && iequals_ascii(a[1], "KEEPTTL"));
  if (cmd == "DEL" || cmd == "UNLINK" || cmd == "PERSIST") return n == 0;
  if (cmd == "HSET") return n >= 2 && n % 2 == 0;
  if (cmd == "HDEL" || cmd == "SADD" || cmd == "SREM" || cmd == "ZREM" || cmd == "LPUSH" ||
      cmd == "RPUSH") {
    return n >= 1;
  }
  if (cmd == "ZADD") {
    if (n < 2 || n % 2 != 0) return false;
    for (std::size_t i = 0; i < n; i += 2) {
      if (!is_finite_number(a[i])) return false;
    }
    return true;
  }
  if (cmd == "ZINCRBY") return n == 2 && is_finite_number(a[0]);
  if (cmd == "LSET" || cmd == "LREM") return n == 2 && is_signed_integer(a[0]);
  if (cmd == "LPOP" || cmd == "RPOP") return n == 0 || (n == 1 && is_pop_count(a[0]));
  if (cmd == "INCRBY" || cmd == "DECRBY" || cmd == "EXPIRE" || cmd == "PEXPIRE") {
    return n == 1 && is_signed_integer(a[0]);
  }
  if (cmd == "INCRBYFLOAT") return n == 1 && is_finite_number(a[0]);
  return false;
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<std::vector<std::string>> string_array(const wire::Value& v) {
  if (!v.is_array()) return fail("");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    if (!item.is_string()) return fail("");
    out.push_back(item.as_string());
  }
  return out;
}

// The plain form of a read request: one object holding a "command" string and at most one
// "args" array of strings, no string with an escape or a control character, well-formed UTF-8.
// Nearly every read is written so, and reading it costs one pass without a value tree; anything
// else is nullopt and goes to the strict reader, which reads every text accepted here alike.
class PlainQueryScan : wire::JsonCursor {
 public:
  using JsonCursor::JsonCursor;

  std::optional<RedisQueryView> read() {
    RedisQueryView q;
    bool command = false, args = false;
    if (!take('{')) return std::nullopt;
    do {
      std::string_view key;
      if (!string(key) || !take(':')) return std::nullopt;
      if (key == "command" && !command) {
        std::string_view v;
        if (!string(v)) return std::nullopt;
        q.command = v;
        command = true;
      } else if (key == "args" && !args) {
        if (!string_array(q.args)) return std::nullopt;
        args = true;
      } else {
        return std::nullopt;
      }
    } while (take(','));
    if (!take('}') || !command || !at_end()) return std::nullopt;
    return q;
  }

 private:
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    bool ascii = true;
    for (;;) {
      p_ = wire::plain_json_run_end(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      ascii = false;
      ++p_;
    }
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return ascii || wire::is_well_formed_utf8(out);
  }
  bool string_array(std::vector<std::string_view>& out) {
    if (!take('[')) return false;
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    do {
      std::string_view v;
      if (!string(v)) return false;
      out.emplace_back(v);
    } while (take(','));
    return take(']');
  }
};

}  // namespace

Result<RedisQuery> deserialize_redis_query(std::string_view text) {
  return wire::read_json<RedisQuery>(text);
}

Result<RedisQuery> parse_redis_query(std::string_view text) {
  if (text.size() > kMaxRedisQueryBytes) return fail(std::string(kQueryTooLong));
  auto q = deserialize_redis_query(text);
  if (!q) return fail(std::string(kInvalidDocument));
  return q;
}

Result<RedisOperation> parse_redis_operation(std::string_view text) {
  if (text.size() > kMaxRedisQueryBytes) return fail(std::string(kQueryTooLong));
  auto bad = [] { return fail(std::string(kInvalidDocument)); };
  auto parsed = wire::parse_json(text);
  if (!parsed || !parsed->is_object()) return bad();
  const wire::Value* tag = parsed->find("operation");
  if (!tag || !tag->is_string()) return bad();
  const bool inspect = tag->as_string() == "inspectKey";
  if (!inspect && tag->as_string() != "editKey") return bad();
  std::optional<std::string> key, command, snapshot;
  std::vector<std::string> args;
  for (const auto& m : parsed->members()) {
    if (m.key == "operation") continue;
    if (m.key == "key") {
      if (!m.value.is_string()) return bad();
      key = m.value.as_string();
    } else if (!inspect && m.key == "command") {
      if (!m.value.is_string()) return bad();
      command = m.value.as_string();
    } else if (!inspect && m.key == "args") {
      auto a = string_array(m.value);
      if (!a) return bad();
      args = std::move(*a);
    } else if (!inspect && m.key == "snapshot") {
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return bad();
      snapshot = m.value.as_string();
    } else {
      return bad();
    }
  }
  if (!key) return bad();
  if (inspect) return RedisOperation{InspectKey{std::move(*key)}};
  if (!command) return bad();
  return RedisOperation{EditKey{std::move(*key), std::move(*command), std::move(args),
                                std::move(snapshot)}};
}

Result<RedisOperation> plan_redis_edit(std::string_view text) {
  auto op = parse_redis_operation(text);
  if (!op) return op;
  const std::string& key =
      std::holds_alternative<InspectKey>(*op) ? std::get<InspectKey>(*op).key : std::get<EditKey>(*op).key;
  if (key.empty() || key.size() > kMaxKeyBytes) return fail(std::string(kKeyLength));
  if (auto* edit = std::get_if<EditKey>(&*op)) {
    bool ok = edit_command_admitted(upper_command(edit->command), edit->args) &&
              edit->args.size() <= kMaxEditArguments;
    for (const auto& a : edit->args) ok = ok && a.size() <= kMaxArgumentBytes;
    if (!ok) return fail(std::string(kUnsupportedEdit));
    if (edit->snapshot) {
      const std::string& s = *edit->snapshot;
      bool hex = s.size() == 64;
      for (char c : s) hex = hex && is_hex(c);
      if (!hex) return fail(std::string(kBadSnapshot));
    }
  }
  return op;
}

Result<void> admit_redis_operation(std::string_view text, bool read_only) {
  auto op = plan_redis_edit(text);
  if (!op) return fail(std::move(op.error()));
  if (read_only && std::holds_alternative<EditKey>(*op)) return fail(std::string(kEditsNeedReview));
  return {};
}

bool is_guided_operation(std::string_view text) {
  // Repeated members do not hide the tag: the review that follows refuses them in its own words.
  auto parsed = wire::parse_json(text, {.refuse_duplicate_keys = false});
  return parsed && parsed->is_object() && parsed->find("operation") != nullptr;
}

std::optional<Result<RedisQueryView>> read_plain_redis_read(std::string_view text) {
  std::optional<RedisQueryView> q = PlainQueryScan(text).read();
  if (!q) return std::nullopt;
  auto refuse = [](std::string_view sentence) { return std::optional<Result<RedisQueryView>>(fail(std::string(sentence))); };
  if (text.size() > kMaxRedisQueryBytes) return refuse(kQueryTooLong);
  if (!read_command_admitted(upper_command(q->command), q->args)) return refuse(kUnsupportedRead);
  for (const auto a : q->args) {
    if (a.size() > kMaxArgumentBytes) return refuse(kArgumentTooLong);
  }
  return std::optional<Result<RedisQueryView>>(std::move(*q));
}

RedisReadText read_redis_read_text(std::string_view text) {
  RedisReadText out;
  auto refuse = [&](std::string_view sentence) {
    out.query = fail(std::string(sentence));
    return out;
  };
  // A plain request holds no "operation" member, so it is no guided operation.
  if (auto plain = read_plain_redis_read(text)) {
    if (!*plain) return refuse((*plain).error());
    RedisQuery q;
    q.command.assign((*plain)->command);
    q.args.assign((*plain)->args.begin(), (*plain)->args.end());
    out.query = std::move(q);
    return out;
  }
  std::optional<RedisQuery> q;
  {
    // One strict parse answers both questions. Only a text that it refuses is looked at again,
    // leniently: a repeated member must not hide the tag of a guided operation.
    auto parsed = wire::parse_json(text);
    out.guided = parsed ? parsed->is_object() && parsed->find("operation") != nullptr
                        : is_guided_operation(text);
    if (out.guided) return out;
    if (text.size() > kMaxRedisQueryBytes) return refuse(kQueryTooLong);
    if (!parsed) return refuse(kInvalidDocument);
    wire::clear_error_offset();
    auto r = wire::read<RedisQuery>(*parsed);
    wire::clear_error_offset();  // the reader's position note is not wanted here
    if (!r) return refuse(kInvalidDocument);
    q = std::move(*r);
  }
  if (!read_command_admitted(upper_command(q->command), q->args)) return refuse(kUnsupportedRead);
  for (const auto& a : q->args) {
    if (a.size() > kMaxArgumentBytes) return refuse(kArgumentTooLong);
  }
  out.query = std::move(*q);
  return out;
}

Result<void> validate_redis_read_query(std::string_view text) {
  // A plain request is checked on views of its text: a read of a thousand keys is checked
  // without a string per key.
  if (auto plain = read_plain_redis_read(text)) {
    if (!*plain) return fail(std::move((*plain).error()));
    return {};
  }
  auto read = read_redis_read_text(text);
  if (read.guided) return admit_redis_operation(text, true);
  if (!read.query) return fail(std::move(read.query.error()));
  return {};
}

bool is_match_keyword(std::string_view text) { return iequals_ascii(text, "MATCH"); }

ZrangeOptions check_zrange_options(const std::vector<std::string>& options) {
  if (options.empty() || options.size() > 2) return ZrangeOptions::kInvalid;
  bool scores = false;
  for (const auto& o : options) {
    const bool with = iequals_ascii(o, "WITHSCORES");
    if (!with && !iequals_ascii(o, "REV")) return ZrangeOptions::kInvalid;
    scores = scores || with;
  }
  if (options.size() == 2 && iequals_ascii(options[0], options[1])) return ZrangeOptions::kInvalid;
  return scores ? ZrangeOptions::kWithScores : ZrangeOptions::kWithoutScores;
}

std::string upper_command(std::string_view c) {
  // The characters whose full upper-case mapping is made of ASCII letters; anything else that is
  // not ASCII can never match a command name, so it is kept as it is.
  static constexpr std::pair<std::string_view, std::string_view> kSpecial[] = {
      {"\xC5\xBF", "S"},        // long s
      {"\xC4\xB1", "I"},        // dotless i
      {"\xC3\x9F", "SS"},       // sharp s
      {"\xEF\xAC\x80", "FF"},   {"\xEF\xAC\x81", "FI"},  {"\xEF\xAC\x82", "FL"},
      {"\xEF\xAC\x83", "FFI"},  {"\xEF\xAC\x84", "FFL"}, {"\xEF\xAC\x85", "ST"},
      {"\xEF\xAC\x86", "ST"},
  };
  std::string out;
  out.reserve(c.size());
  for (std::size_t i = 0; i < c.size();) {
    const char ch = c[i];
    if (ch >= 'a' && ch <= 'z') {
      out += static_cast<char>(ch - 32);
      ++i;
      continue;
    }
    bool mapped = false;
    for (const auto& [from, to] : kSpecial) {
      if (c.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) out += c[i++];
  }
  return out;
}

std::string redis_key_pattern(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = key.find(':', start);
    std::string_view seg = key.substr(start, colon == std::string_view::npos ? colon : colon - start);
    bool all_digits = !seg.empty();
    bool hex_id = seg.size() >= 8;
    bool has_digit = false;
    for (char ch : seg) {
      all_digits = all_digits && is_digit(ch);
      hex_id = hex_id && (is_hex(ch) || ch == '-');
      has_digit = has_digit || is_digit(ch);
    }
    const bool wild = all_digits || (hex_id && has_digit) || seg.find('@') != std::string_view::npos;
    out += wild ? std::string_view("*") : seg;
    if (colon == std::string_view::npos) break;
    out += ':';
    start = colon + 1;
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `i` (1 for ASCII), or 0.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return wire::is_well_formed_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  // The well-formed start is taken in one piece; the replacement rules begin at its end.
  const std::size_t valid = wire::valid_utf8_prefix(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, valid));
  for (std::size_t i = valid; i < bytes.size();) {
    const std::size_t n = utf8_length_at(bytes, i);
    if (n == 0) {
      // One replacement per broken sequence: a lead byte takes the continuation bytes that were
      // meant to follow it; a stray continuation byte stands alone.
      const unsigned char c = static_cast<unsigned char>(bytes[i]);
      const std::size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
      out += "\xEF\xBF\xBD";
      ++i;
      for (std::size_t k = 1; k < want && i < bytes.size() &&
                              (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
           ++k) {
        ++i;
      }
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

std::string take_utf8_lossy(std::string&& bytes) {
  if (wire::is_well_formed_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

}  // namespace tessary::sources::redis
