/*
 * Decodes UTF-8 one sequence at a time, sorts code points into letters, digits and spaces by fixed
 * ranges, and builds white space trimming on top of both. A length of 0 is the only sign of
 * malformed input, since a returned 0 may also be a real NUL.
 */
#include "sql/text_util.hpp"

namespace tessary::sql {

char32_t decode_utf8(std::string_view s, std::size_t k, std::size_t& len) {
  len = 0;
  if (k >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[k]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (c < 0x80) {
    len = 1;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (k + n > s.size()) return 0;
  for (std::size_t m = 1; m < n; ++m) {
    unsigned char d = static_cast<unsigned char>(s[k + m]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. The bytes C0 AF, for
  // example, decode to 0x2F, which needs only one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  len = n;
  return cp;
}

bool is_unicode_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 ||
         cp == 0x09 || cp == 0x0A || cp == 0x0B || cp == 0x0C || cp == 0x0D || cp == 0x20;
}

// ASCII digits give false here, so a caller that wants them tests them separately, as `ident_part`
// does.
bool is_unicode_digit(char32_t cp) {
  return (cp >= 0x660 && cp <= 0x669) || (cp >= 0x6F0 && cp <= 0x6F9) ||
         (cp >= 0x966 && cp <= 0x96F) || (cp >= 0xFF10 && cp <= 0xFF19);
}

bool is_unicode_letter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (is_unicode_space(cp) || is_unicode_digit(cp)) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return cp >= 0x2C00;   // punctuation, symbols, arrows
  if (cp >= 0x2E00 && cp <= 0x2E7F) return false;          // supplemental punctuation
  if (cp >= 0x3000 && cp <= 0x303F) return cp == 0x3005 || cp == 0x3006;  // CJK punctuation
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;          // surrogates, private use
  if (cp >= 0xFE00 && cp <= 0xFE6F) return false;          // variation selectors, small forms
  if (cp >= 0xFF00 && cp <= 0xFF20) return false;          // full-width punctuation
  if (cp >= 0xFFF0) return cp >= 0x10000 && !(cp >= 0x1F000 && cp <= 0x1FAFF) &&
                           cp < 0xE0000;                   // emoji and specials are symbols
  if (cp == 0xFEFF) return false;
  return true;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    char32_t cp = decode_utf8(s, b, len);
    if (len == 0 || !is_unicode_space(cp)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to the lead byte, since UTF-8 can only be decoded
    // forwards.
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t len = 0;
    char32_t cp = decode_utf8(s, k, len);
    // The sequence must end exactly at `e`. With a stray continuation byte after a space, the step
    // back lands on the space, whose length of 1 falls short of `e`, and trimming stops.
    if (len == 0 || k + len != e || !is_unicode_space(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

}  // namespace tessary::sql
