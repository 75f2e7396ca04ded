// The streaming JSON reader: a byte source bounded by size and the stop check, a record parser
// that captures each value's text without parsing its inside, and the walk of nested values.
#include "file_import/json_records.hpp"
#include "runtime/utf8.hpp"

#include <unistd.h>

#include <cerrno>
#include <unordered_set>

namespace tessary::file_import {

namespace {

// Streams a JSON array of objects, or one object per line, through a fixed buffer and hands each
// record to a sink as decoded keys with optional text. The opening byte picks the path: an array
// is parsed straight from the byte source, while JSON Lines are collected a line at a time and
// parsed from memory by the same templates. Parsing has two stages: a value is first captured as
// raw text, then RecordStep decodes or compacts it. RecordStep also carries the column list and
// row count from record to record. Source failures are sticky and look like end of input to the
// parser, so read_json_records asks for them before it reports a syntax error.
constexpr std::size_t kBuffer = 8192;

// Takes an int so that the -1 of an ended cursor can be passed in; it matches nothing here, which
// ends the skip_space loop.
bool json_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string position(std::uint64_t line, std::uint64_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The file under the reader.
class LimitedJsonSource {
 public:
  // Separates the ways a read can break off from a normal end of file, since peek() and get()
  // return -1 for all of them.
  enum class Failure { kNone, kStopped, kOverLimit, kReadFailure };

  // Keeps a reference to `stop`, which must therefore outlive the source, and never closes `fd`.
  // The buffer is allocated once and reused by each refill.
  LimitedJsonSource(int fd, const JsonStopCheck& stop, std::uint64_t max_bytes)
      : fd_(fd), stop_(stop), max_(max_bytes), buffer_(kBuffer) {}

  // The next byte, or -1 at the end or on a failure (see failure()).
  int peek() {
    // Equal positions mean the buffer is used up, which is also the starting state, so the first
    // peek triggers the first read.
    if (pos_ == len_ && !refill()) return -1;
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would become -1 and pass
    // for the end of input.
    return static_cast<unsigned char>(buffer_[pos_]);
  }
  int get() {
    const int c = peek();
    if (c < 0) return c;
    ++pos_;
    // Positions describe what has been consumed: after a line feed the column is 0, and after
    // three more bytes it is 3. Columns count bytes, not characters.
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    return c;
  }
  std::string where() const { return position(line_, column_); }
  Failure failure() const { return failure_; }
  std::uint64_t bytes() const { return count_; }

 private:
  bool refill() {
    // Once the source has ended or failed it makes no further read, so the first failure recorded
    // is the one that gets reported.
    if (failure_ != Failure::kNone || ended_) return false;
    // Asking here bounds the delay of a cancel to one buffer of input even inside one huge value,
    // where no record boundary is reached.
    if (stop_ && stop_()) {
      failure_ = Failure::kStopped;
      return false;
    }
    ssize_t got;
    // A read interrupted by a signal before any data arrived is repeated instead of being counted
    // as a failure.
    do {
      got = ::read(fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      failure_ = Failure::kReadFailure;
      return false;
    }
    if (got == 0) {
      ended_ = true;
      return false;
    }
    // The sum saturates at the largest value instead of wrapping, so an overflow cannot bring the
    // count back under the limit.
    count_ = count_ + static_cast<std::uint64_t>(got) < count_ ? UINT64_MAX : count_ + static_cast<std::uint64_t>(got);
    // The limit is tested before the new bytes become visible. With a limit of 10000 and full
    // reads, the first 8192 bytes are served, the second read raises the count to 16384, and none
    // of that second block reaches the parser.
    if (count_ > max_) {
      failure_ = Failure::kOverLimit;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  const JsonStopCheck& stop_;
  std::uint64_t max_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t count_ = 0, line_ = 1, column_ = 0;
  Failure failure_ = Failure::kNone;
  bool ended_ = false;
};

// A record line held in memory, read like the source.
class TextCursor {
 public:
  explicit TextCursor(std::string_view s) : s_(s) {}
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  int get() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }
  // The line is fixed at 1 and the column is the number of bytes consumed from this view.
  std::string where() const { return position(1, pos_); }
  std::size_t offset() const { return pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

template <class Cursor>
void skip_space(Cursor& c) {
  while (json_space(c.peek())) c.get();
}

// Appends the code point `cp` as UTF-8.
void put_utf8(std::string& out, std::uint32_t cp) { runtime::append_utf8(out, static_cast<char32_t>(cp)); }

// Gives -1 for a non-digit and also for the -1 of an ended cursor, so a cut-off escape fails like
// a bad one.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one JSON string (the cursor at its opening quote) into its decoded content; `raw`, when
// given, also receives its text as written.
template <class Cursor>
std::optional<std::string> read_string(Cursor& c, std::string& decoded, std::string* raw) {
  // Each byte of the string is consumed through here, which keeps `raw` an exact copy, quotes and
  // escapes included.
  auto take = [&]() {
    const int b = c.get();
    if (raw && b >= 0) *raw += static_cast<char>(b);
    return b;
  };
  take();  // the opening quote
  while (true) {
    int b = take();
    if (b < 0) return "EOF while parsing a string" + c.where();
    if (b == '"') return std::nullopt;
    // JSON allows control characters in strings only as escapes, so a literal line feed or tab
    // ends the parse.
    if (b < 0x20) return "control character in a string" + c.where();
    if (b == '\\') {
      const int e = take();
      switch (e) {
        case '"': decoded += '"'; break;
        case '\\': decoded += '\\'; break;
        case '/': decoded += '/'; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'u': {
          // Reads exactly four hex digits, or gives -1 at the first byte that is not one.
          auto four = [&]() -> int {
            int v = 0;
            for (int i = 0; i < 4; ++i) {
              const int h = hex_value(take());
              if (h < 0) return -1;
              v = v * 16 + h;
            }
            return v;
          };
          int cp = four();
          if (cp < 0) return "invalid escape" + c.where();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (take() != '\\' || take() != 'u') return "lone leading surrogate in hex escape" + c.where();
            const int low = four();
            if (low < 0xDC00 || low > 0xDFFF) return "lone leading surrogate in hex escape" + c.where();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return "lone trailing surrogate in hex escape" + c.where();
          }
          put_utf8(decoded, static_cast<std::uint32_t>(cp));
          break;
        }
        default:
          return "invalid escape" + c.where();
      }
      continue;
    }
    // A UTF-8 sequence, checked whole.
    const auto lead = static_cast<unsigned char>(b);
    // The lead byte fixes the length. 0xC0 and 0xC1 could only start overlong forms and 0xF5
    // upwards lies beyond U+10FFFF, so these get length 0, as do stray continuation bytes.
    std::size_t len = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >= 0xE0 && lead <= 0xEF) ? 3
                                       : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
    if (len == 0) return "invalid UTF-8 in a string" + c.where();
    decoded += static_cast<char>(b);
    for (std::size_t k = 1; k < len; ++k) {
      const int n = take();
      if (n < 0 || (n & 0xC0) != 0x80) return "invalid UTF-8 in a string" + c.where();
      // Some lead bytes narrow the range of the second byte: after 0xE0 and 0xF0 low values would
      // be overlong forms, after 0xED high ones would encode surrogates, and after 0xF4 high ones
      // would pass U+10FFFF.
      if (k == 1 && ((lead == 0xE0 && n < 0xA0) || (lead == 0xED && n >= 0xA0) || (lead == 0xF0 && n < 0x90) ||
                     (lead == 0xF4 && n >= 0x90)))
        return "invalid UTF-8 in a string" + c.where();
      decoded += static_cast<char>(n);
    }
  }
}

// The text of one value as written: strings whole, arrays and objects by counting brackets
// (their inside is checked later), scalars up to the next delimiter.
template <class Cursor>
std::optional<std::string> capture_value(Cursor& c, std::string& raw) {
  // `raw` must be empty on entry, because the scalar branch takes an empty result as a missing
  // value.
  const int first = c.peek();
  if (first < 0) return "EOF while parsing a value" + c.where();
  if (first == '"') {
    // The decoded text is thrown away here; this pass only finds the closing quote and checks the
    // content, and RecordStep decodes the captured text later.
    std::string ignored;
    return read_string(c, ignored, &raw);
  }
  if (first == '[' || first == '{') {
    // A counter replaces recursion, so deep input costs no call stack. Bracket kinds are not
    // matched here: `[}` is captured as a complete value and refused afterwards by walk_nested.
    std::uint64_t depth = 0;
    bool in_string = false, escaped = false;
    while (true) {
      const int b = c.get();
      if (b < 0) return "EOF while parsing a nested value" + c.where();
      raw += static_cast<char>(b);
      // Brackets inside strings must not count, and an escaped quote must not end the string. In
      // `["a\"]"]` the first `]` is skipped because the backslash keeps the string open.
      if (in_string) {
        if (escaped) escaped = false;
        else if (b == '\\') escaped = true;
        else if (b == '"') in_string = false;
        continue;
      }
      if (b == '"') {
        in_string = true;
      } else if (b == '[' || b == '{') {
        ++depth;
      } else if (b == ']' || b == '}') {
        if (--depth == 0) return std::nullopt;
      }
    }
  }
  while (true) {
    // The delimiter is only peeked at, since parse_record still has to read the comma or brace
    // itself. Whether the text is a valid scalar is decided later by scalar_length.
    const int b = c.peek();
    if (b < 0 || json_space(b) || b == ',' || b == '}' || b == ']') break;
    raw += static_cast<char>(c.get());
  }
  if (raw.empty()) return "expected a value" + c.where();
  return std::nullopt;
}

// `key` is decoded, while `value` is still the JSON text as written.
struct RawPair {
  std::string key, value;
};

// One object: its keys decoded and unique, its values as written.
template <class Cursor>
std::optional<std::string> parse_record(Cursor& c, std::vector<RawPair>& out) {
  // Clearing first lets the caller reuse one vector for all records. On success the cursor stands
  // just after the closing brace; an empty object succeeds with no pairs.
  out.clear();
  skip_space(c);
  if (c.peek() != '{') return "expected an object" + c.where();
  c.get();
  skip_space(c);
  if (c.peek() == '}') {
    c.get();
    return std::nullopt;
  }
  std::unordered_set<std::string> keys;
  while (true) {
    skip_space(c);
    // Also refuses a trailing comma: after `{"a":1,` the next byte is `}` and not a quote.
    if (c.peek() != '"') return "key must be a string" + c.where();
    RawPair pair;
    if (auto e = read_string(c, pair.key, nullptr)) return e;
    if (!keys.insert(pair.key).second) return "JSON object contains duplicate key `" + pair.key + "`" + c.where();
    skip_space(c);
    if (c.get() != ':') return "expected `:`" + c.where();
    skip_space(c);
    if (auto e = capture_value(c, pair.value)) return e;
    out.push_back(std::move(pair));
    skip_space(c);
    const int b = c.get();
    if (b == '}') return std::nullopt;
    if (b != ',') return "expected `,` or `}`" + c.where();
  }
}

// The writer's form of a decoded string.
void encode_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A JSON number, true, false or null at `s[pos]`; its length, or 0.
std::size_t scalar_length(std::string_view s, std::size_t pos) {
  // Measures a prefix only, so a caller must check what follows: `nullx` gives 4 and `01` gives 1,
  // because a leading zero ends the integer part. `-`, `1.` and `1e` give 0. `pos` may equal the
  // size of the text but not exceed it.
  const std::string_view rest = s.substr(pos);
  for (std::string_view word : {"true", "false", "null"})
    if (rest.starts_with(word)) return word.size();
  std::size_t i = pos;
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (s[i] == '0') ++i;
  else while (digit(i)) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return 0;
    while (digit(i)) ++i;
  }
  return i - pos;
}

// Walks a nested value with a stack of its own; the compact text or a description.
std::optional<std::string> walk_nested(std::string_view text, std::string& out) {
  // One open array or object; `keys` is filled for objects only and serves the duplicate check.
  struct Frame {
    bool object;
    std::unordered_set<std::string> keys;
  };
  std::vector<Frame> stack;
  TextCursor c(text);
  // The loop has two states: a value is due, or a value has just ended and a comma, a closing
  // bracket or the end must follow. For `{ "a" : [1, 2] }` the output is `{"a":[1,2]}`. On an
  // error `out` holds a partial text, which json_value_text discards.
  bool need_value = true;
  while (true) {
    skip_space(c);
    if (need_value) {
      const int b = c.peek();
      if (b == '[' || b == '{') {
        // The test comes before the push, so 127 open levels are accepted and the next opening
        // bracket is refused.
        if (stack.size() >= kMaxJsonDepth) return "nesting deeper than 127 levels" + c.where();
        c.get();
        out += static_cast<char>(b);
        stack.push_back({b == '{', {}});
        skip_space(c);
        const int close = c.peek();
        // Empty containers are closed at once; otherwise the value state would meet the closing
        // bracket and report a missing value.
        if (close == (b == '{' ? '}' : ']')) {
          c.get();
          out += static_cast<char>(close);
          stack.pop_back();
          need_value = false;
          continue;
        }
        if (b == '{') {
          if (c.peek() != '"') return "key must be a string" + c.where();
          std::string key;
          if (auto e = read_string(c, key, nullptr)) return e;
          // The first key of an object needs no duplicate test because its set is still empty;
          // later keys are tested in the comma branch.
          stack.back().keys.insert(key);
          encode_string(out, key);
          skip_space(c);
          if (c.get() != ':') return "expected `:`" + c.where();
          out += ':';
        }
        continue;
      }
      if (b == '"') {
        std::string decoded;
        if (auto e = read_string(c, decoded, nullptr)) return e;
        encode_string(out, decoded);
      } else {
        const std::size_t n = scalar_length(text, c.offset());
        if (n == 0) return "expected a value" + c.where();
        // Numbers are copied as written and never converted, so long digit runs and forms such as
        // 1.0 or 1e5 keep their text.
        out.append(text.substr(c.offset(), n));
        for (std::size_t i = 0; i < n; ++i) c.get();
      }
      need_value = false;
      continue;
    }
    // The outermost value is complete, so only the end of the text may follow.
    if (stack.empty()) {
      if (c.peek() >= 0) return "trailing characters" + c.where();
      return std::nullopt;
    }
    const int b = c.get();
    Frame& top = stack.back();
    if (b == ',') {
      out += ',';
      if (top.object) {
        skip_space(c);
        if (c.peek() != '"') return "key must be a string" + c.where();
        std::string key;
        if (auto e = read_string(c, key, nullptr)) return e;
        if (!top.keys.insert(key).second) return "JSON object contains duplicate key `" + key + "`" + c.where();
        encode_string(out, key);
        skip_space(c);
        if (c.get() != ':') return "expected `:`" + c.where();
        out += ':';
      }
      // After a comma a value is mandatory, which is why `[1,]` fails with "expected a value".
      need_value = true;
    } else if (b == (top.object ? '}' : ']')) {
      out += static_cast<char>(b);
      stack.pop_back();
    } else {
      return std::string(top.object ? "expected `,` or `}`" : "expected `,` or `]`") + c.where();
    }
  }
}

// `text` must begin with a quote, since read_string consumes its first byte untested; both callers
// look at it beforehand.
std::optional<std::string> decode_top_string(std::string_view text, std::string& out) {
  TextCursor c(text);
  if (auto e = read_string(c, out, nullptr)) return e;
  skip_space(c);
  if (c.peek() >= 0) return "trailing characters" + c.where();
  return std::nullopt;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && json_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && json_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// What the records of one read share: the columns, the count and the step of each record.
struct RecordStep {
  // The limits, stop check and sink are references, so a step must not outlive the
  // read_json_records call that built it.
  const JsonLimits& limits;
  const JsonStopCheck& stop;
  const JsonRecordSink& sink;
  JsonReadSummary summary;
  std::unordered_set<std::string> known;
  JsonRecordPairs pairs;

  std::optional<std::string> operator()(std::vector<RawPair>& record) {
    if (stop && stop()) return "JSON import cancelled.";
    // Tested before the row is counted, so exactly max_rows records pass and the next one is
    // refused.
    if (summary.rows >= limits.max_rows)
      return "JSON input exceeds the " + std::to_string(limits.max_rows) + " row limit.";
    pairs.clear();
    // New keys are counted before any is added, so a record that breaks the column limit leaves
    // `known` and the column list unchanged. With 999 known columns and a limit of 1000, a record
    // with two new keys is refused.
    std::uint64_t fresh = 0;
    for (auto& p : record) {
      auto v = json_record_value(p.value);
      if (!v) return v.error();
      if (!known.contains(p.key)) ++fresh;
      pairs.emplace_back(p.key, std::move(*v));
    }
    // Keys repeat nowhere in one record, so the fresh ones are distinct.
    if (summary.columns.size() + fresh > limits.max_columns)
      return "JSON input has more than " + std::to_string(limits.max_columns) + " columns.";
    for (const auto& p : pairs)
      if (known.insert(p.first).second) summary.columns.push_back(p.first);
    ++summary.rows;
    // The sink runs last because it may move the values out of `pairs`; nothing reads them
    // afterwards, and the next record clears the vector. Without a sink the read only collects
    // columns and counts.
    return sink ? sink(pairs) : std::nullopt;
  }

  static Result<std::optional<std::string>> json_record_value(std::string_view raw) {
    const std::string_view v = trim_space(raw);
    // The bare word null becomes a missing value, while the string "null" still has its quotes at
    // this point and keeps its four letters as content.
    if (v == "null") return std::optional<std::string>();
    if (!v.empty() && v.front() == '"') {
      std::string out;
      if (auto e = decode_top_string(v, out)) return fail("Malformed JSON string: " + *e);
      return std::optional<std::string>(std::move(out));
    }
    auto t = json_value_text(v);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
  }
};

}  // namespace

Result<std::string> json_value_text(std::string_view value) {
  const std::string_view v = trim_space(value);
  if (v.empty()) return fail("Malformed empty JSON value.");
  std::string out;
  // Unlike json_record_value, this returns a string with its quotes, re-encoded in the writer's
  // form; a record's top-level strings therefore do not come through here.
  if (v.front() == '"') {
    std::string decoded;
    if (auto e = decode_top_string(v, decoded)) return fail("Malformed JSON string: " + *e);
    encode_string(out, decoded);
    return out;
  }
  if (v.front() == '[' || v.front() == '{') {
    if (auto e = walk_nested(v, out))
      return fail(std::string(v.front() == '[' ? "Malformed nested JSON array: " : "Malformed nested JSON object: ") + *e);
    return out;
  }
  // The measured length must cover the whole text, which rejects a valid prefix followed by more,
  // as in `01` or `truex`.
  if (scalar_length(v, 0) != v.size()) return fail("Malformed JSON scalar: expected one number, true, false or null");
  return std::string(v);
}

Result<JsonReadSummary> read_json_records(int fd, const JsonLimits& limits, const JsonStopCheck& stop,
                                          const JsonRecordSink& sink) {
  if (limits.max_bytes == 0) return fail("JSON input byte limit must be greater than zero.");
  if (limits.max_rows == 0) return fail("JSON row limit must be greater than zero.");
  if (limits.max_columns == 0) return fail("JSON column limit must be greater than zero.");
  if (stop && stop()) return fail("JSON import cancelled.");
  LimitedJsonSource source(fd, stop, limits.max_bytes);
  auto source_failure = [&]() -> std::optional<std::string> {
    switch (source.failure()) {
      case LimitedJsonSource::Failure::kNone: return std::nullopt;
      case LimitedJsonSource::Failure::kStopped: return "JSON import cancelled.";
      case LimitedJsonSource::Failure::kOverLimit: return "JSON input exceeds its byte limit.";
      case LimitedJsonSource::Failure::kReadFailure: return "The JSON file could not be read.";
    }
    return std::nullopt;
  };
  skip_space(source);
  if (auto f = source_failure()) return fail(std::move(*f));
  const int first = source.peek();
  // Reached for an empty file and for one holding only white space; a failure of the source takes
  // precedence over that message.
  if (first < 0) {
    if (auto f = source_failure()) return fail(std::move(*f));
    return fail("JSON input is empty.");
  }
  if (first != '{' && first != '[') return fail("JSON input must be an array of objects or JSONL objects.");

  RecordStep step{limits, stop, sink, {}, {}, {}};
  std::vector<RawPair> record;
  // An opening brace selects JSON Lines, where each object must fit on one line. An object spread
  // over several lines fails at its first line.
  if (first == '{') {
    std::string line;
    while (true) {
      if (stop && stop()) return fail("JSON import cancelled.");
      line.clear();
      int b;
      while ((b = source.get()) >= 0 && b != '\n') line += static_cast<char>(b);
      // Must precede the parse: a read that broke off leaves half a line, which would otherwise be
      // reported as malformed.
      if (auto f = source_failure()) return fail(std::move(*f));
      const std::string_view text = trim_space(line);
      // Blank lines are skipped without counting as rows, and trimming has already removed the
      // carriage return of a CRLF ending.
      if (!text.empty()) {
        TextCursor c(text);
        auto e = parse_record(c, record);
        if (!e) {
          skip_space(c);
          if (c.peek() >= 0) e = "trailing characters after the object" + c.where();
        }
        if (e) return fail("Malformed JSONL record: " + *e);
        if (auto s = step(record)) return fail(std::move(*s));
      }
      // The end is tested after the line has been handled, so a last record without a line feed is
      // still read.
      if (b < 0) break;
    }
  } else {
    std::optional<std::string> problem;
    source.get();
    skip_space(source);
    // An empty array is accepted here with no rows and no columns; the caller decides whether that
    // is usable.
    if (source.peek() == ']') {
      source.get();
    } else {
      while (true) {
        if (auto e = parse_record(source, record)) {
          problem = std::move(e);
          break;
        }
        if (auto s = step(record)) {
          problem = *s + source.where();
          break;
        }
        skip_space(source);
        const int b = source.get();
        if (b == ']') break;
        if (b != ',') {
          problem = (b < 0 ? std::string("EOF while parsing a list") : std::string("expected `,` or `]`")) + source.where();
          break;
        }
      }
    }
    if (!problem) {
      skip_space(source);
      if (source.peek() >= 0) problem = "trailing characters" + source.where();
    }
    // Both tests come before `problem` because a stop or a failed read also surfaces as one, for
    // example as an unexpected EOF, and the real cause should be named.
    if (stop && stop()) return fail("JSON import cancelled.");
    if (auto f = source_failure()) return fail(std::move(*f));
    if (problem) return fail("Malformed JSON input: " + *problem);
  }
  step.summary.bytes = source.bytes();
  return std::move(step.summary);
}

}  // namespace tessary::file_import
