#include "workspace/workspace.hpp"

#include <vector>

namespace tessary::workspace {

namespace {

// Decodes one scalar value at `i`; none on a malformed sequence.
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

bool decode_all(std::string_view s, std::vector<std::pair<std::size_t, char32_t>>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    auto c = decode(s, i);
    if (!c) return false;
    out.emplace_back(at, *c);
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
  std::vector<std::pair<std::size_t, char32_t>> cps;
  if (!decode_all(text, cps)) return text;
  std::size_t first = 0, last = cps.size();
  while (first < last && is_unicode_space(cps[first].second)) ++first;
  while (last > first && is_unicode_space(cps[last - 1].second)) --last;
  if (first == last) return text.substr(0, 0);
  std::size_t begin = cps[first].first;
  std::size_t end = last < cps.size() ? cps[last].first : text.size();
  return text.substr(begin, end - begin);
}

std::optional<std::size_t> scalar_count(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> cps;
  if (!decode_all(text, cps)) return std::nullopt;
  return cps.size();
}

bool has_control(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> cps;
  if (!decode_all(text, cps)) return true;
  for (auto& [at, c] : cps)
    if (is_control(c)) return true;
  return false;
}

}  // namespace tessary::workspace
