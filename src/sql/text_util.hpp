#pragma once
// Character helpers shared by the tokenizer, parser and printer (internal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::sql {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether `text` in any ASCII letter case is `upper_word`, compared in place (no upper-cased
// copy): asked of nearly every word the parser and the gate meet.
[[gnu::always_inline]] constexpr bool equals_upper(std::string_view text,
                                                   std::string_view upper_word) {
  if (text.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper_word[i]) return false;
  }
  return true;
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Decodes one UTF-8 sequence at `k`; `len` is 0 for a malformed sequence.
char32_t decode_utf8(std::string_view s, std::size_t k, std::size_t& len);

// Letters beyond ASCII: every code point outside the blocks of punctuation, symbols, spaces
// and controls (an approximation of the Unicode alphabetic property that errs on refusing
// symbols).
bool is_unicode_letter(char32_t cp);
bool is_unicode_digit(char32_t cp);
bool is_unicode_space(char32_t cp);

// tokenize() that also gives the position of a failure.
struct Position;
enum class Dialect : std::uint8_t;
}  // namespace tessary::sql
#include "sql/token.hpp"
namespace tessary::sql {
Result<std::vector<Token>> tokenize_at(std::string_view text, Dialect dialect,
                                       Position& error_position);

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tessary::sql
