// The parser's tokens: read on short paths for the common tokens, they must be the tokens the
// general rules give; and the keyword numbers of word tokens must find every word of the table
// in any letter case and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/parser_tokens.hpp"

namespace tessary::sql {
namespace {

// The number by a plain scan of the table, ignoring ASCII letter case.
KeywordId reference_id(std::string_view word) {
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    std::string_view k = kKeywords[i];
    if (k.size() != word.size()) continue;
    bool same = true;
    for (std::size_t j = 0; j < k.size() && same; ++j) same = ascii_upper(word[j]) == k[j];
    if (same) return static_cast<KeywordId>(i + 1);
  }
  return 0;
}

TEST(KeywordTable, ClassifiesLikeAScanOfTheTable) {
  std::vector<std::string> words = {
      "", "a", "_", "x1", "ÉND", "END\xC3\x89", std::string(kLongestKeyword + 1, 'A')};
  for (std::string_view k : kKeywords) {
    std::string lower(k);
    for (char& c : lower) c = ascii_lower(c);
    std::string mixed(k);
    mixed[0] = ascii_lower(mixed[0]);
    words.insert(words.end(),
                 {std::string(k), lower, mixed, std::string(k) + "S", std::string(k) + "_",
                  std::string(k.substr(0, k.size() - 1)), "X" + std::string(k.substr(1))});
  }
  for (const std::string& w : words) {
    EXPECT_EQ(classify_keyword(w), reference_id(w)) << w;
  }
  EXPECT_EQ(classify_keyword("select"), keyword_id("SELECT"));
}

TEST(KeywordTable, ParserTokensCarryTheNumberOfEachWord) {
  // "order" and "or" take the tokenizer's general path (their second letter could start a
  // string prefix); the other words take the short one.
  ParserTokens out;
  Position error;
  ASSERT_FALSE(tokenize_for_parser("select a, \"from\" FROM t where x.End or 'or' order",
                                   Dialect::PostgreSql, out, error));
  std::vector<std::pair<std::string_view, KeywordId>> got;
  for (const Lexeme& l : out.tokens) got.emplace_back(l.text, l.keyword);
  const std::vector<std::pair<std::string_view, KeywordId>> want = {
      {"select", keyword_id("SELECT")},
      {"a", 0},
      {",", 0},
      {"\"from\"", 0},
      {"FROM", keyword_id("FROM")},
      {"t", 0},
      {"where", keyword_id("WHERE")},
      {"x", 0},
      {".", 0},
      {"End", keyword_id("END")},
      {"or", keyword_id("OR")},
      {"'or'", 0},
      {"order", keyword_id("ORDER")}};
  EXPECT_EQ(got, want);
}

TEST(ParserTokens, ShortPathsGiveTheTokensOfTheGeneralRules) {
  // Texts where a short-path character meets the rules that take it first in some dialect:
  // comments, operators of several characters, bracketed names, placeholders, numbers.
  const char* texts[] = {"a = b",
                         "a=b",
                         "a => b",
                         "a <= b",
                         "a <=> b",
                         "a == b",
                         "a < > b",
                         "a - -1",
                         "a --c\nb",
                         "a + b",
                         "a +b",
                         "a+ b",
                         "a * b",
                         "a ** b",
                         "a */ b",
                         "x.y",
                         "x. y",
                         ".5",
                         "1.5e+3 e",
                         "1..2",
                         "0x1F",
                         "[a] [1]",
                         "{fn f()}",
                         "f(a, b)",
                         "a # b",
                         "a // b",
                         "a /* c */ b",
                         "@a = :b",
                         "? = $1",
                         "a #>> b",
                         "a ->> b",
                         "a |> b",
                         "e'x' r'y' b'1' x'2' n'z'",
                         "or order OR_x q'[x]' u&'a'",
                         "\"q\" `b` $$d$$ $t$e$t$"};
  for (Dialect d : kAllDialects) {
    for (const char* text : texts) {
      ParserTokens out;
      Position error;
      auto general = tokenize(text, d);
      auto failed = tokenize_for_parser(text, d, out, error);
      ASSERT_EQ(general.has_value(), !failed) << text << " " << dialect_name(d);
      if (!general) continue;
      std::vector<std::pair<std::string_view, TokenKind>> want;
      for (const Token& t : *general) {
        if (!t.is_trivia() && t.kind != TokenKind::ExecutableComment) {
          want.emplace_back(t.text, t.kind);
        }
      }
      std::vector<std::pair<std::string_view, TokenKind>> got;
      for (const Lexeme& l : out.tokens) got.emplace_back(l.text, l.kind);
      EXPECT_EQ(got, want) << text << " " << dialect_name(d);
    }
  }
}

}  // namespace
}  // namespace tessary::sql
