// Recursive-descent parser for SQL statements: the entry points, token access, errors, names,
// the statement dispatcher and the statements that are kept as tokens. The statement families
// live in the parse_*.cpp files beside this one (see parser_internal.hpp).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {
namespace {

// Leading keywords of statements that are recognised but not parsed into a tree.
constexpr std::string_view kOtherStatementWords[] = {
    "INSERT",   "UPDATE",   "DELETE",    "MERGE",      "UPSERT",    "REPLACE",   "CREATE",
    "ALTER",    "DROP",     "TRUNCATE",  "RENAME",     "COMMENT",   "GRANT",     "REVOKE",
    "EXPLAIN",  "DESCRIBE", "DESC",      "SHOW",       "SET",       "RESET",     "BEGIN",
    "START",    "COMMIT",   "ROLLBACK",  "END",        "SAVEPOINT", "RELEASE",   "ABORT",
    "PRAGMA",   "ATTACH",   "DETACH",    "VACUUM",     "ANALYZE",   "ANALYSE",   "REINDEX",
    "CLUSTER",  "COPY",     "CALL",      "EXEC",       "EXECUTE",   "PREPARE",   "DEALLOCATE",
    "DECLARE",  "FETCH",    "MOVE",      "CLOSE",      "OPEN",      "LOCK",      "UNLOCK",
    "USE",      "LISTEN",   "NOTIFY",    "UNLISTEN",   "LOAD",      "INSTALL",   "CHECKPOINT",
    "DISCARD",  "REFRESH",  "OPTIMIZE",  "SYSTEM",     "KILL",      "FLUSH",     "PURGE",
    "HANDLER",  "DO",       "IF",        "WHILE",      "PRINT",     "RAISERROR", "THROW",
    "BACKUP",   "RESTORE",  "SECURITY",  "IMPORT",     "EXPORT",    "PUT",       "GET",
    "LIST",     "REMOVE",   "UNDROP",    "MSCK",       "CACHE",     "UNCACHE",   "WAITFOR",
    "DBCC",     "BULK",     "REVERT",    "SUMMARIZE",  "PIVOT",     "UNPIVOT",   "DETACH",
    "RETURN",   "GOTO",     "SETUSER",   "SHUTDOWN",   "CHECKSUM",  "REPAIR",    "OUTPUT",
    "DENY",     "ASSERT",   "FOR",       "LOOP",       "REPEAT",    "LEAVE",     "ITERATE",
    "SIGNAL",   "RESIGNAL", "GO",        "UNDO",       "AUDIT",     "NOAUDIT",   "FLASHBACK",
    "ASSOCIATE", "DISASSOCIATE", "UNLOAD", "EXCHANGE", "WATCH",    "CHECK",     "DEDUPLICATE",
    "SECURE",   "REFRESH",  "SYNC",      "MODIFY",     "DETACH",    "EXISTS"};

std::string at_text(Position p) {
  return " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ".";
}

}  // namespace

// Has to run before any reading member, since those look only at the token list filled here. Both
// failures leave as a Failure, like any syntax error.
void Parser::load() {
  Position pos;
  if (auto err = tokenize_for_parser(text_, dialect_, lexed_, pos)) throw Failure{*err, pos};
  if (lexed_.executable_comment) {
    Position at = position_at(text_, *lexed_.executable_comment);
    throw Failure{"Executable comments are not supported" + at_text(at), at};
  }
  // The end token has a kind that the stored tokens never have, so tests for a word, name or
  // semicolon fail on it. Its text is an empty view at the end of `text_`, not a default one,
  // because position_of() subtracts pointers and must get the text's length for errors at the end.
  end_token_.kind = TokenKind::Whitespace;
  end_token_.text = text_.substr(text_.size());
}

// `t.text` must be a view into `text_`: the offset is the distance between the two data pointers,
// so a lexeme built over a copied string has no position here.
Position Parser::position_of(const Lexeme& t) const {
  return position_at(text_, static_cast<std::size_t>(t.text.data() - text_.data()));
}

// Empty statements are dropped: ";;SELECT 1;" gives one statement, and a text of semicolons or
// nothing gives an empty vector.
std::vector<Statement> Parser::statements() {
  std::vector<Statement> out;
  while (true) {
    while (peek().kind == TokenKind::Semicolon) ++cursor_;
    if (at_end()) break;
    out.push_back(statement());
    // The ";" is only checked here and is consumed by the skipping loop of the next round. Without
    // the check, two statements with no separator would be accepted.
    if (!at_end() && peek().kind != TokenKind::Semicolon) {
      error("Expected the end of the statement");
    }
  }
  return out;
}

Expr Parser::single_expression() {
  Expr e = expr();
  // A trailing ";" is a token too, so it also fails here.
  if (!at_end()) error("Expected the end of the expression");
  return e;
}

// For messages that are complete in themselves, such as the nesting limit; error() also quotes the
// token that was found.
void Parser::error_here(const std::string& what) {
  const Lexeme& t = peek();
  Position at = position_of(t);
  throw Failure{what + at_text(at), at};
}

