// The result type of every operation that can fail with a user's sentence.
#pragma once

#include <expected>
#include <string>

namespace tessary {

// A value, or one plain sentence for the user. Exceptions never cross a module boundary.
template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for building the failure side.
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

}  // namespace tessary
