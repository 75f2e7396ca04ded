#include "sources/text_helpers.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "wire/utf8_text.hpp"

namespace tessary::sources {

namespace {

// Decodes one UTF-8 scalar at `i` (advancing it); invalid bytes count as one character each.
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + static_cast<size_t>(len) > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<size_t>(len);
  return c;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool setting_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c == '.' || c == '-' || c == ':';
}

bool setting_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!setting_char(c)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || (s[b] >= '\t' && s[b] <= '\r'))) ++b;
  while (e > b && (s[e - 1] == ' ' || (s[e - 1] >= '\t' && s[e - 1] <= '\r'))) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<std::string> first_quoted_fragment(std::string_view text) {
  size_t a = text.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = text.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(a + 1, b - a - 1));
}

std::string compact_excerpt(std::string_view text) {
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_char(text, i);
    if (is_unicode_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      if (chars == 60) return out + "…";
      out += ' ';
      ++chars;
      pending_space = false;
    }
    if (chars == 60) return out + "…";
    out.append(text.substr(start, i - start));
    ++chars;
  }
  return out;
}

const std::string* KeyValueSettings::find(std::string_view key) const {
  for (const auto& [k, v] : settings) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<KeyValueSettings> parse_key_value_settings(std::string_view text,
                                                   const std::vector<std::string_view>& allowed) {
  text = trim_ascii(text);
  KeyValueSettings out;
  size_t q = text.find('?');
  std::string_view name = text.substr(0, q);
  if (!setting_text(name)) return fail("Enter a valid database or project name.");
  out.name = std::string(name);
  if (q == std::string_view::npos) return out;
  std::string_view rest = text.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return fail("Connection settings must look like key=value.");
    std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    bool known = false;
    for (auto k : allowed) known = known || k == key;
    if (!known) return fail(fmt::format("Unknown connection setting: {}.", key));
    if (!setting_text(value)) return fail(fmt::format("Enter a valid {}.", key));
    if (out.find(key)) return fail(fmt::format("{} is set twice.", key));
    out.settings.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

std::string format_read_stop_message(std::string_view outcome, wire::StatementMode mode) {
  if (mode == wire::StatementMode::kCommit) {
    return fmt::format("Query {}. Verify the outcome if commit was in progress before retrying.",
                       outcome);
  }
  return fmt::format("Query {}. No changes were kept.", outcome);
}

std::string format_unconfirmed_cancel_message(wire::StatementMode mode) {
  return std::string(
             "Query cancelled, but the server did not confirm that the statement ended; it may "
             "still be running. ") +
         (mode == wire::StatementMode::kCommit ? "Verify the outcome before retrying."
                                               : "No changes were kept.");
}

std::string query_time_limit_text(uint64_t t) {
  std::string span = t < 120 ? fmt::format("{} seconds", t) : fmt::format("{} minutes", t / 60);
  return fmt::format("Query stopped after {} (Settings \u203a Query time limit).", span);
}

std::string query_time_limit_text() { return query_time_limit_text(query_timeout_secs()); }

std::string tls_trust_failure_sentence(std::string_view service) {
  return std::string(service) +
         " TLS handshake failed before anything was sent. Check the host name, its certificate and TLS trust.";
}

std::string format_time_limit_stop_message(wire::StatementMode mode, uint64_t t) {
  return query_time_limit_text(t) + (mode == wire::StatementMode::kCommit
                                         ? " Verify the outcome if commit was in progress before retrying."
                                         : " No changes were kept.");
}

std::string format_time_limit_stop_message(wire::StatementMode mode) {
  return format_time_limit_stop_message(mode, query_timeout_secs());
}

namespace {
std::atomic<QueryTimeoutReader> g_timeout_reader{nullptr};
}  // namespace

uint64_t query_timeout_secs() {
  QueryTimeoutReader reader = g_timeout_reader.load(std::memory_order_acquire);
  return reader ? reader() : 60;
}

void set_query_timeout_reader(QueryTimeoutReader reader) {
  g_timeout_reader.store(reader, std::memory_order_release);
}

FloatTextFault float_text_fault(std::string_view text, bool single) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = 0, digits = 0;
  bool nonzero = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  for (; digit(i); ++i, ++digits) nonzero = nonzero || text[i] != '0';
  if (i < text.size() && text[i] == '.') {
    for (++i; digit(i); ++i, ++digits) nonzero = nonzero || text[i] != '0';
  }
  if (digits == 0 || !nonzero) return FloatTextFault::kNone;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (!digit(j)) return FloatTextFault::kNone;
    while (digit(j)) ++j;
    i = j;
  }
  if (i != text.size()) return FloatTextFault::kNone;
  const std::string number(text);
  const double v = single ? std::strtof(number.c_str(), nullptr) : std::strtod(number.c_str(), nullptr);
  if (std::isinf(v)) return FloatTextFault::kOverflow;
  return v == 0 ? FloatTextFault::kUnderflow : FloatTextFault::kNone;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::optional<std::string> decode_canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  text.remove_suffix(pad);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (d < 0) return std::nullopt;
    acc = ((acc << 6) | static_cast<uint32_t>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits a canonical encoder writes as zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {
bool digits_only(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

namespace {

// The shortest round-trip digits come in scientific form ("-1.2345e-07"); they are moved into
// place around the point, padded with zeros, so no digit is added or lost.
template <typename Float>
void append_positional_from_shortest(std::string& out, Float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.starts_with('-')) {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  char digits[32];
  int count = 0;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  const bool negative = exp_text.starts_with('-');
  if (exp_text.starts_with('-') || exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (negative) exponent = -exponent;
  const std::string_view all(digits, static_cast<std::size_t>(count));
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += all;
  } else if (exponent + 1 >= count) {
    out += all;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    out += all.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += all.substr(static_cast<std::size_t>(exponent + 1));
  }
}

template <typename Float>
std::string positional_from_shortest(Float value) {
  std::string out;
  append_positional_from_shortest(out, value);
  return out;
}

}  // namespace

std::string shortest_positional_text(double value) { return positional_from_shortest(value); }
std::string shortest_positional_text(float value) { return positional_from_shortest(value); }
void append_shortest_positional_text(std::string& out, double value) { append_positional_from_shortest(out, value); }

std::string pad_decimal_scale(std::string text, std::optional<int8_t> scale) {
  if (!scale || *scale < 0) return text;
  std::string_view body = text;
  if (body.starts_with('-')) body.remove_prefix(1);
  size_t dot = body.find('.');
  std::string_view integer = body.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : body.substr(dot + 1);
  if (integer.empty() || !digits_only(integer) || !digits_only(fraction)) return text;
  auto want = static_cast<size_t>(*scale);
  if (fraction.size() >= want) return text;
  if (dot == std::string_view::npos) text += '.';
  text.append(want - fraction.size(), '0');
  return text;
}

}  // namespace tessary::sources
