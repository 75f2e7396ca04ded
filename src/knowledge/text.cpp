// Text helpers of the knowledge store: the full Unicode lower-case map (search and metric
// names) and hexadecimal SHA-256 digests.

#include <algorithm>
#include <cstdint>

#include "knowledge/knowledge.hpp"
#include "knowledge/text.hpp"
#include "runtime/utf8.hpp"

namespace tessary::knowledge {

namespace {

// Lower-cases UTF-8 text by decoding a character, mapping it through a table of runs and encoding
// it again. The runs must be sorted by first and must not overlap, because the binary search
// examines just the last run that starts at or before the character. Within a run only every
// stride-th character maps, by adding delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "knowledge/lower_case_table.inc"
};

char32_t lower_of(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *(it - 1);
  // In a run from 0x100 with stride 2 and delta 1, 0x102 becomes 0x103 while 0x101 stays as it is.
  if (c > r.last || (c - r.first) % static_cast<char32_t>(r.stride) != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

using runtime::append_utf8;

}  // namespace

// The index must lie inside the text, and out is written only on success.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = 0;
  char32_t cp = 0, min = 0;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 80 decodes to 0,
  // below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(text, i, c);
    if (n == 0) {  // not UTF-8: kept byte for byte
      out.push_back(text[i]);
      ++i;
      continue;
    }
    i += n;
    if (c == 0x130) {  // capital I with dot above: the only two-character lower case
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, lower_of(c));
  }
  return out;
}

}  // namespace tessary::knowledge
