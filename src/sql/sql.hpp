#pragma once
// SQL tokenizer, parser and printer with per-engine dialects. Pure functions: no database, no
// shared state; every call may run on any thread.
//
// Contract:
// - `tokenize` splits a text into tokens that cover it exactly, each with its start and end
//   (line, column in characters, byte offset).
// - `parse_statements` parses a text into statements separated by top-level ";" (empty
//   statements are skipped). Queries, INSERT, UPDATE, DELETE, MERGE, TRUNCATE, CREATE TABLE,
//   CREATE INDEX, ALTER TABLE and DROP are parsed into a tree (`Statement::kind()` tells
//   which; DROP FUNCTION, DROP PROCEDURE and the other DROP forms of objects that are not
//   tables, views, indexes, schemas and the like are `DropOther`); any other statement that
//   starts with a known statement keyword becomes an `OtherStatement`; anything else fails.
//   Every failure carries a message and the position of the token where parsing stopped.
// - Nesting (parentheses, subqueries, calls, and chains of different binary operators, which
//   nest in the tree) is limited by `ParseOptions::max_depth`, counted in parser levels (one
//   parenthesis costs about two); deeper input fails with an error, it never exhausts the
//   stack. A run of one binary operator (a OR b OR ... OR z) is one node of the tree, however
//   long, and costs no depth.
// - MySQL executable comments (/*! ... */, /*M! ... */) are refused: the text does not parse.
// - `print` renders a tree as SQL that parses back (same dialect) to an equal tree: keywords
//   upper-case, identifiers with the quotes they were written with, literals re-escaped,
//   comments dropped, single spaces.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.hpp"
#include "sql/dialect.hpp"
#include "sql/quote.hpp"
#include "sql/token.hpp"
#include "sql/walk.hpp"

namespace tessary::sql {

inline constexpr std::size_t kDefaultMaxDepth = 200;

struct ParseOptions {
  std::size_t max_depth = kDefaultMaxDepth;
};

struct ParseError {
  std::string message;  // e.g. "Expected an expression, found \")\" at line 1, column 8."
  Position position;
};

template <class T>
using ParseResult = std::expected<T, ParseError>;

ParseResult<std::vector<Statement>> parse_statements(std::string_view text, Dialect dialect,
                                                     const ParseOptions& options = {});

// One expression and nothing after it.
ParseResult<Expr> parse_expression(std::string_view text, Dialect dialect,
                                   const ParseOptions& options = {});

std::string print(const Statement& statement, Dialect dialect);
std::string print(const Query& query, Dialect dialect);
std::string print(const Expr& expr, Dialect dialect);
std::string print(const TableFactor& factor, Dialect dialect);
// A column or table constraint as written in CREATE TABLE, e.g. "CONSTRAINT c CHECK (a > 0)"
// or "CHECK (a > 0) NOT ENFORCED".
std::string print(const Constraint& constraint, Dialect dialect);
// One ALTER TABLE operation, e.g. "DROP COLUMN c" or "ADD COLUMN c INT"; it begins with
// "DROP" exactly when the operation drops something (`AlterTableOperation::drops`).
std::string print(const AlterTableOperation& operation, Dialect dialect);
std::string print(const ObjectName& name);  // parts joined by ".", quoted as written
std::string print(const Ident& ident);      // quoted as written

// The statements of a text as byte ranges: split on every ";" token (a ";" inside a literal, a
// quoted name or a comment is not a token of its own); ranges holding nothing but white space
// and comments are skipped. `text` excludes the ";" and is not trimmed; `start` is the position
// of `begin`. A text that does not tokenize is an error.
struct StatementSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  Position start;
  std::string_view text;
};
Result<std::vector<StatementSpan>> split_statements(std::string_view text, Dialect dialect);

// Trims Unicode white space at both ends, then removes the trailing ";" terminators: every ";"
// token followed by nothing but white space, comments and other such terminators, after which
// the text is trimmed again. A ";" followed by more SQL, or inside a literal or a comment,
// stays; a text that does not tokenize is only trimmed. One tokenizer pass: linear in the text.
std::string normalise_statement_text(std::string_view text, Dialect dialect);

}  // namespace tessary::sql
