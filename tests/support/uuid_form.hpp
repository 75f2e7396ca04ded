// Whether a text is an identifier in the form Tessary makes them: a lower-case, hyphenated
// version-4 UUID (8-4-4-4-12 hexadecimal digits, version 4, RFC 4122 variant).
#pragma once

#include <string_view>

namespace tessary::testing {

inline bool is_lower_v4_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

}  // namespace tessary::testing
