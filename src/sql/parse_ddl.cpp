// TRUNCATE, CREATE TABLE, CREATE INDEX, ALTER TABLE and DROP. The parts that are not modelled
// (table options, unknown column options and ALTER operations) are kept as tokens.
#include <string>
#include <vector>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {
namespace {

// Object types that DROP treats as the generic statement; any other type is a DropOther.
bool generic_drop_type(const std::string& u) {
  // MATERIALIZED VIEW is missing here because it is two words; drop_statement() tests for it
  // separately.
  return in_words(u, {"TABLE", "VIEW", "INDEX", "SCHEMA", "DATABASE", "SEQUENCE", "TYPE",
                      "ROLE", "USER", "STAGE", "STREAM"});
}

}  // namespace

// Tokens up to the end of the statement (a top-level ";", the end of the text or an unmatched
// ")"), or up to a top-level word of `stop`.
RawTokens Parser::raw_rest(Words stop) {
  // The token that ends the run is not consumed, so the caller can test for its stop word. In WITH
  // (a AS b) AS the first AS lies at depth 1 and is kept, and only the second one stops the loop.
  RawTokens out;
  int depth = 0;
  while (!at_end()) {
    const Lexeme& t = peek();
    if (depth == 0 && (t.kind == TokenKind::Semicolon || t.is_op(")"))) break;
    if (depth == 0 && t.kind == TokenKind::Word && in_words(upper(t.text), stop)) break;
    if (t.is_op("(") || t.is_op("[") || t.is_op("{")) ++depth;
    if (t.is_op(")") || t.is_op("]") || t.is_op("}")) {
      // A ")" at depth 0 has already ended the loop above, so only a stray "]" or "}" gets here.
      if (depth == 0) error("Unbalanced \"" + std::string(t.text) + "\"");
      --depth;
    }
    out.emplace_back(t.text);
    ++cursor_;
  }
  return out;
}

Truncate Parser::truncate_statement() {
  expect_kw("TRUNCATE");
  Truncate s;
  // TABLE is the keyword only if a name follows; otherwise it is itself read as the name of the
  // table.
  if (kw("TABLE") && is_ident_token(peek(1))) {
    ++cursor_;
    s.table_keyword = true;
  }
  s.if_exists = accept_kws({"IF", "EXISTS"});
  s.only = accept_kw("ONLY");
  do s.tables.push_back(object_name());
  while (accept_op(","));
  // Whatever follows the names, such as RESTART IDENTITY or CASCADE, is kept as tokens and not
  // checked.
  s.options = raw_rest();
  return s;
}

// The source text of a word or quoted name; an error for anything else.
std::string Parser::take_word() {
  if (!is_ident_token(peek())) error("Expected a keyword");
  return std::string(take().text);
}

CreateTable Parser::create_table() {
  expect_kw("CREATE");
  CreateTable s;
  s.or_replace = accept_kws({"OR", "REPLACE"});
  while (!kw("TABLE")) {
    // The words before TABLE are joined in upper case with single spaces, so global temporary
    // becomes GLOBAL TEMPORARY.
    s.modifier += (s.modifier.empty() ? "" : " ") + upper(take().text);
  }
  expect_kw("TABLE");
  s.if_not_exists = accept_kws({"IF", "NOT", "EXISTS"});
  s.name = object_name();
  // A parenthesis for which paren_query_ahead() holds is no element list. It is left in place, and
  // raw_rest() below keeps it among the options.
  if (op("(") && !paren_query_ahead()) {
    ++cursor_;
    s.has_elements = true;
    // An empty list is accepted for PostgreSQL alone; elsewhere table_element() has to read at
    // least one element. has_elements keeps t () apart from a table written without parentheses.
    if (!op(")") || dialect_ != Dialect::PostgreSql) {
      do table_element(s);
      while (accept_op(","));
    }
    expect_op(")");
  }
  s.options = raw_rest({"AS"});
  if (accept_kw("AS")) {
    // raw_rest() stopped at a top-level AS, so what follows must be a query; this gives a clear
    // error before query() is tried.
    if (!starts_query()) error("Expected a query");
    s.as_query = Box<Query>(query());
  }
  return s;
}

