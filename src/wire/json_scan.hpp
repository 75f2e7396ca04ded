// The plain run of a JSON string's text: the bytes that readers of JSON strings copy, and the
// writer writes, as they stand. Both look at every byte of large texts (a read's statement, a
// command's arguments, every cell of an answer); sixteen of them are taken at a time here.
#pragma once

#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::wire {

// The first byte at or after `p` (before `end`) that is a quote, a backslash, a control
// character (below 0x20) or not ASCII; `end` when there is none.
inline const char* plain_json_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those below 0x20 and those from 0x80 up are both below 0x20.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
        _mm_cmplt_epi8(block, space));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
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
