// Reading the failure code out of an engine's own error sentence: the text between the
// sentence's fixed opening and the first ")" after it. Each engine's folder states its opening,
// the form of its code and the codes a corrected query can fix (Connector::failure_code).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::sources {

// The text between `prefix` (at the very start of `error`) and the first ")" after it; none
// when the prefix or the ")" is missing. No later ")" is ever tried.
inline std::optional<std::string_view> code_after_prefix(std::string_view error, std::string_view prefix) {
  if (!error.starts_with(prefix)) return std::nullopt;
  std::string_view rest = error.substr(prefix.size());
  std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

// `min` to `max` ASCII decimal digits and nothing else.
inline bool decimal_digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `code_prefix` and the code of an opening followed by `min` to `max` decimal digits and ")".
inline std::optional<std::string> numbered_failure_code(std::string_view error, std::string_view prefix,
                                                        std::string_view code_prefix, std::size_t min,
                                                        std::size_t max) {
  auto code = code_after_prefix(error, prefix);
  if (!code || !decimal_digits(*code, min, max)) return std::nullopt;
  return std::string(code_prefix) + std::string(*code);
}

}  // namespace tessary::sources