bool Parser::constraint_start() const {
  // Looks ahead without consuming anything. PRIMARY, CHECK and FOREIGN count only with the token
  // that must follow, so a column may still bear such a name. alter_operation() relies on the same
  // test after ADD.
  return kw("CONSTRAINT") || (kw("PRIMARY") && kw("KEY", 1)) || kw("UNIQUE") ||
         (kw("CHECK") && op("(", 1)) || (kw("FOREIGN") && kw("KEY", 1));
}

// MySQL's index elements (INDEX name (cols), KEY (cols), FULLTEXT ...) rather than a column
// that happens to be named so.
bool Parser::index_element_start(std::size_t k) const {
  // `k` is the distance from the cursor to the word tested: alter_operation() passes 1 to look
  // past ADD. In the remaining dialects these words are ordinary column names.
  if (dialect_ != Dialect::MySql && dialect_ != Dialect::ClickHouse &&
      dialect_ != Dialect::Generic) {
    return false;
  }
  std::string w = upper_word(k);
  if (!in_words(w, {"INDEX", "KEY", "FULLTEXT", "SPATIAL", "PROJECTION"})) return false;
  if (op("(", k + 1)) return true;
  // KEY k1 (a) matches by its parenthesis and FULLTEXT KEY k1 (a) by its second word. In "key
  // int," neither holds, so key stays a column name.
  return is_ident_token(peek(k + 1)) && (op("(", k + 2) || kw("USING", k + 2) ||
                                         kw("INDEX", k + 1) || kw("KEY", k + 1));
}

void Parser::table_element(CreateTable& s) {
  DepthGuard depth_guard(*this);
  if (constraint_start()) {
    s.constraints.push_back(table_constraint());
    return;
  }
  // Each of these needs a second token to match, as the first word alone could be a column's name.
  // They are tried before column_def(), which would take that word as a name.
  bool other_element =
      (kw("LIKE") && dialect_ != Dialect::Sqlite && is_ident_token(peek(1))) ||
      (kw("EXCLUDE") && (kw("USING", 1) || op("(", 1))) || (kw("PERIOD") && kw("FOR", 1)) ||
      index_element_start();
  if (other_element) {
    // Such an element is stored among the constraints, as tokens in `head`. Columns and
    // constraints are separate lists, so the order between the two kinds is not kept.
    Constraint c;
    c.kind = ConstraintKind::Other;
    c.head = raw_element();
    s.constraints.push_back(std::move(c));
    return;
  }
  s.columns.push_back(column_def());
}

// Tokens of one element up to a top-level "," or ")".
RawTokens Parser::raw_element() {
  RawTokens out;
  int depth = 0;
  while (true) {
    // The element must be closed by "," or ")", so running out of statement is an error here,
    // while raw_rest() and raw_op() simply stop.
    if (at_end() || peek().kind == TokenKind::Semicolon) error("Expected \")\"");
    const Lexeme& t = peek();
    // Tested before the depth changes, so the closing parenthesis of the surrounding list ends the
    // element and stays for the caller. In a (1, 2), b the inner comma is at depth 1 and is kept.
    if (depth == 0 && (t.is_op(",") || t.is_op(")"))) return out;
    if (t.is_op("(") || t.is_op("[") || t.is_op("{")) ++depth;
    if (t.is_op(")") || t.is_op("]") || t.is_op("}")) --depth;
    out.emplace_back(t.text);
    ++cursor_;
  }
}

ColumnDef Parser::column_def() {
  ColumnDef c;
  c.name = ident();
  // The type may be missing, as in "a PRIMARY KEY". A word that starts an option is therefore not
  // read as a type.
  if (is_ident_token(peek()) && !column_option_start()) {
    c.type = dialect_ == Dialect::Sqlite ? sqlite_type() : data_type();
  }
  // The end of the statement also ends a column, because ALTER TABLE ... ADD uses this function
  // outside any parentheses.
  while (!op(",") && !op(")") && !at_end() && peek().kind != TokenKind::Semicolon) {
    c.options.push_back(column_option());
  }
  return c;
}

