#include "wire/utf8_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "wire/utf8.hpp"

namespace tessary::wire {

#if defined(__SSE2__)
namespace {

// Sixty-four bytes as four blocks of sixteen, with one test for whether all are ASCII.
struct Block64 {
  explicit Block64(const char* p)
      : a(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        b(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))),
        c(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32))),
        d(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))) {}
  bool ascii() const { return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0; }
  void store(char* out) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), d);
  }
  __m128i a, b, c, d;
};

}  // namespace
#endif

std::size_t valid_utf8_prefix(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  while (p != end) {
#if defined(__SSE2__)
    // Sixty-four ASCII bytes at a time (their high bits all clear), one test for four blocks: a
    // long text costs about what reading it does. Then sixteen at a time.
    while (end - p >= 64 && Block64(p).ascii()) p += 64;
    while (end - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      if (_mm_movemask_epi8(block) != 0) break;
      p += 16;
    }
#endif
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = detail::utf8_sequence_length(p, end);
    if (n == 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

bool copy_if_well_formed_utf8(char* out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  while (end - p >= 64) {
    const Block64 block(p);
    if (!block.ascii()) break;
    block.store(out);
    p += 64;
    out += 64;
  }
#endif
  // Everything before `p` is ASCII, so `p` starts a character: the rest is checked on its own.
  const auto rest = static_cast<std::size_t>(end - p);
  if (rest != 0) std::memcpy(out, p, rest);
  return valid_utf8_prefix(std::string_view(p, rest)) == rest;
}

std::string repair_utf8(std::string text) {
  std::size_t good = valid_utf8_prefix(text);
  if (good == text.size()) return text;
  std::string out(text, 0, good);
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = good;
  while (i < text.size()) {
    // `i` starts a sequence that is not well-formed: skip the longest prefix that could have
    // begun one, then copy the well-formed run that follows.
    const unsigned char b = byte(i);
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need && j < text.size() && byte(j) >= lo && byte(j) <= hi; ++k, ++j) {
      lo = 0x80;
      hi = 0xBF;
    }
    out += "\xEF\xBF\xBD";
    const std::string_view rest = std::string_view(text).substr(j);
    const std::size_t run = valid_utf8_prefix(rest);
    out.append(rest.substr(0, run));
    i = j + run;
  }
  return out;
}

}  // namespace tessary::wire
