// Fuzz target: the first byte picks the dialect and whether the rest is quoted as a name or as
// a text value. A text without NUL and in valid UTF-8 must be accepted, anything else refused;
// the quoted form must read back, with the dialect's own tokenizer, as exactly one token of the
// right kind holding the original text, inside a statement that stays one statement and parses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sql/sql.hpp"
#include "sql/text_util.hpp"

using namespace tessary::sql;

namespace {

bool valid_text(std::string_view s) {
  for (std::size_t k = 0; k < s.size();) {
    std::size_t len = 0;
    char32_t cp = decode_utf8(s, k, len);
    if (len == 0 || cp == 0) return false;
    k += len;
  }
  return true;
}

[[noreturn]] void fail(const char* what, Dialect d, const std::string& text,
                       const std::string& quoted) {
  std::fprintf(stderr, "%s (%s)\ntext:   %s\nquoted: %s\n", what,
               std::string(dialect_name(d)).c_str(), text.c_str(), quoted.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t n = std::size(kAllDialects);
  Dialect d = kAllDialects[data[0] % n];
  bool literal = (data[0] / n) % 2 == 1;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto quoted = literal ? quote_literal(d, text) : quote_identifier(d, text);
  if (!quoted) {
    if (valid_text(text)) fail("valid text refused", d, text, quoted.error());
    return 0;
  }
  if (!valid_text(text)) fail("invalid text accepted", d, text, *quoted);

  std::string sql = "SELECT " + *quoted + " AS x FROM t";
  auto tokens = tokenize(sql, d);
  if (!tokens) fail("does not tokenize", d, text, *quoted);
  std::vector<const Token*> significant;
  for (const Token& t : *tokens) {
    if (!t.is_trivia()) significant.push_back(&t);
  }
  if (significant.size() != 6) fail("not one token", d, text, *quoted);
  const Token& q = *significant[1];
  TokenKind want = literal ? TokenKind::String : TokenKind::QuotedIdentifier;
  if (q.kind != want || q.value != text || q.text != *quoted)
    fail("reads back differently", d, text, *quoted);
  auto spans = split_statements(sql, d);
  if (!spans || spans->size() != 1) fail("not one statement", d, text, *quoted);
  auto parsed = parse_statements(sql, d);
  if (!parsed || parsed->size() != 1) fail("does not parse", d, text, *quoted);
  return 0;
}