bool Parser::column_option_start() const {
  std::string w = upper_word();
  if (w.empty()) return false;
  // NOT starts an option only before NULL, and ON only before UPDATE. Both column_def() and the
  // token loop in column_option() depend on this list: a word added here ends a type-less column
  // name and an unknown option as well.
  return in_words(w, {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "REFERENCES", "NOT", "NULL",
                      "DEFAULT", "GENERATED", "COLLATE", "AUTO_INCREMENT", "AUTOINCREMENT",
                      "IDENTITY", "COMMENT", "ON", "AS"}) &&
         !(w == "NOT" && !kw("NULL", 1)) && !(w == "ON" && !kw("UPDATE", 1));
}

// Words that may follow a key constraint before the next option.
void Parser::key_tail(Constraint& c) {
  while (true) {
    std::string w = upper_word();
    if (w == "ASC" || w == "DESC" || w == "AUTOINCREMENT" || w == "CLUSTERED" ||
        w == "NONCLUSTERED") {
      c.tail.emplace_back(take().text);
    } else if (w == "ON" && kw("CONFLICT", 1)) {
      // Takes ON, CONFLICT and the action word after them; a missing action is an error from
      // take_word().
      for (int i = 0; i < 3; ++i) c.tail.push_back(take_word());
    } else {
      return;
    }
  }
}

// REFERENCES t [(cols)] [MATCH x] [ON DELETE|UPDATE action] [[NOT] DEFERRABLE]
// [INITIALLY DEFERRED|IMMEDIATE]
void Parser::references(Constraint& c) {
  expect_kw("REFERENCES");
  c.ref_table = object_name();
  if (op("(")) c.ref_columns = paren_ident_list();
  // These parts are accepted in any order and gathered in `tail` in the order written. The first
  // token that starts none of them ends the loop and is left unread.
  while (true) {
    if (kw("MATCH")) {
      c.tail.emplace_back(take().text);
      c.tail.push_back(take_word());
    } else if (kw("ON") && (kw("DELETE", 1) || kw("UPDATE", 1))) {
      c.tail.emplace_back(take().text);
      c.tail.emplace_back(take().text);
      // SET and NO begin actions of two words, SET NULL or NO ACTION; CASCADE is a single word and
      // is taken by the line after the check.
      if (kw("SET") || kw("NO")) c.tail.emplace_back(take().text);
      if (!is_ident_token(peek())) error("Expected a referential action");
      c.tail.emplace_back(take().text);
      // The last token but one is SET only after actions such as SET NULL. After CASCADE it is
      // DELETE or UPDATE, and a parenthesis there is not taken.
      if (op("(") && c.tail.size() >= 2 && upper(c.tail[c.tail.size() - 2]) == "SET") {
        c.tail.emplace_back(take().text);
        for (auto& t : raw_element()) c.tail.push_back(std::move(t));
        expect_op(")");
        c.tail.emplace_back(")");
      }
    } else if (kw("DEFERRABLE") || (kw("NOT") && kw("DEFERRABLE", 1))) {
      // NOT was matched only together with DEFERRABLE, so a NOT NULL that follows the reference is
      // left for the next column option.
      if (kw("NOT")) c.tail.emplace_back(take().text);
      c.tail.emplace_back(take().text);
    } else if (kw("INITIALLY")) {
      c.tail.emplace_back(take().text);
      c.tail.push_back(take_word());
    } else {
      return;
    }
  }
}

void Parser::enforcement(Constraint& c) {
  // Both constraint readers call this once the constraint itself is read. `enforced` is left alone
  // when neither form is written.
  if (accept_kws({"NOT", "ENFORCED"})) {
    c.enforced = "NOT ENFORCED";
  } else if (accept_kw("ENFORCED")) {
    c.enforced = "ENFORCED";
  }
}

Expr Parser::paren_expr() {
  expect_op("(");
  Expr e = expr();
  expect_op(")");
  return e;
}

