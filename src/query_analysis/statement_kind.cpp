#include "query_analysis/statement_kind.hpp"

#include <algorithm>

namespace tessary::query_analysis {
namespace {

using sql::OtherStatement;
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

StatementKind statement_kind(const Statement& s) {
  if (s.is_query()) return StatementKind::Query;
  const OtherStatement* o = s.other();
  if (o == nullptr) return StatementKind::Other;
  const auto& t = o->tokens;
  const std::string& k = o->keyword;
  if (k == "INSERT") return StatementKind::Insert;
  if (k == "UPDATE") return StatementKind::Update;
  if (k == "DELETE") return StatementKind::Delete;
  if (k == "MERGE") return StatementKind::Merge;
  if (k == "TRUNCATE") return StatementKind::Truncate;
  if (k == "CREATE") return create_kind(t);
  if (k == "ALTER") return at(t, 1, "TABLE") ? StatementKind::AlterTable : StatementKind::Other;
  if (k == "DROP") return drop_kind(t);
  return StatementKind::Other;
}

bool has_where_clause(const Statement& s) {
  const OtherStatement* o = s.other();
  if (o == nullptr) return false;
  int depth = 0;
  for (const auto& tok : o->tokens) {
    if (tok == "(" || tok == "[") ++depth;
    if (tok == ")" || tok == "]") --depth;
    if (depth == 0 && word_is(tok, "WHERE")) return true;
  }
  return false;
}

bool alter_table_drops(const Statement& s) {
  const OtherStatement* o = s.other();
  if (o == nullptr) return false;
  for (auto [b, e] : alter_operations(o->tokens)) {
    if (b < e && word_is(o->tokens[b], "DROP")) return true;
  }
  return false;
}

std::optional<std::vector<Statement>> parse_or_nothing(std::string_view text,
                                                       sql::Dialect dialect) {
  auto r = sql::parse_statements(text, dialect);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace tessary::query_analysis
