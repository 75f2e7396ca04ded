/*
 * Builds, compares, parses and prints JSON values, and can also slice the members of an object
 * without building a tree. parse_json hands the text to a Parser, whose methods call one another
 * recursively and share one forward-moving cursor and one error text; the first failure returns
 * false through every level, and run() turns it into the result. The raw functions work separately
 * on string views: they find where values end by quotes and brackets, and go through parse_json
 * only to decode keys. Numbers stay text throughout, and classify_number interprets that text on
 * request.
 */
#include "wire/value.hpp"
#include "wire/json_scan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wire/utf8.hpp"
#include "wire/writer.hpp"
#include "runtime/utf8.hpp"

namespace tessary::wire {

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::number_text(std::string text) {
  Value v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::number(std::uint64_t n) { return number_text(std::to_string(n)); }
Value Value::number(std::int64_t n) { return number_text(std::to_string(n)); }

// JSON has no spelling for NaN or infinity, so these become null before the writer is reached. A
// finite number is stored as the text that Writer gives it, so it compares and prints like a
// parsed one.
Value Value::number(double d) {
  if (!std::isfinite(d)) return Value();
  std::string out;
  Writer(out).f64(d);
  return number_text(std::move(out));
}

Value Value::array() {
  Value v;
  v.type_ = Type::kArray;
  return v;
}

Value Value::object() {
  Value v;
  v.type_ = Type::kObject;
  return v;
}

// A linear scan in insertion order, so when a key occurs twice the earlier member wins.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::push_back(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

// The returned reference points into the member vector, so a later add to the same object may
// invalidate it.
Value& Value::add(std::string key, Value v) {
  members_.push_back(Member{std::move(key), std::move(v)});
  return members_.back().value;
}

// Compares content only: offsets are ignored, so a parsed value can equal one built in code.
// Numbers compare by their text, which makes 1 and 1.0 different, and object members must match in
// order as well as in key and value.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return a.bool_ == b.bool_;
    case Type::kNumber:
    case Type::kString:
      return a.text_ == b.text_;
    case Type::kArray:
      return a.items_ == b.items_;
    case Type::kObject:
      return a.members_ == b.members_;
  }
  return false;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  // An offset past the end is clamped, so the loop never reads beyond the text.
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

NumberInfo classify_number(std::string_view text) {
  NumberInfo n;
  // A fraction or an exponent makes the number a float even when its value is whole: 5432.0 and
  // 1e3 are both kFloat.
  bool integral = text.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t magnitude = 0;
    // from_chars takes no minus sign for an unsigned type, so the sign was cut off first. On
    // overflow ec is set and the number falls through to the double below, as 18446744073709551616
    // does.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      if (!negative) {
        n.kind = NumberInfo::kPositive;
        n.u = magnitude;
        return n;
      }
      // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
      // accepted. It is mapped to INT64_MIN directly because the cast and negation cannot go
      // through +2^63; -9223372036854775809 is already too large and becomes a double.
      if (magnitude <= (std::uint64_t{1} << 63)) {
        n.kind = NumberInfo::kNegative;
        n.i = magnitude == (std::uint64_t{1} << 63) ? INT64_MIN
                                                     : -static_cast<std::int64_t>(magnitude);
        if (n.i == 0) {  // "-0" is zero
          n.kind = NumberInfo::kPositive;
          n.u = 0;
        }
        return n;
      }
    }
  }
  n.kind = NumberInfo::kFloat;
  // strtod needs a terminated string, which a view does not promise, hence the copy.
  n.d = std::strtod(std::string(text).c_str(), nullptr);
  return n;
}