Constraint Parser::column_option() {
  DepthGuard depth_guard(*this);
  Constraint c;
  if (accept_kw("CONSTRAINT")) {
    c.name = ident();
    // A name needs a constraint after it. Without this test the last branch would take the "," or
    // ")" as the first token of an unknown option.
    if (op(",") || op(")") || at_end() || peek().kind == TokenKind::Semicolon) {
      error("Expected a constraint");
    }
  }
  if (accept_kws({"PRIMARY", "KEY"})) {
    c.kind = ConstraintKind::PrimaryKey;
    key_tail(c);
  } else if (accept_kw("UNIQUE")) {
    c.kind = ConstraintKind::Unique;
    if (kw("KEY")) c.head.emplace_back(take().text);
    key_tail(c);
  } else if (kw("CHECK") && op("(", 1)) {
    // Only the keyword is skipped, since paren_expr() reads the parenthesis itself.
    ++cursor_;
    c.kind = ConstraintKind::Check;
    c.expr = Box<Expr>(paren_expr());
    if (accept_kws({"NO", "INHERIT"})) c.tail = {"NO", "INHERIT"};
  } else if (kw("REFERENCES")) {
    c.kind = ConstraintKind::ForeignKey;
    references(c);
  } else if (accept_kws({"NOT", "NULL"})) {
    c.kind = ConstraintKind::NotNull;
    key_tail(c);
  } else if (accept_kw("NULL")) {
    c.kind = ConstraintKind::Null;
  } else if (accept_kw("DEFAULT")) {
    c.kind = ConstraintKind::Default;
    // Read down to kPrecCmp rather than as a full expression, so looser operators such as AND are
    // not drawn into the default.
    c.expr = Box<Expr>(expr_prec(kPrecCmp));
  } else if (kw("GENERATED") || (kw("AS") && op("(", 1))) {
    c.kind = ConstraintKind::Generated;
    // The short form c AS (a + b) leaves `head` empty, which tells it from GENERATED ALWAYS AS (a
    // + b). Both go on to the required AS below.
    if (accept_kw("GENERATED")) {
      c.head.emplace_back("GENERATED");
      if (accept_kw("ALWAYS")) {
        c.head.emplace_back("ALWAYS");
      } else {
        expect_kw("BY");
        expect_kw("DEFAULT");
        c.head.emplace_back("BY");
        c.head.emplace_back("DEFAULT");
        if (accept_kws({"ON", "NULL"})) {
          c.head.emplace_back("ON");
          c.head.emplace_back("NULL");
        }
      }
    }
    expect_kw("AS");
    // An identity column has no expression: `identity` is set and its options, if any, are kept as
    // tokens with their parentheses. Otherwise a parenthesized expression must follow.
    if (accept_kw("IDENTITY")) {
      c.identity = true;
      if (accept_op("(")) {
        c.tail.emplace_back("(");
        for (auto& t : raw_until_close()) c.tail.push_back(std::move(t));
        c.tail.emplace_back(")");
      }
    } else {
      c.expr = Box<Expr>(paren_expr());
      if (kw("STORED") || kw("VIRTUAL") || kw("PERSISTED")) c.tail.push_back(upper(take().text));
    }
  } else if (accept_kw("COLLATE")) {
    c.kind = ConstraintKind::Collate;
    c.collation = object_name();
  } else {
    // Any other option: its tokens up to the next option keyword, "," or ")".
    c.kind = ConstraintKind::Other;
    // The first token is taken before any test, because words like COMMENT are themselves option
    // starts and would end the loop at once, leaving column_def() without progress. COMMENT 'x'
    // NOT NULL takes two tokens and stops at NOT; in IDENTITY(1, 1) the comma lies at depth 1, so
    // all six tokens are kept.
    int depth = 0;
    do {
      if (at_end() || peek().kind == TokenKind::Semicolon) error("Expected \")\"");
      const Lexeme& t = peek();
      if (t.is_op("(")) ++depth;
      if (t.is_op(")")) --depth;
      c.head.emplace_back(t.text);
      ++cursor_;
    } while (depth > 0 || (!op(",") && !op(")") && !column_option_start()));
  }
  enforcement(c);
  return c;
}

NodeList<OrderByExpr> Parser::paren_key_columns() {
  expect_op("(");
  // Key columns are read as sort items, so each may carry a direction or be an expression.
  NodeList<OrderByExpr> out = order_by_list();
  expect_op(")");
  return out;
}

