#include "sources/json_array_walk.hpp"

namespace tessary::sources {

namespace {

std::size_t skip_blank(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

}  // namespace

bool for_each_json_array_object(std::string_view text, const std::function<bool(wire::Value&)>& each) {
  std::size_t i = skip_blank(text, 0);
  if (i >= text.size() || text[i] != '[') return false;
  i = skip_blank(text, i + 1);
  if (i < text.size() && text[i] == ']') return skip_blank(text, i + 1) == text.size();
  while (true) {
    if (i >= text.size() || text[i] != '{') return false;
    const std::size_t end = wire::raw_value_end(text, i);
    if (end == std::string_view::npos) return false;
    auto parsed = wire::parse_json(text.substr(i, end - i));
    if (!parsed || !each(*parsed)) return false;
    i = skip_blank(text, end);
    if (i < text.size() && text[i] == ',') {
      i = skip_blank(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == ']') return skip_blank(text, i + 1) == text.size();
    return false;
  }
}

}  // namespace tessary::sources
