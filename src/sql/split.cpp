/*
 * Splits a script into statements and strips trailing terminators, working from the token list in
 * both cases, so that a ";" inside a literal, a quoted name or a comment does not count. The spans
 * point into the caller's text, which must outlive them; the normalised text is a string of its
 * own.
 */
#include "sql/sql.hpp"
#include "sql/text_util.hpp"

namespace tessary::sql {

Result<std::vector<StatementSpan>> split_statements(std::string_view text, Dialect dialect) {
  auto tokens = tokenize(text, dialect);
  if (!tokens) return fail(tokens.error());
  std::vector<StatementSpan> out;
  StatementSpan cur;
  bool has_content = false;
  auto close = [&](std::size_t end) {
    if (has_content) {
      cur.end = end;
      cur.text = text.substr(cur.begin, end - cur.begin);
      out.push_back(cur);
    }
    has_content = false;
  };
  for (const Token& t : *tokens) {
    if (t.kind == TokenKind::Semicolon) {
      close(t.start.offset);
      cur = StatementSpan{};
      cur.begin = t.end.offset;
      cur.start = t.end;
      continue;
    }
    if (!t.is_trivia()) has_content = true;
  }
  close(text.size());
  return out;
}

std::string normalise_statement_text(std::string_view text, Dialect dialect) {
  std::string_view trimmed = trim_unicode_space(text);
  auto tokens = tokenize(trimmed, dialect);
  if (!tokens) return std::string(trimmed);
  // Trailing terminators: every ";" that only white space, comments and other trailing ";"
  // follow. Removing them all at once gives what removing the last one and trimming again,
  // repeatedly, would give.
  std::vector<std::size_t> removed;
  for (std::size_t i = tokens->size(); i-- > 0;) {
    const Token& t = (*tokens)[i];
    if (t.kind == TokenKind::Semicolon) {
      removed.push_back(t.start.offset);
    } else if (!t.is_trivia()) {
      break;
    }
  }
  if (removed.empty()) return std::string(trimmed);
  std::string out;
  out.reserve(trimmed.size());
  std::size_t from = 0;
  for (std::size_t k = removed.size(); k-- > 0;) {
    out.append(trimmed.substr(from, removed[k] - from));
    from = removed[k] + 1;
  }
  out.append(trimmed.substr(from));
  return std::string(trim_unicode_space(out));
}

}  // namespace tessary::sql