Constraint Parser::table_constraint() {
  DepthGuard depth_guard(*this);
  Constraint c;
  if (accept_kw("CONSTRAINT")) c.name = ident();
  // Collects whatever stands between the constraint's keyword and its column list: UNIQUE KEY uk
  // (a) puts KEY and uk into `head`. The parenthesis is left for the list reader.
  auto name_words = [&] {
    // MySQL: UNIQUE [KEY|INDEX] [name] [USING BTREE] (cols)
    while (!op("(")) {
      if (at_end() || peek().kind == TokenKind::Semicolon) error("Expected \"(\"");
      c.head.emplace_back(take().text);
    }
  };
  if (accept_kws({"PRIMARY", "KEY"})) {
    c.kind = ConstraintKind::PrimaryKey;
    name_words();
    c.columns = paren_key_columns();
    key_tail(c);
  } else if (accept_kw("UNIQUE")) {
    c.kind = ConstraintKind::Unique;
    name_words();
    c.columns = paren_key_columns();
    key_tail(c);
  } else if (accept_kw("CHECK")) {
    c.kind = ConstraintKind::Check;
    c.expr = Box<Expr>(paren_expr());
    if (accept_kws({"NO", "INHERIT"})) c.tail = {"NO", "INHERIT"};
  } else if (accept_kws({"FOREIGN", "KEY"})) {
    c.kind = ConstraintKind::ForeignKey;
    name_words();
    if (op("(") && op(")", 1)) {
      // Steps past the "(" first, so that the error is raised at the ")" where a column is
      // missing.
      ++cursor_;
      error("Expected a column");  // FOREIGN KEY () would print as a column's REFERENCES
    }
    c.fk_columns = paren_ident_list();
    references(c);
  } else {
    // constraint_start() accepts CONSTRAINT by itself, so a wrong word after the constraint's name
    // is caught only here.
    error("Expected PRIMARY KEY, UNIQUE, CHECK or FOREIGN KEY");
  }
  enforcement(c);
  // Deferrability written after the constraint.
  while (kw("DEFERRABLE") || (kw("NOT") && kw("DEFERRABLE", 1)) || kw("INITIALLY")) {
    // For a foreign key references() has already taken the words directly after it; this loop
    // serves the other kinds and words written after ENFORCED. NOT DEFERRABLE and INITIALLY each
    // add two tokens, DEFERRABLE just one.
    if (accept_kw("DEFERRABLE")) {
      c.tail.emplace_back("DEFERRABLE");
      continue;
    }
    c.tail.emplace_back(take().text);
    c.tail.push_back(take_word());
  }
  return c;
}

CreateIndex Parser::create_index() {
  expect_kw("CREATE");
  CreateIndex s;
  s.unique = accept_kw("UNIQUE");
  // At most one further word may stand before INDEX, as in CREATE FULLTEXT INDEX; a second one
  // fails on the next line.
  if (!kw("INDEX")) s.modifier = upper(take().text);
  expect_kw("INDEX");
  s.concurrently = accept_kw("CONCURRENTLY");
  s.if_not_exists = accept_kws({"IF", "NOT", "EXISTS"});
  // The name may be left out: in CREATE INDEX ON t (a) the ON follows directly.
  if (!kw("ON")) s.name = object_name();
  expect_kw("ON");
  s.only = accept_kw("ONLY");
  s.table = object_name();
  if (accept_kw("USING")) s.using_method = std::string(ident().value);
  if (dialect_ == Dialect::PostgreSql) {
    // PostgreSQL's key may name an operator class: (c bpchar_ops DESC, lower(d) text_ops).
    expect_op("(");
    do {
      OrderByExpr key;
      key.expr = expr();
      // After the key's expression a word other than ASC, DESC or NULLS is its operator class. For
      // "c bpchar_ops DESC" the expression is c, opclass is the text bpchar_ops and direction is
      // DESC.
      if (is_ident_token(peek()) && !kw("ASC") && !kw("DESC") && !kw("NULLS")) {
        key.opclass = print(object_name());
      }
      if (accept_kw("ASC")) {
        key.direction = "ASC";
      } else if (accept_kw("DESC")) {
        key.direction = "DESC";
      }
      if (accept_kws({"NULLS", "FIRST"})) {
        key.nulls = NullsOrder::First;
      } else if (accept_kws({"NULLS", "LAST"})) {
        key.nulls = NullsOrder::Last;
      }
      s.columns.push_back(std::move(key));
    } while (accept_op(","));
    expect_op(")");
  } else {
    s.columns = paren_key_columns();
  }
  if (accept_kw("INCLUDE")) s.include = paren_ident_list();
  // Options run up to a top-level WHERE, which then starts the condition of a partial index.
  s.options = raw_rest({"WHERE"});
  if (accept_kw("WHERE")) s.where = Box<Expr>(expr());
  return s;
}