namespace {

// Recursive descent over one text that must outlive the parser, since only pointers into it are
// kept. A method that returns false has already set error_, so callers pass the false on and touch
// nothing more; the partly built tree is dropped in run().
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), options_(options) {}

  Result<Value> run() {
    Value v;
    skip_ws();
    if (!parse_value(v, 0)) return fail(std::move(error_));
    skip_ws();
    if (p_ != end_) {
      // Steps over the first extra byte so that the reported column is that byte's own.
      ++p_;
      return fail(message("trailing characters"));
    }
    return v;
  }

 private:
  std::string message(std::string_view what) const {
    return std::string(what) +
           position_suffix(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                           static_cast<std::size_t>(p_ - begin_));
  }
  bool error(std::string_view what) {
    error_ = message(what);
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      // A word cut short, such as "tru", is an end-of-input error, while a wrong letter is
      // "expected ident".
      if (p_ == end_) return error("EOF while parsing a value");
      if (*p_ != c) {
        ++p_;
        return error("expected ident");
      }
      ++p_;
    }
    return true;
  }

  // `out` must arrive as a fresh null value: the null case sets only the offset and relies on the
  // type already being right. `depth` is the number of arrays and objects around this value, 0 at
  // the top.
  bool parse_value(Value& out, int depth) {
    if (p_ == end_) return error("EOF while parsing a value");
    out.set_offset(static_cast<std::size_t>(p_ - begin_));
    switch (*p_) {
      case 'n':
        ++p_;
        return literal("ull");
      case 't':
        ++p_;
        out = Value::boolean(true);
        // Assigning a new Value resets the offset set above, so it is set again; the cursor is
        // already past the first letter, hence the minus one.
        out.set_offset(static_cast<std::size_t>(p_ - 1 - begin_));
        return literal("rue");
      case 'f':
        ++p_;
        out = Value::boolean(false);
        out.set_offset(static_cast<std::size_t>(p_ - 1 - begin_));
        return literal("alse");
      case '"': {
        std::size_t at = static_cast<std::size_t>(p_ - begin_);
        out = Value::string(std::string());
        out.set_offset(at);
        ++p_;
        // The content is appended straight into the value's own text, so no temporary string is
        // needed.
        return parse_string(out.as_string());
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        ++p_;
        return error("expected value");
    }
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return error("EOF while parsing a value");
    // After a leading zero no more digits are taken. For "01" the number ends at 0, and the caller
    // then rejects the 1 as trailing characters or as a missing comma or bracket.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      ++p_;
      return error("invalid number");
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return error("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') {
        ++p_;
        return error("invalid number");
      }
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return error("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') {
        ++p_;
        return error("invalid number");
      }
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    std::size_t at = static_cast<std::size_t>(start - begin_);
    // The exact source text is kept, so 1.50 and integers of any length survive unchanged.
    out = Value::number_text(std::string(start, p_));
    out.set_offset(at);
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return error("EOF while parsing a string");
      int h = hex(*p_++);
      if (h < 0) return error("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
    }
    return true;
  }

  static void append_utf8(std::string& s, unsigned cp) { runtime::append_utf8(s, static_cast<char32_t>(cp)); }

  // Called after the opening quote.
  bool parse_string(std::string& out) {
    for (;;) {
      const char* run = p_;
      // The run must end at the end of the text, a quote, a control character, a non-ASCII byte or
      // a backslash, because whatever the tests below do not catch is handled as a backslash.
      p_ = plain_json_run_end(p_, end_);
      out.append(run, p_);
      if (p_ == end_) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        // Without validation a non-ASCII byte is copied by itself, and the rest of its sequence
        // follows on later turns of the loop.
        std::size_t n = options_.validate_utf8 ? detail::utf8_sequence_length(p_, end_) : 1;
        if (n == 0) {
          ++p_;
          return error("invalid unicode code point");
        }
        out.append(p_, n);
        p_ += n;
        continue;
      }
      if (c < 0x20) {
        ++p_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++p_;  // backslash
      if (p_ == end_) return error("EOF while parsing a string");
      char e = *p_++;
      if (const int plain = short_json_escape(e); plain >= 0) {
        out.push_back(static_cast<char>(plain));
        continue;
      }
      switch (e) {
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, so meeting one first is an
          // error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return error("unexpected end of hex escape");
            }
            p_ += 2;
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
  }

  bool parse_array(Value& out, int depth) {
    std::size_t at = static_cast<std::size_t>(p_ - begin_);
    // The outermost container has depth 1, so 127 nested levels pass and the 128th is refused
    // before anything inside it is read. This also bounds the recursion of the parser.
    if (depth > kMaxDepth) {
      ++p_;
      return error("recursion limit exceeded");
    }
    ++p_;
    out = Value::array();
    out.set_offset(at);
    skip_ws();
    if (p_ == end_) return error("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The item is parsed in place. The reference stays valid because nested parsing grows only
      // the item's own vectors, and this array grows again only on the next turn.
      Value& item = out.push_back(Value());
      if (!parse_value(item, depth)) return false;
      skip_ws();
      if (p_ == end_) return error("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // Checked here so that "[1,]" is reported as a trailing comma; otherwise the bracket would
        // reach parse_value and read as "expected value".
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return error("trailing comma");
        }
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      ++p_;
      return error("expected `,` or `]`");
    }
  }

  bool parse_object(Value& out, int depth) {
    std::size_t at = static_cast<std::size_t>(p_ - begin_);
    if (depth > kMaxDepth) {
      ++p_;
      return error("recursion limit exceeded");
    }
    ++p_;
    out = Value::object();
    out.set_offset(at);
    skip_ws();
    if (p_ == end_) return error("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    std::vector<Member>& members = out.members();
    for (;;) {
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ != '"') {
        ++p_;
        return error("key must be a string");
      }
      ++p_;
      std::string key;
      if (!parse_string(key)) return false;
      // Small objects compare each new key, after its escapes are decoded, with the earlier ones,
      // so a repeat is reported right at the key. A key that arrives when 32 members exist is not
      // scanned here, but it makes the object large enough for the sort at the end.
      if (options_.refuse_duplicate_keys && members.size() < kLinearLimit) {
        for (const Member& m : members) {
          if (m.key == key) return error("duplicate field `" + key + "`");
        }
      }
      skip_ws();
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ != ':') {
        ++p_;
        return error("expected `:`");
      }
      ++p_;
      skip_ws();
      members.push_back(Member{std::move(key), Value()});
      if (!parse_value(members.back().value, depth)) return false;
      skip_ws();
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return error("trailing comma");
        }
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      ++p_;
      return error("expected `,` or `}`");
    }
    // An object of exactly 32 members was fully covered by the scan, since its last key was
    // compared with the 31 before it; from 33 on the sort checks all keys together. The error
    // position is then the end of the object, not the repeated key.
    if (options_.refuse_duplicate_keys && members.size() > kLinearLimit) {
      // Large objects: one sort instead of a quadratic scan.
      std::vector<std::string_view> keys;
      keys.reserve(members.size());
      // The views point into the members' keys, so members must not change while they are in use.
      for (const Member& m : members) keys.push_back(m.key);
      std::sort(keys.begin(), keys.end());
      auto dup = std::adjacent_find(keys.begin(), keys.end());
      if (dup != keys.end()) return error("duplicate field `" + std::string(*dup) + "`");
    }
    return true;
  }

  static constexpr std::size_t kLinearLimit = 32;

  const char* p_;
  const char* begin_;
  const char* end_;
  ParseOptions options_;
  std::string error_;
};

