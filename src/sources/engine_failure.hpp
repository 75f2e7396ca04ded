// A failure the engine reported: the user's sentence and, where the engine gave one, its own code
// of the failure as the kind names it (e.g. "42703", "mysql:1054"), carried from where the engine
// formats the sentence so that callers decide by the code and never read it back out of the
// sentence. It converts to and from the sentence alone, so callers that only show the sentence
// keep a plain string.
#pragma once

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tessary::sources {

struct EngineFailure {
  std::string sentence;
  std::optional<std::string> code;

  EngineFailure() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a sentence alone is a failure without a code.
  EngineFailure(std::string s, std::optional<std::string> c = std::nullopt)
      : sentence(std::move(s)), code(std::move(c)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  EngineFailure(const char* s) : sentence(s) {}
  // NOLINTNEXTLINE(google-explicit-constructor): where only the sentence is shown.
  operator std::string() const& { return sentence; }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator std::string() && { return std::move(sentence); }
  friend bool operator==(const EngineFailure& f, std::string_view s) { return f.sentence == s; }
  friend std::ostream& operator<<(std::ostream& out, const EngineFailure& f) { return out << f.sentence; }
};

// A value, or the engine's failure.
template <class T>
using EngineResult = std::expected<T, EngineFailure>;

}  // namespace tessary::sources
