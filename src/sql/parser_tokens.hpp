#pragma once
// The tokens of a text as the parser reads them (internal to the tokenizer and the parser).
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/keywords.hpp"
#include "sql/text_util.hpp"
#include "sql/token.hpp"

namespace tessary::sql {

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
  KeywordId keyword = 0;  // a Word's number in kKeywords, 0 for any other token

  std::string_view value() const { return decoded ? std::string_view(decoded->value) : ""; }
  std::string_view tag() const { return decoded ? std::string_view(decoded->tag) : ""; }
  // Both compare lengths first and then bytes in line: the parser asks these of nearly every
  // token, with operators and keywords of a few characters.
  [[gnu::always_inline]] bool is_op(std::string_view op) const {
    if (kind != TokenKind::Operator || text.size() != op.size()) return false;
    for (std::size_t i = 0; i < op.size(); ++i) {
      if (text[i] != op[i]) return false;
    }
    return true;
  }
  [[gnu::always_inline]] bool is_word(std::string_view kw) const {
    return kind == TokenKind::Word && equals_upper(text, kw);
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

}  // namespace tessary::sql