AlterTable Parser::alter_table() {
  expect_kw("ALTER");
  expect_kw("TABLE");
  AlterTable s;
  s.if_exists = accept_kws({"IF", "EXISTS"});
  s.only = accept_kw("ONLY");
  s.name = object_name();
  if (accept_kws({"ON", "CLUSTER"})) s.on_cluster = ident();
  // Operations kept as tokens stop at a top-level comma too, so this loop sees the comma that
  // separates them from the next one.
  do s.operations.push_back(alter_operation());
  while (accept_op(","));
  return s;
}

AlterTableOperation Parser::alter_operation() {
  DepthGuard depth_guard(*this);
  AlterTableOperation o;
  // Tested with lookahead before ADD is consumed, so the kept tokens begin with ADD itself.
  if (kw("ADD") && (index_element_start(1) || kw("PARTITION", 1) || op("(", 1))) {
    o.kind = AlterKind::Other;
    o.tokens = raw_op();
    return o;
  }
  if (accept_kw("ADD")) {
    if (constraint_start()) {
      o.kind = AlterKind::AddConstraint;
      o.constraint = table_constraint();
      return o;
    }
    o.kind = AlterKind::AddColumn;
    o.column_keyword = accept_kw("COLUMN");
    // The field serves both directions: it stands for IF NOT EXISTS when adding a column and for
    // IF EXISTS when dropping one, and `kind` tells which.
    o.if_exists = accept_kws({"IF", "NOT", "EXISTS"});
    o.column = column_def();
    return o;
  }
  if (accept_kw("DROP")) {
    if (accept_kw("CONSTRAINT")) {
      o.kind = AlterKind::DropConstraint;
      o.if_exists = accept_kws({"IF", "EXISTS"});
      o.name = ident();
      o.tokens = drop_behaviour();
      return o;
    }
    std::string w = upper_word();
    // Without COLUMN a name is taken as a column unless it is one of these words: DROP c drops a
    // column, DROP PRIMARY KEY does not. With COLUMN written the list is not consulted, so DROP
    // COLUMN index works.
    if (kw("COLUMN") || (is_ident_token(peek()) &&
                         !in_words(w, {"PRIMARY", "FOREIGN", "INDEX", "KEY", "PARTITION",
                                       "PARTITIONS", "CHECK", "DEFAULT", "PERIOD",
                                       "PROJECTION", "SYSTEM", "UNIQUE", "FULLTEXT",
                                       "SPATIAL"}))) {
      o.kind = AlterKind::DropColumn;
      o.column_keyword = accept_kw("COLUMN");
      o.if_exists = accept_kws({"IF", "EXISTS"});
      o.name = ident();
      o.tokens = drop_behaviour();
      return o;
    }
    o.kind = AlterKind::Drop;
    // DROP is already consumed, so the tokens hold only what follows it: PRIMARY and KEY for DROP
    // PRIMARY KEY. AlterKind::Other keeps its leading word instead.
    o.tokens = raw_op();
    if (o.tokens.empty()) error("Expected what to drop");
    return o;
  }
  if (kw("RENAME") && (kw("INDEX", 1) || kw("KEY", 1))) {
    o.kind = AlterKind::Other;
    o.tokens = raw_op();
    return o;
  }
  if (accept_kw("RENAME")) {
    // TO or AS right after RENAME gives the table a new name. The other forms name a constraint or
    // column first and share the ending below, where TO is required.
    if (accept_kw("TO") || accept_kw("AS")) {
      o.kind = AlterKind::RenameTable;
      o.new_table = object_name();
      return o;
    }
    if (accept_kw("CONSTRAINT")) {
      o.kind = AlterKind::RenameConstraint;
    } else {
      o.kind = AlterKind::RenameColumn;
      o.column_keyword = accept_kw("COLUMN");
    }
    o.name = ident();
    expect_kw("TO");
    o.new_name = ident();
    return o;
  }
  // ALTER PARTITION, ALTER CONSTRAINT and ALTER INDEX do not change a column; they fall through to
  // the token form at the end.
  if (kw("ALTER") && !kw("PARTITION", 1) && !kw("CONSTRAINT", 1) && !kw("INDEX", 1)) {
    ++cursor_;
    o.kind = AlterKind::AlterColumn;
    o.column_keyword = accept_kw("COLUMN");
    o.name = ident();
    // Only the two type changes go on to data_type() below; every other branch returns by itself.
    if (accept_kws({"SET", "DATA", "TYPE"})) {
      o.action = "SET DATA TYPE";
    } else if (accept_kw("TYPE")) {
      o.action = "TYPE";
    } else if (accept_kws({"SET", "DEFAULT"})) {
      o.action = "SET DEFAULT";
      o.expr = Box<Expr>(expr());
      return o;
    } else if (accept_kws({"DROP", "DEFAULT"})) {
      o.action = "DROP DEFAULT";
      return o;
    } else if (accept_kws({"SET", "NOT", "NULL"})) {
      o.action = "SET NOT NULL";
      return o;
    } else if (accept_kws({"DROP", "NOT", "NULL"})) {
      o.action = "DROP NOT NULL";
      return o;
    } else {
      // An unknown change keeps the column's name and its tokens but leaves `action` unset, which
      // marks it apart from the known ones.
      o.tokens = raw_op();
      if (o.tokens.empty()) error("Expected a column change");
      return o;
    }
    o.type = data_type();
    if (accept_kw("USING")) o.expr = Box<Expr>(expr());
    return o;
  }
  o.kind = AlterKind::Other;
  o.tokens = raw_op();
  // An empty run means that nothing stood where an operation was due, as after a trailing comma.
  if (o.tokens.empty()) error("Expected an ALTER TABLE operation");
  return o;
}