void Parser::error(const std::string& expected) {
  const Lexeme& t = peek();
  std::string found;
  if (at_end()) {
    found = "the end of the text";
  } else {
    // Quotes at most 40 bytes, so a long string literal does not swamp the message. A token of
    // exactly 40 is shown whole, and one of 41 is cut and gets the ellipsis.
    std::string_view s = t.text.substr(0, 40);
    found = "\"" + std::string(s) + (t.text.size() > 40 ? "…" : "") + "\"";
  }
  Position at = position_of(t);
  throw Failure{expected + ", found " + found + at_text(at), at};
}

// Returns a half-open index range into `lexed_.comments`, empty when from equals to. Each
// comment's `first` is the index of the token it precedes, and the binary search needs the list
// sorted by it. With `first` values 0, 2, 2, 5 and the cursor at 2, the result is {1, 3}.
std::pair<std::size_t, std::size_t> Parser::comments_before_current() const {
  const auto& c = lexed_.comments;
  auto before = [](const auto& comment, std::size_t k) { return comment.first < k; };
  auto first = std::lower_bound(c.begin(), c.end(), cursor_, before);
  auto last = first;
  while (last != c.end() && last->first == cursor_) ++last;
  return {static_cast<std::size_t>(first - c.begin()), static_cast<std::size_t>(last - c.begin())};
}

// Hint comments (/*+ ... */) between the previous token and the current one.
std::vector<std::string> Parser::hints_before_current() {
  std::vector<std::string> out;
  // Comments ahead of the very first token have no previous token and are not taken as hints.
  if (cursor_ == 0) return out;
  auto [from, to] = comments_before_current();
  for (std::size_t i = from; i < to; ++i) {
    std::string_view text = lexed_.comments[i].second;
    if (text.substr(0, 3) == "/*+") out.emplace_back(text);
  }
  return out;
}

// Accepts any word, reserved or not, so a caller that must refuse keywords has to test before
// calling. A quote of 0 marks an unquoted name; a quoted one keeps its quote character beside the
// value.
Ident Parser::ident() {
  const Lexeme& t = peek();
  if (t.kind == TokenKind::Word) {
    ++cursor_;
    return Ident{std::string(t.text), 0};
  }
  if (t.kind == TokenKind::QuotedIdentifier) {
    ++cursor_;
    return Ident{std::string(t.value()), t.quote};
  }
  error("Expected an identifier");
}

bool Parser::dynamic_names() const {
  return dialect_ == Dialect::Snowflake || dialect_ == Dialect::Databricks;
}

NamePart Parser::name_part() {
  // The "(" is required, so a column simply called IDENTIFIER is still read as a plain name.
  if (dynamic_names() && kw("IDENTIFIER") && op("(", 1)) {
    NamePart part;
    part.ident = Ident{std::string(take().text), 0};
    ++cursor_;
    part.dynamic = Box<Expr>(expr());
    expect_op(")");
    return part;
  }
  return NamePart{ident(), {}};
}

ObjectName Parser::object_name() {
  ObjectName n;
  n.parts.push_back(name_part());
  // The "." is consumed only when a name follows, so in `t.*` the cursor stays on the "." for the
  // caller to handle.
  while (op(".") && is_ident_token(peek(1))) {
    ++cursor_;
    n.parts.push_back(name_part());
  }
  return n;
}

NodeList<Ident> Parser::paren_ident_list() {
  expect_op("(");
  NodeList<Ident> out;
  // `()` gives an empty list, while a comma with no name after it fails in ident().
  if (!op(")")) {
    do out.push_back(ident());
    while (accept_op(","));
  }
  expect_op(")");
  return out;
}

// Raw tokens up to the matching ")" (the opening "(" already consumed); consumes the ")".
RawTokens Parser::raw_until_close() {
  RawTokens out;
  int depth = 0;
  while (true) {
    if (at_end()) error("Expected \")\"");
    const Lexeme& t = peek();
    if (t.is_op("(")) ++depth;
    if (t.is_op(")")) {
      if (depth == 0) {
        ++cursor_;
        return out;
      }
      // Inner parentheses stay in the output: after the opening "(", `a, (b))` yields a , ( b )
      // and drops only the last ")".
      --depth;
    }
    if (t.kind == TokenKind::Semicolon) error("Expected \")\"");
    out.emplace_back(t.text);
    ++cursor_;
  }
}

bool Parser::starts_query() const {
  return kw("SELECT") || kw("WITH") || kw("VALUES") || op("(") ||
         (kw("FROM") && (dialect_ == Dialect::DuckDb || dialect_ == Dialect::BigQuery)) ||
         (kw("TABLE") && is_ident_token(peek(1)));
}

// The order matters: typed_statement() gives up without moving the cursor, so CREATE with
// something other than a table or index falls through to the keyword list and is kept whole as
// tokens.
Statement Parser::statement() {
  if (starts_query()) return Statement{query()};
  if (auto typed = typed_statement()) return std::move(*typed);
  const Lexeme& t = peek();
  if (t.kind == TokenKind::Word) {
    std::string u = upper(t.text);
    for (std::string_view w : kOtherStatementWords) {
      if (w == u) return Statement{other_statement(false)};
    }
  }
  error("Expected a statement");
}

