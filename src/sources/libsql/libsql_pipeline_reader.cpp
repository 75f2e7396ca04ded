// The pipeline body read in place, without a tree of JSON values: a response may be 32 MiB of
// rows, and a tree of it would cost many times that in memory and most of the read's time.
//
// The reader is strict JSON (one value, nothing but white space after it, valid UTF-8, nesting
// at most 128 deep) and strict records: a key that a record lists may occur once, a listed value
// must have its JSON type, a required key must be there, a "type" must be known; keys a record
// does not list are passed over. A record whose kind is told by "type" may carry that key at
// any position: its other members are first passed over and remembered, then read once the kind
// is known.
#include "sources/libsql/libsql_protocol.hpp"
#include "runtime/utf8.hpp"

#include <string_view>

namespace tessary::sources {

namespace {

constexpr int kMaxDepth = 128;

class Cursor {
 public:
  explicit Cursor(std::string_view text) : s_(text) {}

  size_t pos() const { return i_; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  // A string; its decoded text goes to `out` when given.
  bool string(std::string* out) {
    if (peek() != '"') return false;
    ++i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        char e = s_[i_++];
        char simple = e == '"' ? '"' : e == '\\' ? '\\' : e == '/' ? '/' : e == 'b' ? '\b' : e == 'f' ? '\f'
                    : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\0';
        if (simple) {
          if (out) *out += simple;
          continue;
        }
        if (e != 'u') return false;
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
          i_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      // A run of plain characters is copied at once.
      size_t start = i_;
      while (i_ < s_.size()) {
        auto b = static_cast<unsigned char>(s_[i_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        if (b < 0x80) {
          ++i_;
        } else if (!utf8_sequence()) {
          return false;
        }
      }
      if (out) out->append(s_.substr(start, i_ - start));
    }
    return false;
  }

  // A number as written (JSON grammar).
  bool number(std::string* out) {
    ws();
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !is_digit(s_[i_])) return false;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (out) out->assign(s_.substr(start, i_ - start));
    return true;
  }

  bool literal(std::string_view word) {
    ws();
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Any value, checked and passed over.
  bool skip() {
    switch (peek()) {
      case '"': return string(nullptr);
      case '{': return object([&](const std::string&) { return skip(); });
      case '[': return array([&] { return skip(); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // Calls `member(key)` with the cursor before each member's value; the callback reads it.
  template <class F>
  bool object(F&& member) {
    if (peek() != '{' || ++depth_ > kMaxDepth) return false;
    ++i_;
    if (peek() == '}') {
      ++i_;
      --depth_;
      return true;
    }
    std::string key;
    while (true) {
      key.clear();
      if (!string(&key) || peek() != ':') return false;
      ++i_;
      if (!member(key)) return false;
      char c = peek();
      if (c != '}' && c != ',') return false;
      ++i_;
      if (c == '}') break;
    }
    --depth_;
    return true;
  }

  template <class F>
  bool array(F&& item) {
    if (peek() != '[' || ++depth_ > kMaxDepth) return false;
    ++i_;
    if (peek() == ']') {
      ++i_;
      --depth_;
      return true;
    }
    while (true) {
      if (!item()) return false;
      char c = peek();
      if (c != ']' && c != ',') return false;
      ++i_;
      if (c == ']') break;
    }
    --depth_;
    return true;
  }

  // A cursor over the value that begins at `pos` (a member remembered earlier), as deep as this.
  Cursor at(size_t pos) const {
    Cursor c(s_);
    c.i_ = pos;
    c.depth_ = depth_;
    return c;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    return true;
  }

  // One multi-byte UTF-8 sequence at i_ (well formed: no overlong form, no surrogate, at most
  // U+10FFFF).
  bool utf8_sequence() {
    auto b0 = static_cast<unsigned char>(s_[i_]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i_ + n > s_.size()) return false;
    auto b1 = static_cast<unsigned char>(s_[i_ + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (size_t k = 2; k < n; ++k) {
      auto b = static_cast<unsigned char>(s_[i_ + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i_ += n;
    return true;
  }

  static void append_utf8(std::string& out, uint32_t c) { runtime::append_utf8(out, static_cast<char32_t>(c)); }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
};

// A member remembered by a record whose kind is told by "type": where its value begins and how
// often the key occurred.
struct Remembered {
  size_t pos = 0;
  int count = 0;
  bool once() const { return count == 1; }
  bool remember(Cursor& c) {
    if (count++ == 0) {
      c.ws();
      pos = c.pos();
    }
    return c.skip();
  }
};

// A string or null (absent is nothing); a listed key that repeats refuses the record.
bool optional_string(Cursor& c, int& seen, std::optional<std::string>& out) {
  if (++seen > 1) return false;
  if (c.peek() == 'n') return c.literal("null");
  std::string text;
  if (!c.string(&text)) return false;
  out = std::move(text);
  return true;
}

bool read_kind(Cursor& c, int& seen, std::string& type) {
  if (++seen > 1) return false;
  return c.string(&type);
}

bool read_value(Cursor& c, LibsqlValue& out) {
  std::string type;
  int types = 0;
  Remembered value, base64;
  bool ok = c.object([&](const std::string& key) {
    if (key == "type") return read_kind(c, types, type);
    if (key == "value") return value.remember(c);
    if (key == "base64") return base64.remember(c);
    return c.skip();
  });
  if (!ok || types != 1) return false;
  if (type == "null") {
    out.kind = LibsqlValue::Kind::kNull;
    return true;
  }
  if (type == "blob") {
    Cursor b = c.at(base64.pos);
    out.kind = LibsqlValue::Kind::kBlob;
    return base64.once() && b.string(&out.text);
  }
  if (!value.once()) return false;
  Cursor v = c.at(value.pos);
  if (type == "integer") {
    out.kind = LibsqlValue::Kind::kInteger;
    return v.string(&out.text);
  }
  if (type == "float") {
    out.kind = LibsqlValue::Kind::kFloat;
    return v.number(&out.text);
  }
  if (type == "text") {
    out.kind = LibsqlValue::Kind::kText;
    return v.string(&out.text);
  }
  return false;
}

bool read_statement_result(Cursor& c, LibsqlStatementResult& out) {
  int cols = 0, rows = 0;
  bool ok = c.object([&](const std::string& key) {
    if (key == "cols") {
      if (++cols > 1) return false;
      return c.array([&] {
        LibsqlColumn col;
        int names = 0, decltypes = 0;
        bool read = c.object([&](const std::string& k) {
          if (k == "name") return optional_string(c, names, col.name);
          if (k == "decltype") return optional_string(c, decltypes, col.decltype_);
          return c.skip();
        });
        if (read) out.cols.push_back(std::move(col));
        return read;
      });
    }
    if (key == "rows") {
      if (++rows > 1) return false;
      return c.array([&] {
        std::vector<LibsqlValue> row;
        row.reserve(out.cols.size());
        bool read = c.array([&] {
          row.emplace_back();
          return read_value(c, row.back());
        });
        if (read) out.rows.push_back(std::move(row));
        return read;
      });
    }
    return c.skip();
  });
  return ok && cols == 1 && rows == 1;
}

bool read_description(Cursor& c, LibsqlDescription& out) {
  int readonly = 0, params = 0;
  bool ok = c.object([&](const std::string& key) {
    if (key == "is_readonly") {
      if (++readonly > 1) return false;
      out.is_readonly = c.peek() == 't';
      return c.literal(out.is_readonly ? "true" : "false");
    }
    if (key == "params") {
      if (++params > 1) return false;
      return c.array([&] {
        ++out.params;
        return c.skip();
      });
    }
    return c.skip();
  });
  return ok && readonly == 1 && params == 1;
}

bool read_response(Cursor& c, LibsqlStreamResponse& out) {
  std::string type;
  int types = 0;
  Remembered result;
  bool ok = c.object([&](const std::string& key) {
    if (key == "type") return read_kind(c, types, type);
    if (key == "result") return result.remember(c);
    return c.skip();
  });
  if (!ok || types != 1) return false;
  if (type == "close") {
    out.type = LibsqlStreamResponse::Type::kClose;
    return true;
  }
  if (!result.once()) return false;
  Cursor r = c.at(result.pos);
  if (type == "describe") {
    out.type = LibsqlStreamResponse::Type::kDescribe;
    return read_description(r, out.description);
  }
  if (type == "execute") {
    out.type = LibsqlStreamResponse::Type::kExecute;
    return read_statement_result(r, out.result);
  }
  return false;
}

bool read_stream_result(Cursor& c, LibsqlStreamResult& out) {
  std::string type;
  int types = 0;
  Remembered response, error;
  bool ok = c.object([&](const std::string& key) {
    if (key == "type") return read_kind(c, types, type);
    if (key == "response") return response.remember(c);
    if (key == "error") return error.remember(c);
    return c.skip();
  });
  if (!ok || types != 1) return false;
  if (type == "ok") {
    out.ok = true;
    if (!response.once()) return false;
    Cursor r = c.at(response.pos);
    return read_response(r, out.response);
  }
  if (type == "error") {
    out.ok = false;
    if (!error.once()) return false;
    Cursor e = c.at(error.pos);
    int codes = 0;
    return e.object([&](const std::string& key) {
      if (key == "code") return optional_string(e, codes, out.error_code);
      return e.skip();
    });
  }
  return false;
}

}  // namespace

Result<LibsqlPipeline> read_libsql_pipeline(std::string_view body) {
  Cursor c(body);
  LibsqlPipeline out;
  int batons = 0, results = 0;
  bool ok = c.object([&](const std::string& key) {
    if (key == "baton") {
      if (++batons > 1) return false;
      c.ws();
      size_t start = c.pos();
      if (!c.skip()) return false;
      out.baton_json.assign(body.substr(start, c.pos() - start));
      return true;
    }
    if (key == "results") {
      if (++results > 1) return false;
      return c.array([&] {
        out.results.emplace_back();
        return read_stream_result(c, out.results.back());
      });
    }
    return c.skip();
  });
  if (!ok || batons != 1 || results != 1 || !c.at_end()) return fail(std::string(kLibsqlInvalidResponse));
  return out;
}

}  // namespace tessary::sources
