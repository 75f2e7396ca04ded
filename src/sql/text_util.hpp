#pragma once
// Character helpers shared by the tokenizer, parser and printer (internal).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::sql {

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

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
#include <deque>
#include <optional>
#include <utility>

#include "sql/token.hpp"
namespace tessary::sql {
Result<std::vector<Token>> tokenize_at(std::string_view text, Dialect dialect,
                                       Position& error_position);

// The decoded value and the tag of a string literal or quoted name (see Token).
struct DecodedText {
  std::string value;
  std::string tag;
};

// A token as the parser reads it, under a quarter of a Token's size, because the parser holds
// every token of a text of up to 64 KiB at once: the source slice, which also gives the
// token's offset, and the decoded texts kept by the ParserTokens that holds the lexeme. Line
// and column are worked out from the offset when an error needs them.
struct Lexeme {
  std::string_view text;
  const DecodedText* decoded = nullptr;
  TokenKind kind = TokenKind::Whitespace;
  StringStyle style = StringStyle::Single;
  char quote = 0;

  std::string_view value() const { return decoded ? std::string_view(decoded->value) : ""; }
  std::string_view tag() const { return decoded ? std::string_view(decoded->tag) : ""; }
  // Both compare lengths first and then bytes in line: the parser asks these of nearly every
  // token, with operators and keywords of a few characters.
  bool is_op(std::string_view op) const {
    if (kind != TokenKind::Operator || text.size() != op.size()) return false;
    for (std::size_t i = 0; i < op.size(); ++i) {
      if (text[i] != op[i]) return false;
    }
    return true;
  }
  bool is_word(std::string_view kw) const {
    if (kind != TokenKind::Word || text.size() != kw.size()) return false;
    for (std::size_t i = 0; i < kw.size(); ++i) {
      if (ascii_upper(text[i]) != kw[i]) return false;
    }
    return true;
  }
};

// The tokens of a text without white space and comments, which the parser skips; the comments
// are kept aside, each with the index of the token it precedes (optimizer hints and the
// joining of adjacent literals look at them).
struct ParserTokens {
  std::vector<Lexeme> tokens;
  std::vector<std::pair<std::size_t, std::string_view>> comments;
  std::optional<std::size_t> executable_comment;  // offset of the first, which the parser refuses
  std::deque<DecodedText> decoded;                // what the lexemes point to

  ParserTokens() = default;
  ParserTokens(const ParserTokens&) = delete;  // lexemes point into `decoded`
  ParserTokens& operator=(const ParserTokens&) = delete;
};

// The position (line, column, offset) of byte `offset` of `text`, counted as the tokenizer
// counts: one pass over the bytes before it.
Position position_at(std::string_view text, std::size_t offset);

// Fills `out` (empty) from `text`; on failure the message, with `error_position` set.
std::optional<std::string> tokenize_for_parser(std::string_view text, Dialect dialect,
                                               ParserTokens& out, Position& error_position);

// Trims Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tessary::sql
