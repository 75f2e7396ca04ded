/*
 * Checks the names that requests carry and formats names for messages. Both public functions walk
 * the text through scalar_at, which reports how many bytes to advance, so they agree on what one
 * character is, even in damaged UTF-8.
 */
#include "wire/names.hpp"

#include <cstdio>

#include "wire/utf8.hpp"

namespace tessary::wire {

namespace {

// Decodes one scalar at `i`; a byte that starts no valid sequence counts as one scalar of its
// own value, so counting never stops early on damaged text.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  length = detail::utf8_sequence_length(s.data() + i, s.data() + s.size());
  if (length == 0) {
    length = 1;
    return c;
  }
  // The mask keeps the payload bits of the lead byte, and each further byte adds six: E2 82 AC
  // gives 2, then 130, then 8364, which is U+20AC.
  char32_t cp = c & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return cp;
}

}  // namespace

Status validate_identifier(std::string_view name, std::string_view label) {
  std::size_t scalars = 0;
  // An empty name or one with a NUL skips the loop.
  bool ok = !name.empty() && name.find('\0') == std::string_view::npos;
  for (std::size_t i = 0; ok && i < name.size();) {
    std::size_t n = 0;
    scalar_at(name, i, n);
    i += n;
    // Counting stops at the 257th character; 256 two-byte letters pass although they take 512
    // bytes.
    if (++scalars > 256) ok = false;
  }
  if (!ok) return fail("Invalid " + std::string(label) + " identifier.");
  return {};
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = 0;
    char32_t c = scalar_at(name, i, n);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(name.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tessary::wire
