// UTF-8 checks shared by the parser and the writer (private to this module).
#pragma once

#include <cstddef>

namespace tessary::wire::detail {

// Length of the well-formed UTF-8 sequence of a non-ASCII lead byte at p (2 to 4), or 0 when the
// bytes there are not one (stray continuation, overlong form, surrogate, beyond U+10FFFF, cut off).
inline std::size_t utf8_sequence_length(const char* p, const char* end) {
  auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  const std::ptrdiff_t left = end - p;
  auto cont = [&](std::ptrdiff_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace tessary::wire::detail
