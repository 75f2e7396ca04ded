// The codes engines give their failures (EngineFailure::code): the kind's own opening and the
// engine's number, e.g. "mysql:1054". Each engine's folder lists the codes a corrected query can
// fix (Connector::correctable_failures).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::sources {

// `code_prefix` and `number` in decimal, left-padded with zeros to `min_digits`; none for a
// negative number or one wider than `max_digits` digits, which is no code of the kind's.
inline std::optional<std::string> numbered_code(std::string_view code_prefix, std::int64_t number,
                                                std::size_t min_digits, std::size_t max_digits) {
  if (number < 0) return std::nullopt;
  std::string digits = std::to_string(number);
  if (digits.size() > max_digits) return std::nullopt;
  if (digits.size() < min_digits) digits.insert(0, min_digits - digits.size(), '0');
  return std::string(code_prefix) + digits;
}

}  // namespace tessary::sources
