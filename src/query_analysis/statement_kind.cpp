#include "query_analysis/statement_kind.hpp"

#include <algorithm>

namespace tessary::query_analysis {
namespace {

using sql::Statement;

bool word_is(const std::string& token, std::string_view kw) {
  if (token.size() != kw.size()) return false;
  for (std::size_t i = 0; i < kw.size(); ++i) {
    char c = token[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != kw[i]) return false;
  }
  return true;
}

bool at(const sql::RawTokens& t, std::size_t i, std::string_view kw) {
  return i < t.size() && word_is(t[i], kw);
}

// Skips the words of `optional` at `i` (any order, each at most once per occurrence).
std::size_t skip_words(const sql::RawTokens& t, std::size_t i,
                       std::initializer_list<std::string_view> optional) {
  bool moved = true;
  while (moved) {
    moved = false;
    for (auto w : optional) {
      if (at(t, i, w)) {
        ++i;
        moved = true;
      }
    }
  }
  return i;
}

StatementKind create_kind(const sql::RawTokens& t) {
  std::size_t i =
      skip_words(t, 1, {"OR", "REPLACE", "GLOBAL", "LOCAL", "TEMP", "TEMPORARY", "UNLOGGED"});
  if (at(t, i, "TABLE")) return StatementKind::CreateTable;
  i = skip_words(t, 1, {"UNIQUE"});
  if (at(t, i, "INDEX")) return StatementKind::CreateIndex;
  return StatementKind::Other;
}

// The object types that the general DROP statement covers; DROP FUNCTION, PROCEDURE,
// EXTENSION, TRIGGER and the like are statements of their own.
StatementKind drop_kind(const sql::RawTokens& t) {
  std::size_t i = skip_words(t, 1, {"TEMPORARY"});
  if (at(t, i, "MATERIALIZED") && at(t, i + 1, "VIEW")) return StatementKind::Drop;
  for (std::string_view w :
       {"TABLE", "VIEW", "INDEX", "SCHEMA", "DATABASE", "ROLE", "SEQUENCE", "TYPE", "USER"}) {
    if (at(t, i, w)) return StatementKind::Drop;
  }
  return StatementKind::Other;
}

// The operations of an ALTER TABLE, each as its token range, split on top-level commas after
// the table name; empty when the statement is no ALTER TABLE.
std::vector<std::pair<std::size_t, std::size_t>> alter_operations(const sql::RawTokens& t) {
  std::vector<std::pair<std::size_t, std::size_t>> ops;
  if (!at(t, 0, "ALTER") || !at(t, 1, "TABLE")) return ops;
  std::size_t i = 2;
  if (at(t, i, "IF") && at(t, i + 1, "EXISTS")) i += 2;
  if (at(t, i, "ONLY")) ++i;
  if (i >= t.size()) return ops;
  ++i;  // the first part of the name
  while (i + 1 < t.size() && t[i] == ".") i += 2;
  int depth = 0;
  std::size_t begin = i;
  for (; i < t.size(); ++i) {
    if (t[i] == "(" || t[i] == "[") ++depth;
    if (t[i] == ")" || t[i] == "]") --depth;
    if (depth == 0 && t[i] == ",") {
      ops.emplace_back(begin, i);
      begin = i + 1;
    }
  }
  ops.emplace_back(begin, t.size());
  return ops;
}

}  // namespace

StatementFacts statement_facts(const Statement& s, sql::Dialect dialect) {
  StatementFacts f;
  if (s.is_query()) {
    f.kind = StatementKind::Query;
    return f;
  }
  const std::string printed = sql::print(s, dialect);
  auto tokens = sql::tokenize(printed, dialect);
  if (!tokens) {
    f.known = false;
    return f;
  }
  sql::RawTokens t;
  for (const auto& tok : *tokens) {
    if (!tok.is_trivia()) t.emplace_back(tok.text);
  }
  if (t.empty()) {
    f.known = false;
    return f;
  }
  const std::string& k = t[0];
  if (word_is(k, "INSERT")) f.kind = StatementKind::Insert;
  // MySQL's REPLACE INTO is an INSERT that first deletes the rows it would duplicate.
  if (word_is(k, "REPLACE") && dialect == sql::Dialect::MySql) f.kind = StatementKind::Insert;
  if (word_is(k, "UPDATE")) f.kind = StatementKind::Update;
  if (word_is(k, "DELETE")) f.kind = StatementKind::Delete;
  if (word_is(k, "MERGE")) f.kind = StatementKind::Merge;
  if (word_is(k, "TRUNCATE")) f.kind = StatementKind::Truncate;
  if (word_is(k, "CREATE")) f.kind = create_kind(t);
  if (word_is(k, "ALTER") && at(t, 1, "TABLE")) f.kind = StatementKind::AlterTable;
  if (word_is(k, "DROP")) f.kind = drop_kind(t);
  if (f.kind == StatementKind::Update || f.kind == StatementKind::Delete) {
    int depth = 0;
    for (const auto& tok : t) {
      if (tok == "(" || tok == "[") ++depth;
      if (tok == ")" || tok == "]") --depth;
      if (depth == 0 && word_is(tok, "WHERE")) f.has_where = true;
    }
  }
  if (f.kind == StatementKind::AlterTable) {
    for (auto [b, e] : alter_operations(t)) {
      if (b < e && word_is(t[b], "DROP")) f.alter_drops = true;
    }
  }
  return f;
}

std::optional<std::vector<Statement>> parse_or_nothing(std::string_view text,
                                                       sql::Dialect dialect) {
  auto r = sql::parse_statements(text, dialect);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace tessary::query_analysis