// A statement recognised by its keyword: every token up to the statement's end (a top-level
// ";", the end of the text, or an unmatched ")" when `in_parens`).
OtherStatement Parser::other_statement(bool in_parens) {
  OtherStatement s;
  // The keyword is only peeked at, so it is also the first entry of `tokens`, there in its
  // original case.
  s.keyword = upper(peek().text);
  int depth = 0;
  while (!at_end()) {
    const Lexeme& t = peek();
    // A ";" inside brackets is kept as a token and does not end the statement.
    if (t.kind == TokenKind::Semicolon && depth == 0) break;
    if (t.is_op("(") || t.is_op("[") || t.is_op("{")) ++depth;
    if (t.is_op(")") || t.is_op("]") || t.is_op("}")) {
      if (depth == 0) {
        // The ")" is left unconsumed for the caller that opened it.
        if (in_parens && t.is_op(")")) break;
        error("Unbalanced \"" + std::string(t.text) + "\"");
      }
      --depth;
    }
    s.tokens.emplace_back(t.text);
    ++cursor_;
  }
  // Reached with a nonzero depth only when the text ends inside a bracket, as both breaks need
  // depth 0.
  if (depth != 0) error("Expected \")\"");
  return s;
}

// A modelled statement at the current token, or nothing when the leading keywords name a
// statement that is not modelled.
std::optional<Statement> Parser::typed_statement() {
  // Everything below is lookahead, so the chosen function starts at the leading keyword. The word
  // is empty for a quoted name, which therefore matches no branch.
  std::string w = upper_word();
  if (w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "MERGE" ||
      (w == "REPLACE" && replace_is_insert())) {
    return dml_statement();
  }
  if (w == "TRUNCATE") return Statement{truncate_statement()};
  if (w == "CREATE") {
    std::size_t k = 1;
    // `k` is an offset from the cursor: for CREATE OR REPLACE TEMP TABLE it goes 1, 3, 4 and finds
    // TABLE at 4.
    if (kw("OR", k) && kw("REPLACE", k + 1)) k += 2;
    while (in_words(upper_word(k), {"TEMPORARY", "TEMP", "GLOBAL", "LOCAL", "UNLOGGED",
                                    "TRANSIENT", "VOLATILE"})) {
      ++k;
    }
    if (kw("TABLE", k)) return Statement{create_table()};
    // Starts over after CREATE, because the words skipped for tables are not accepted before
    // INDEX: CREATE OR REPLACE INDEX returns nothing here, while CREATE UNIQUE CLUSTERED INDEX
    // finds INDEX at 3.
    k = 1;
    if (kw("UNIQUE", k)) ++k;
    if (in_words(upper_word(k), {"CLUSTERED", "NONCLUSTERED", "FULLTEXT", "SPATIAL"})) ++k;
    if (kw("INDEX", k)) return Statement{create_index()};
    return std::nullopt;
  }
  if (w == "ALTER" && kw("TABLE", 1)) return Statement{alter_table()};
  if (w == "DROP" && peek(1).kind == TokenKind::Word) return drop_statement();
  return std::nullopt;
}

// Parts are checked before they are moved out, since a dynamic IDENTIFIER(...) part carries an
// expression that `idents` cannot hold. The error points at the current token, not at the name.
Expr Parser::name_expr(ObjectName n) {
  for (const auto& part : n.parts) {
    if (!part.is_plain()) error_here("Expected a plain name");
  }
  Expr e = make_expr(n.parts.size() == 1 ? ExprKind::Identifier : ExprKind::CompoundIdentifier);
  for (auto& p : n.parts) e.idents.push_back(std::move(p.ident));
  return e;
}

}  // namespace tessary::sql::detail

namespace tessary::sql {
namespace {

template <class F>
auto run(std::string_view text, Dialect d, const ParseOptions& o, F&& f)
    -> ParseResult<decltype(f(std::declval<detail::Parser&>()))> {
  // The parser dies with this call, so `f` must return a result that does not refer to it.
  detail::Parser p(text, d, o);
  try {
    // load() belongs inside the try because it reports bad tokens by throwing Failure as well.
    p.load();
    return f(p);
  } catch (const detail::Failure& e) {
    return std::unexpected(ParseError{e.message, e.position});
  }
}

}  // namespace

// All or nothing: a failure in a later statement discards the ones already read and returns only
// the error.
ParseResult<std::vector<Statement>> parse_statements(std::string_view text, Dialect dialect,
                                                     const ParseOptions& options) {
  return run(text, dialect, options, [](detail::Parser& p) { return p.statements(); });
}

ParseResult<Expr> parse_expression(std::string_view text, Dialect dialect,
                                   const ParseOptions& options) {
  return run(text, dialect, options, [](detail::Parser& p) { return p.single_expression(); });
}

}  // namespace tessary::sql