void write_value(std::string& out, const Value& v) {
  Writer w(out);
  w.value(v);
}

}  // namespace

Result<Value> parse_json(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

namespace {

size_t skip_blank(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// The end of the string token that starts at s[i] (a quote), or npos.
size_t raw_string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Skips the byte after a backslash, so an escaped quote does not end the string and an escaped
    // backslash does not hide the real closing quote.
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

size_t raw_value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return raw_string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter and are not matched by kind; quoted ones are skipped
    // with their string. For {"a":"}"} the result is 9, the full length. The first byte is an
    // opener, so depth is at least 1 before it is lowered.
    size_t depth = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        i = raw_string_end(s, i);
        if (i == std::string_view::npos) return i;
        // The end of the string is one past its quote and the loop adds one more, so without this
        // step the closing bracket in ["x"] would be missed.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  const size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\r' && s[i] != '\n')
    ++i;
  // Any other value runs up to a comma, a closing bracket or white space, with no check of its
  // spelling. An empty run, as in {"a":,}, means that no value starts here.
  return i > start ? i : std::string_view::npos;
}

// The values are views into `s` and are valid only as long as its text is. Repeated keys are all
// returned in source order, since no comparison is made.
std::optional<std::vector<RawMember>> raw_object_members(std::string_view s) {
  std::vector<RawMember> out;
  size_t i = skip_blank(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_blank(s, i + 1);
  if (i < s.size() && s[i] == '}') return skip_blank(s, i + 1) == s.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t key_end = raw_string_end(s, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    // The key is parsed with its quotes as a JSON text of its own, which decodes its escapes and
    // rejects malformed ones.
    auto key = parse_json(s.substr(i, key_end - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = skip_blank(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_blank(s, i + 1);
    const size_t end = raw_value_end(s, i);
    if (end == std::string_view::npos) return std::nullopt;
    out.push_back({std::move(key->as_string()), s.substr(i, end - i)});
    i = skip_blank(s, end);
    if (i < s.size() && s[i] == ',') {
      // The loop then demands a quote, so a comma directly before the closing brace gives nullopt.
      i = skip_blank(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}' && skip_blank(s, i + 1) == s.size()) return out;
    return std::nullopt;
  }
}

Status check_strict_json(std::string_view text) {
  // The default options do the work here, refusing repeated keys and invalid UTF-8; the tree is
  // built only to be dropped.
  auto parsed = parse_json(text);
  if (!parsed) return fail(std::move(parsed.error()));
  return {};
}

std::string to_json(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace tessary::wire
