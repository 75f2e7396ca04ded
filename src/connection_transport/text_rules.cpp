#include "connection_transport/text_rules.hpp"

#include "connection_transport/connection_transport.hpp"

#include <vector>

namespace tessary::connection_transport {
namespace detail {

namespace {

// Decodes one scalar value at `i`, advancing it; an invalid sequence gives U+FFFD and skips one
// byte.
char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return c;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_space_or_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (is_white_space(c) || is_control(c)) return true;
  }
  return false;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (is_control(next_char(text, i))) return true;
  }
  return false;
}

}  // namespace detail

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string_view trim_white_space(std::string_view text) {
  using detail::is_white_space;
  using detail::next_char;
  // Walk forward once, remembering where the first and last non-space characters are.
  size_t first = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = next_char(text, i);
    if (!is_white_space(c)) {
      if (first == text.size()) first = start;
      end = i;
    }
  }
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

}  // namespace tessary::connection_transport
