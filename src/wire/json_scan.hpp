// The plain run of a JSON string's text: the bytes that readers of JSON strings copy, and the
// writer writes, as they stand. Both look at every byte of large texts (a read's statement, a
// command's arguments, every cell of an answer); sixteen of them are taken at a time here.
#pragma once

#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::wire {

#if defined(__SSE2__)
// 0xFF for each of the sixteen bytes of `block` that is a quote, a backslash, a control
// character (below 0x20) or not ASCII, else 0.
inline __m128i special_json_mask(__m128i block) {
  // As signed bytes, those below 0x20 and those from 0x80 up are both below 0x20.
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')), _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)));
}

// The same as one bit for each byte.
inline unsigned special_json_bytes(__m128i block) {
  return static_cast<unsigned>(_mm_movemask_epi8(special_json_mask(block)));
}

// Whether any of the sixty-four bytes at `p` is special so.
inline bool any_special_json_byte(const char* p) {
  const __m128i* blocks = reinterpret_cast<const __m128i*>(p);
  const __m128i any = _mm_or_si128(
      _mm_or_si128(special_json_mask(_mm_loadu_si128(blocks)), special_json_mask(_mm_loadu_si128(blocks + 1))),
      _mm_or_si128(special_json_mask(_mm_loadu_si128(blocks + 2)), special_json_mask(_mm_loadu_si128(blocks + 3))));
  return _mm_movemask_epi8(any) != 0;
}
#endif

// The first byte at or after `p` (before `end`) that is a quote, a backslash, a control
// character (below 0x20) or not ASCII; `end` when there is none.
inline const char* plain_json_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  // Long plain texts go by sixty-four bytes at a time, one test for four blocks.
  while (end - p >= 64 && !any_special_json_byte(p)) p += 64;
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const unsigned mask = special_json_bytes(block); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return p;
}

// The character a two-character escape stands for (\" \\ \/ \b \f \n \r \t), or -1 for any other
// letter after the backslash (\u among them).
inline int short_json_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// The position of a one-pass reader of a small JSON form (flat objects of plain values): white
// space as JSON has it, single characters taken, the end of the text.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

 protected:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool at_end() {
    space();
    return p_ == end_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace tessary::wire