RawTokens Parser::drop_behaviour() {
  RawTokens out;
  if (kw("CASCADE") || kw("RESTRICT")) out.push_back(upper(take().text));
  return out;
}

// Tokens of one ALTER TABLE operation: up to a top-level ",", ")" or the statement's end.
RawTokens Parser::raw_op() {
  RawTokens out;
  int depth = 0;
  while (!at_end()) {
    const Lexeme& t = peek();
    // A comma inside brackets belongs to the operation: ADD PARTITION (a, b) is kept whole. The
    // result may be empty, and callers for which that is wrong test for it.
    if (depth == 0 && (t.kind == TokenKind::Semicolon || t.is_op(")") || t.is_op(","))) break;
    if (t.is_op("(") || t.is_op("[") || t.is_op("{")) ++depth;
    if (t.is_op(")") || t.is_op("]") || t.is_op("}")) --depth;
    out.emplace_back(t.text);
    ++cursor_;
  }
  return out;
}

Statement Parser::drop_statement() {
  expect_kw("DROP");
  bool temporary = false;
  // TEMPORARY is taken only directly before TABLE; before anything else it is treated as the
  // object type itself.
  if (kw("TEMPORARY") && kw("TABLE", 1)) {
    ++cursor_;
    temporary = true;
  }
  std::string type = upper_word();
  if (type == "MATERIALIZED" && kw("VIEW", 1)) type = "MATERIALIZED VIEW";
  if (!generic_drop_type(type) && type != "MATERIALIZED VIEW") {
    // DROP FUNCTION f(int) ends here with the object type FUNCTION and the tokens f, (, int and ).
    // Such statements are not split into names, as what follows the type is not modelled.
    DropOther s;
    s.object_type = upper(take().text);
    s.tokens = raw_rest();
    return Statement{std::move(s)};
  }
  Drop s;
  s.temporary = temporary;
  s.object_type = type;
  // The type was only looked at so far; it is skipped now, two words for MATERIALIZED VIEW and one
  // for the others.
  cursor_ += type == "MATERIALIZED VIEW" ? 2 : 1;
  s.if_exists = accept_kws({"IF", "EXISTS"});
  do s.names.push_back(object_name());
  while (accept_op(","));
  s.options = raw_rest();
  return Statement{std::move(s)};
}

}  // namespace tessary::sql::detail
