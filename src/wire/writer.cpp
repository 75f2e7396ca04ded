#include "wire/writer.hpp"

#include <charconv>
#include <cmath>

#include "wire/json_scan.hpp"
#include "wire/utf8.hpp"
#include "wire/value.hpp"

namespace tessary::wire {

namespace {

// 0: unchanged; otherwise the escape letter, or 'u' for \u00xx.
constexpr char kEscape[32] = {'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
                              'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u'};

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p != end) {
    p = plain_json_run_end(p, end);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = detail::utf8_sequence_length(p, end);
      if (n != 0) {
        p += n;
        continue;
      }
      // A byte that is not UTF-8 would make the text unreadable, by us and by any strict
      // reader: it becomes U+FFFD, as a lossy UTF-8 decoding would show it.
      out.append(run, p);
      out.append("\xEF\xBF\xBD");
      run = ++p;
      continue;
    }
    out.append(run, p);
    out.push_back('\\');
    if (c == '"' || c == '\\') {
      out.push_back(static_cast<char>(c));
    } else if (kEscape[c] != 'u') {
      out.push_back(kEscape[c]);
    } else {
      out.append("u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = ++p;
  }
  out.append(run, p);
  out.push_back('"');
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  comma_ = true;
}

void Writer::key(std::string_view k) {
  separate();
  append_json_string(out_, k);
  out_.push_back(':');
  comma_ = false;
}

void Writer::null() {
  separate();
  out_.append("null");
  comma_ = true;
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  comma_ = true;
}

void Writer::u64(std::uint64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::i64(std::int64_t n) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  comma_ = true;
}

void Writer::f64(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  separate();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out_.append(text);
  // A whole number keeps a fraction so that it reads back as a floating-point value.
  if (text.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
  comma_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  append_json_string(out_, s);
  comma_ = true;
}

void Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  comma_ = true;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      null();
      return;
    case Type::kBool:
      boolean(v.as_bool());
      return;
    case Type::kNumber:
      raw(v.number_text());
      return;
    case Type::kString:
      string(v.as_string());
      return;
    case Type::kArray:
      begin_array();
      for (const Value& item : v.items()) value(item);
      end_array();
      return;
    case Type::kObject:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

}  // namespace tessary::wire
