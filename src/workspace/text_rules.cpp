#include "workspace/workspace.hpp"

namespace tessary::workspace {

// Every rule here walks the text once and allocates nothing: the texts come from outside, and a
// large one must cost no more than reading it before a size rule refuses it.

namespace {

// Decodes one scalar value at `i` and moves past it; none on a malformed sequence.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (cb & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
  i += len;
  return c;
}

// Calls `fn(offset, scalar)` for each scalar value in order; false when the text is not valid
// UTF-8 (or `fn` returns false to stop early: then the result is false too).
template <class Fn>
bool each_scalar(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto c = decode(s, i);
    if (!c || !fn(at, *c)) return false;
  }
  return true;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = std::string_view::npos, end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    auto c = decode(text, i);
    if (!c) return text;
    if (!is_unicode_space(*c)) {
      if (begin == std::string_view::npos) begin = at;
      end = i;
    }
  }
  if (begin == std::string_view::npos) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::optional<std::size_t> scalar_count(std::string_view text) {
  std::size_t n = 0;
  if (!each_scalar(text, [&](std::size_t, char32_t) { return ++n, true; })) return std::nullopt;
  return n;
}

bool has_control(std::string_view text) {
  return !each_scalar(text, [](std::size_t, char32_t c) { return !is_control(c); });
}

std::string damaged_row_sentence(std::string_view sentence, std::string_view id) {
  bool printable = !id.empty() && id.size() <= 64;
  for (unsigned char c : id) {
    printable = printable && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '_');
  }
  return std::string(sentence) + " Damaged record: " +
         (printable ? std::string(id) : std::string("(unreadable)")) + ".";
}

}  // namespace tessary::workspace
