#pragma once
// Tokens of SQL text. Every token keeps its source slice and its start and end: a 1-based line
// and column (columns count characters; a line feed starts the next line, every other
// character, a carriage return included, advances the column) and byte offsets. `end` is the
// position just past the token's last character.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sql/dialect.hpp"

namespace tessary::sql {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::size_t offset = 0;  // bytes from the start of the text
  bool operator==(const Position&) const = default;
};

enum class TokenKind : std::uint8_t {
  Whitespace,
  LineComment,         // -- ..., # ..., // ...
  BlockComment,        // /* ... */ (optimizer hints /*+ ... */ included)
  ExecutableComment,   // MySQL /*! ... */ and /*M! ... */
  Word,                // unquoted identifier or keyword
  QuotedIdentifier,    // "x", `x`, [x]
  String,              // every string literal form
  Number,
  Placeholder,         // ? ?1 $1 :name @name @@name $name
  Operator,            // punctuation and operators, see `text`
  Semicolon,
};

// The written form of a string literal.
enum class StringStyle : std::uint8_t {
  Single,        // '...'
  Double,        // "..." where the dialect reads it as a string
  National,      // N'...'
  Hex,           // X'...' (value: the digits)
  Bit,           // B'...' (value: the digits)
  Escape,        // E'...'
  Unicode,       // U&'...' (value: the body as written)
  Dollar,        // $tag$...$tag$ (value: the body, `tag` the tag)
  Raw,           // r'...' / r"..." (value: the body as written)
  Triple,        // '''...''' / """...""" (escapes decoded where the dialect decodes them)
  RawTriple,     // r'''...''' (value: the body)
  Bytes,         // b'...' (value: decoded)
  QQuote,        // q'[...]' (value: the body, `tag` the opening delimiter)
};

struct Token {
  TokenKind kind = TokenKind::Whitespace;
  std::string_view text;  // the source slice
  Position start;
  Position end;
  std::string value;       // decoded value of strings and quoted identifiers
  StringStyle style = StringStyle::Single;
  char quote = 0;          // '"', '`', '[' for quoted identifiers; '\'' or '"' for strings
  std::string tag;         // dollar-quote tag, q-quote delimiter

  bool is_trivia() const {
    return kind == TokenKind::Whitespace || kind == TokenKind::LineComment ||
           kind == TokenKind::BlockComment;
  }
  bool is_comment() const {
    return kind == TokenKind::LineComment || kind == TokenKind::BlockComment;
  }
  bool is_op(std::string_view op) const { return kind == TokenKind::Operator && text == op; }
  // A word equal to `kw` (ASCII upper case) ignoring letter case.
  bool is_word(std::string_view kw) const;
};

// Splits `text` into tokens with the dialect's rules, whitespace and comments included; the
// slices of the tokens cover the whole text in order. An unterminated literal, quoted name or
// comment, or a character no rule accepts, is an error naming its line and column.
Result<std::vector<Token>> tokenize(std::string_view text, Dialect dialect);

}  // namespace tessary::sql
