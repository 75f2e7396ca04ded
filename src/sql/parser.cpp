// Recursive-descent parser for queries and expressions (precedence climbing for operators).
// Errors are thrown inside the parser and turned into a ParseError at the entry points.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>

#include "sql/sql.hpp"
#include "sql/text_util.hpp"

namespace tessary::sql {
namespace {

struct Failure {
  std::string message;
  Position position;
};

using Words = std::initializer_list<std::string_view>;

bool in_words(std::string_view upper_word, Words words) {
  for (std::string_view w : words) {
    if (w == upper_word) return true;
  }
  return false;
}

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

// Words that end an expression-list item, so they never serve as an implicit alias.
constexpr std::string_view kNoAliasWords[] = {
    "FROM", "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT", "OFFSET", "FETCH", "UNION", "EXCEPT",
    "INTERSECT", "MINUS", "INTO", "WINDOW", "QUALIFY", "ON", "USING", "JOIN", "INNER", "LEFT",
    "RIGHT", "FULL", "CROSS", "NATURAL", "OUTER", "SELECT", "FOR", "LATERAL", "WITH", "AS", "AND",
    "OR", "NOT", "IS", "IN", "LIKE", "ILIKE", "BETWEEN", "THEN", "ELSE", "END", "WHEN", "CASE",
    "SETTINGS", "FORMAT", "PREWHERE", "START", "CONNECT", "PIVOT", "UNPIVOT", "MATCH_RECOGNIZE",
    "TABLESAMPLE", "SAMPLE", "FINAL", "APPLY", "LOCK", "GLOBAL", "ASOF", "SEMI", "ANTI",
    "PARTITION", "USE", "IGNORE", "FORCE", "STRAIGHT_JOIN", "RETURNING", "VALUES", "SET", "AT",
    "BEFORE", "CHANGES", "ORDINALITY", "POSITIONAL", "PASTE", "ARRAY", "BY", "OVER", "FILTER",
    "WITHIN", "ESCAPE", "COLLATE", "DISTINCT", "ALL", "NULLS", "ASC", "DESC", "ROWS", "RANGE",
    "GROUPS", "EXCLUDE", "REPLACE", "RENAME", "TOP", "OF", "NOWAIT", "SKIP", "WAIT", "ANY",
    "REGEXP", "RLIKE", "SIMILAR", "GLOB", "ISNULL", "NOTNULL", "DIV", "MOD", "XOR", "REPEATABLE",
    "UNNEST",
};

// SQL Server's reserved keywords. A batch needs no ";" between its statements, so a reserved
// word after a complete item starts the next statement there; it never serves as an implicit
// alias (SELECT 1 DELETE FROM t is a SELECT and a DELETE).
constexpr std::string_view kSqlServerReservedWords[] = {
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN",
    "BETWEEN", "BREAK", "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT",
    "CLOSE", "CLUSTERED", "COALESCE", "COLLATE", "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT",
    "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT", "CREATE", "CROSS", "CURRENT",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE",
    "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISK", "DISTINCT",
    "DISTRIBUTED", "DOUBLE", "DROP", "DUMP", "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT",
    "EXEC", "EXECUTE", "EXISTS", "EXIT", "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR",
    "FOREIGN", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL", "FUNCTION", "GOTO", "GRANT",
    "GROUP", "HAVING", "HOLDLOCK", "IDENTITY", "IDENTITY_INSERT", "IDENTITYCOL", "IF", "IN",
    "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "KEY", "KILL", "LEFT",
    "LIKE", "LINENO", "LOAD", "MERGE", "NATIONAL", "NOCHECK", "NONCLUSTERED", "NOT", "NULL",
    "NULLIF", "OF", "OFF", "OFFSETS", "ON", "OPEN", "OPENDATASOURCE", "OPENQUERY",
    "OPENROWSET", "OPENXML", "OPTION", "OR", "ORDER", "OUTER", "OVER", "PERCENT", "PIVOT",
    "PLAN", "PRECISION", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC", "RAISERROR",
    "READ", "READTEXT", "RECONFIGURE", "REFERENCES", "REPLICATION", "RESTORE", "RESTRICT",
    "RETURN", "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT", "ROWGUIDCOL", "RULE",
    "SAVE", "SCHEMA", "SECURITYAUDIT", "SELECT", "SEMANTICKEYPHRASETABLE",
    "SEMANTICSIMILARITYDETAILSTABLE", "SEMANTICSIMILARITYTABLE", "SESSION_USER", "SET",
    "SETUSER", "SHUTDOWN", "SOME", "STATISTICS", "SYSTEM_USER", "TABLE", "TABLESAMPLE",
    "TEXTSIZE", "THEN", "TO", "TOP", "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE",
    "TRY_CONVERT", "TSEQUAL", "UNION", "UNIQUE", "UNPIVOT", "UPDATE", "UPDATETEXT", "USE",
    "USER", "VALUES", "VARYING", "VIEW", "WAITFOR", "WHEN", "WHERE", "WHILE", "WITH",
    "WITHIN", "WRITETEXT"};

// Words that cannot start an expression as a plain column name.
constexpr std::string_view kReservedExprWords[] = {
    "SELECT", "FROM",  "WHERE", "GROUP",  "HAVING", "ORDER",  "LIMIT",  "UNION",   "EXCEPT",
    "INTERSECT", "INTO", "AS",  "ON",     "JOIN",   "AND",    "OR",     "IS",      "IN",
    "BETWEEN", "LIKE", "THEN",  "ELSE",   "END",    "WHEN",   "BY",     "USING",   "WINDOW",
    "QUALIFY", "FETCH", "OFFSET", "FOR",  "WITH",   "DISTINCT", "ILIKE", "ESCAPE",
    "INNER", "CROSS", "NATURAL", "FULL",  "OUTER",  "ASC",    "DESC",   "UNIQUE",  "TABLE"};

bool word_in(const Token& t, const std::string_view* b, const std::string_view* e) {
  if (t.kind != TokenKind::Word) return false;
  std::string u = upper(t.text);
  return std::find(b, e, std::string_view(u)) != e;
}

constexpr int kPrecOr = 5, kPrecXor = 6, kPrecAnd = 10, kPrecNot = 15, kPrecIs = 17,
              kPrecCmp = 20, kPrecLike = 22, kPrecOther = 25, kPrecAdd = 30, kPrecMul = 40,
              kPrecPow = 45, kPrecAtTz = 47, kPrecCollate = 48, kPrecUnary = 50,
              kPrecCast = 55, kPrecPostfix = 60;

Expr make(ExprKind k) {
  Expr e;
  e.kind = k;
  return e;
}

class Parser {
 public:
  Parser(std::string_view text, Dialect d, const ParseOptions& o)
      : src_(text), d_(d), r_(rules(d)), opt_(o) {}

  void load() {
    Position pos;
    auto toks = tokenize_at(src_, d_, pos);
    if (!toks) throw Failure{toks.error(), pos};
    raw_ = std::move(*toks);
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      const Token& t = raw_[i];
      if (t.kind == TokenKind::ExecutableComment) {
        throw Failure{"Executable comments are not supported" + at_text(t.start), t.start};
      }
      if (!t.is_trivia()) sig_.push_back(i);
    }
    eof_.kind = TokenKind::Whitespace;
    if (!raw_.empty()) eof_.start = raw_.back().end;
    eof_.end = eof_.start;
  }

  std::vector<Statement> statements() {
    std::vector<Statement> out;
    while (true) {
      while (peek().kind == TokenKind::Semicolon) ++p_;
      if (at_end()) break;
      out.push_back(statement());
      if (!at_end() && peek().kind != TokenKind::Semicolon) {
        error("Expected the end of the statement");
      }
    }
    return out;
  }

  Expr single_expression() {
    Expr e = expr();
    if (!at_end()) error("Expected the end of the expression");
    return e;
  }

 private:
  std::string_view src_;
  Dialect d_;
  const DialectRules& r_;
  ParseOptions opt_;
  std::vector<Token> raw_;
  std::vector<std::size_t> sig_;
  Token eof_;
  std::size_t p_ = 0;
  std::size_t depth_ = 0;
  bool lambda_ok_ = false;
  int array_depth_ = 0;

  struct Guard {
    Parser& p;
    explicit Guard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.opt_.max_depth) {
        --p.depth_;
        p.error_here("The SQL is nested too deeply");
      }
    }
    ~Guard() { --p.depth_; }
  };

  // ---- token access ----
  const Token& peek(std::size_t k = 0) const {
    return p_ + k < sig_.size() ? raw_[sig_[p_ + k]] : eof_;
  }
  bool at_end() const { return p_ >= sig_.size(); }
  const Token& take() {
    const Token& t = peek();
    if (!at_end()) ++p_;
    return t;
  }
  bool kw(std::string_view w, std::size_t k = 0) const { return peek(k).is_word(w); }
  bool op(std::string_view o, std::size_t k = 0) const { return peek(k).is_op(o); }
  bool accept_kw(std::string_view w) {
    if (!kw(w)) return false;
    ++p_;
    return true;
  }
  bool accept_kws(Words ws) {
    std::size_t k = 0;
    for (std::string_view w : ws) {
      if (!kw(w, k)) return false;
      ++k;
    }
    p_ += k;
    return true;
  }
  bool accept_op(std::string_view o) {
    if (!op(o)) return false;
    ++p_;
    return true;
  }
  void expect_kw(std::string_view w) {
    if (!accept_kw(w)) error("Expected " + std::string(w));
  }
  void expect_op(std::string_view o) {
    if (!accept_op(o)) error("Expected \"" + std::string(o) + "\"");
  }
  std::string upper_word(std::size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == TokenKind::Word ? upper(t.text) : std::string();
  }

  static std::string at_text(Position p) {
    return " at line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ".";
  }

  [[noreturn]] void error_here(const std::string& what) {
    const Token& t = peek();
    throw Failure{what + at_text(t.start), t.start};
  }

  [[noreturn]] void error(const std::string& expected) {
    const Token& t = peek();
    std::string found;
    if (at_end()) {
      found = "the end of the text";
    } else {
      std::string_view s = t.text.substr(0, 40);
      found = "\"" + std::string(s) + (t.text.size() > 40 ? "…" : "") + "\"";
    }
    throw Failure{expected + ", found " + found + at_text(t.start), t.start};
  }

  // Hint comments (/*+ ... */) between the previous significant token and the current one.
  std::vector<std::string> hints_before_current() {
    std::vector<std::string> out;
    if (p_ == 0) return out;
    std::size_t from = sig_[p_ - 1] + 1;
    std::size_t to = p_ < sig_.size() ? sig_[p_] : raw_.size();
    for (std::size_t i = from; i < to; ++i) {
      if (raw_[i].kind == TokenKind::BlockComment && raw_[i].text.substr(0, 3) == "/*+") {
        out.emplace_back(raw_[i].text);
      }
    }
    return out;
  }

  // ---- identifiers and names ----
  bool is_ident_token(const Token& t) const {
    return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdentifier;
  }
  Ident ident() {
    const Token& t = peek();
    if (t.kind == TokenKind::Word) {
      ++p_;
      return Ident{std::string(t.text), 0};
    }
    if (t.kind == TokenKind::QuotedIdentifier) {
      ++p_;
      return Ident{t.value, t.quote};
    }
    error("Expected an identifier");
  }
  bool dynamic_names() const { return d_ == Dialect::Snowflake || d_ == Dialect::Databricks; }

  NamePart name_part() {
    if (dynamic_names() && kw("IDENTIFIER") && op("(", 1)) {
      NamePart part;
      part.ident = Ident{std::string(take().text), 0};
      ++p_;
      part.dynamic = Box<Expr>(expr());
      expect_op(")");
      return part;
    }
    return NamePart{ident(), {}};
  }

  ObjectName object_name() {
    ObjectName n;
    n.parts.push_back(name_part());
    while (op(".") && is_ident_token(peek(1))) {
      ++p_;
      n.parts.push_back(name_part());
    }
    return n;
  }

  std::vector<Ident> paren_ident_list() {
    expect_op("(");
    std::vector<Ident> out;
    if (!op(")")) {
      do out.push_back(ident());
      while (accept_op(","));
    }
    expect_op(")");
    return out;
  }

  // Raw tokens up to the matching ")" (the opening "(" already consumed); consumes the ")".
  RawTokens raw_until_close() {
    RawTokens out;
    int depth = 0;
    while (true) {
      if (at_end()) error("Expected \")\"");
      const Token& t = peek();
      if (t.is_op("(")) ++depth;
      if (t.is_op(")")) {
        if (depth == 0) {
          ++p_;
          return out;
        }
        --depth;
      }
      if (t.kind == TokenKind::Semicolon) error("Expected \")\"");
      out.emplace_back(t.text);
      ++p_;
    }
  }

  // ---- statements ----
  bool starts_query() const {
    return kw("SELECT") || kw("WITH") || kw("VALUES") || op("(") ||
           (kw("FROM") && (d_ == Dialect::DuckDb || d_ == Dialect::BigQuery)) ||
           (kw("TABLE") && is_ident_token(peek(1)));
  }

  Statement statement() {
    if (starts_query()) return Statement{query()};
    if (auto typed = typed_statement()) return std::move(*typed);
    const Token& t = peek();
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
  OtherStatement other_statement(bool in_parens) {
    OtherStatement s;
    s.keyword = upper(peek().text);
    int depth = 0;
    while (!at_end()) {
      const Token& t = peek();
      if (t.kind == TokenKind::Semicolon && depth == 0) break;
      if (t.is_op("(") || t.is_op("[") || t.is_op("{")) ++depth;
      if (t.is_op(")") || t.is_op("]") || t.is_op("}")) {
        if (depth == 0) {
          if (in_parens && t.is_op(")")) break;
          error("Unbalanced \"" + std::string(t.text) + "\"");
        }
        --depth;
      }
      s.tokens.emplace_back(t.text);
      ++p_;
    }
    if (depth != 0) error("Expected \")\"");
    return s;
  }

#include "sql/parse_statements.inc"

  bool starts_dml_body() const {
    return kw("INSERT") || kw("UPDATE") || kw("DELETE") || kw("MERGE") || kw("REPLACE");
  }

  // ---- queries ----
  Query query() {
    Guard g(*this);
    Query q;
    if (kw("WITH")) q.with = with_clause();
    if (q.with && starts_dml_body()) {
      q.body.kind = SetExprKind::Statement;
      q.body.statement = Box<Statement>(dml_statement());
      return q;
    }
    q.body = set_expr(0);
    query_tail(q);
    return q;
  }

  With with_clause() {
    expect_kw("WITH");
    With w;
    w.recursive = accept_kw("RECURSIVE");
    do {
      Cte c;
      if (d_ == Dialect::ClickHouse &&
          !(is_ident_token(peek()) && ((kw("AS", 1) && op("(", 2)) || op("(", 1)))) {
        c.expr = Box<Expr>(expr());
        expect_kw("AS");
        c.alias.name = ident();
        w.ctes.push_back(std::move(c));
        continue;
      }
      c.alias.name = ident();
      if (op("(")) c.alias.columns = paren_ident_list();
      expect_kw("AS");
      if (accept_kws({"NOT", "MATERIALIZED"})) {
        c.materialized = "NOT MATERIALIZED";
      } else if (accept_kw("MATERIALIZED")) {
        c.materialized = "MATERIALIZED";
      }
      expect_op("(");
      if (starts_dml_body()) {
        Query body;
        body.body.kind = SetExprKind::Statement;
        body.body.statement = Box<Statement>(dml_statement());
        c.query = Box<Query>(std::move(body));
      } else {
        c.query = Box<Query>(query());
      }
      expect_op(")");
      w.ctes.push_back(std::move(c));
    } while (accept_op(","));
    return w;
  }

  int set_op_prec() const {
    if (kw("UNION") || kw("EXCEPT")) return 1;
    if (kw("MINUS") && (d_ == Dialect::Oracle || d_ == Dialect::Snowflake ||
                        d_ == Dialect::Databricks || d_ == Dialect::Redshift)) {
      return 1;
    }
    if (kw("INTERSECT")) return 2;
    return 0;
  }

  SetExpr set_expr(int min_prec) {
    Guard g(*this);
    SetExpr left = set_primary();
    std::size_t wraps = 0;
    while (true) {
      int prec = set_op_prec();
      if (prec == 0 || prec < min_prec) break;
      if (depth_ + ++wraps > opt_.max_depth) error_here("The SQL is nested too deeply");
      SetOperation s;
      s.op = upper(take().text);
      if (accept_kw("ALL")) {
        s.quantifier = "ALL";
      } else if (accept_kw("DISTINCT")) {
        s.quantifier = "DISTINCT";
      }
      if (accept_kws({"BY", "NAME"})) {
        s.quantifier = s.quantifier.empty() ? "BY NAME" : s.quantifier + " BY NAME";
      }
      s.left = Box<SetExpr>(std::move(left));
      s.right = Box<SetExpr>(set_expr(prec + 1));
      left = SetExpr{};
      left.kind = SetExprKind::SetOperation;
      left.set_operation = std::move(s);
    }
    return left;
  }

  SetExpr set_primary() {
    SetExpr s;
    if (kw("SELECT") || (kw("FROM") && (d_ == Dialect::DuckDb || d_ == Dialect::BigQuery))) {
      s.kind = SetExprKind::Select;
      s.select = Box<Select>(select());
    } else if (kw("VALUES")) {
      s.kind = SetExprKind::Values;
      s.values = values();
    } else if (kw("TABLE") && is_ident_token(peek(1))) {
      ++p_;
      s.kind = SetExprKind::Table;
      s.table = object_name();
    } else if (op("(")) {
      ++p_;
      s.kind = SetExprKind::Query;
      s.query = Box<Query>(query());
      expect_op(")");
    } else {
      error("Expected SELECT, VALUES or a parenthesised query");
    }
    return s;
  }

  Values values() {
    expect_kw("VALUES");
    Values v;
    do {
      if (accept_kw("ROW")) v.row_keyword = true;
      expect_op("(");
      std::vector<Expr> row;
      if (!op(")")) {
        do row.push_back(expr());
        while (accept_op(","));
      }
      expect_op(")");
      v.rows.push_back(std::move(row));
    } while (accept_op(","));
    return v;
  }

  void query_tail(Query& q) {
    if (accept_kws({"ORDER", "BY"})) {
      if (kw("ALL") && !op("(", 1)) {
        ++p_;
        q.order_by_all = true;
      } else {
        q.order_by = order_by_list();
      }
    }
    // LIMIT, OFFSET and FETCH in any order, each once: a second one would silently replace the
    // first, and the engines refuse it ("multiple LIMIT clauses"). FETCH FIRST is the standard
    // spelling of LIMIT, so the two do not go together either.
    bool limit_seen = false;
    for (int round = 0; round < 3; ++round) {
      if (kw("LIMIT")) {
        if (limit_seen || q.fetch) error("Expected one LIMIT or FETCH clause");
        ++p_;
        limit_seen = true;
        if (accept_kw("ALL")) {
          q.limit_all = true;
        } else {
          q.limit = Box<Expr>(expr());
          if (r_.limit_comma && op(",")) {
            if (q.offset) error("Expected one OFFSET");
            ++p_;
            q.limit_comma = true;
            q.offset = std::move(q.limit);
            q.limit = Box<Expr>(expr());
          }
        }
        if (d_ == Dialect::ClickHouse && accept_kw("BY")) {
          do q.limit_by.push_back(expr());
          while (accept_op(","));
        }
      } else if (!q.limit_comma && kw("OFFSET")) {
        if (q.offset) error("Expected one OFFSET clause");
        ++p_;
        q.offset = Box<Expr>(expr());
        if (accept_kw("ROWS")) {
          q.offset_rows = "ROWS";
        } else if (accept_kw("ROW")) {
          q.offset_rows = "ROW";
        }
      } else if (kw("FETCH") && (kw("FIRST", 1) || kw("NEXT", 1))) {
        if (limit_seen || q.fetch) error("Expected one LIMIT or FETCH clause");
        ++p_;
        Fetch f;
        f.first = upper(take().text);
        if (!kw("ROW") && !kw("ROWS")) f.quantity = Box<Expr>(expr());
        if (accept_kw("PERCENT")) f.percent = true;
        if (accept_kw("ROWS")) {
          f.rows = "ROWS";
        } else {
          expect_kw("ROW");
          f.rows = "ROW";
        }
        if (accept_kws({"WITH", "TIES"})) {
          f.with_ties = true;
        } else {
          expect_kw("ONLY");
        }
        q.fetch = std::move(f);
      } else {
        break;
      }
    }
    // One INTO per query block (MySQL: "Multiple INTO clauses in one query block").
    const bool select_into = q.body.kind == SetExprKind::Select && q.body.select->into;
    if (kw("INTO")) {
      if (select_into) error("Expected one INTO clause");
      q.into = Box<SelectInto>(into_clause());
    }
    while (true) {
      if (kw("FOR") && (kw("UPDATE", 1) || kw("SHARE", 1) || (kw("NO", 1) && kw("KEY", 2)) ||
                        (kw("KEY", 1) && kw("SHARE", 2)))) {
        ++p_;
        LockClause l;
        if (accept_kw("UPDATE")) {
          l.strength = "UPDATE";
        } else if (accept_kw("SHARE")) {
          l.strength = "SHARE";
        } else if (accept_kws({"NO", "KEY", "UPDATE"})) {
          l.strength = "NO KEY UPDATE";
        } else {
          expect_kw("KEY");
          expect_kw("SHARE");
          l.strength = "KEY SHARE";
        }
        if (accept_kw("OF")) {
          do l.of.push_back(object_name());
          while (accept_op(","));
        }
        if (accept_kw("NOWAIT")) {
          l.wait = "NOWAIT";
        } else if (accept_kws({"SKIP", "LOCKED"})) {
          l.wait = "SKIP LOCKED";
        } else if (accept_kw("WAIT")) {
          l.wait = "WAIT";
          l.wait_time = Box<Expr>(expr());
        }
        q.locks.push_back(std::move(l));
      } else if (accept_kws({"LOCK", "IN", "SHARE", "MODE"})) {
        LockClause l;
        l.strength = "LOCK IN SHARE MODE";
        q.locks.push_back(std::move(l));
      } else {
        break;
      }
    }
    if (!q.into && kw("INTO")) {
      if (select_into) error("Expected one INTO clause");
      q.into = Box<SelectInto>(into_clause());
      q.into_after_locks = true;
    }
    if (kw("FOR") && (kw("XML", 1) || kw("JSON", 1) || kw("BROWSE", 1)) &&
        d_ == Dialect::SqlServer) {
      ++p_;
      q.for_clause = for_clause();
    }
    if (d_ == Dialect::ClickHouse && accept_kw("SETTINGS")) {
      do {
        Setting s;
        s.name = ident();
        expect_op("=");
        s.value = expr();
        q.settings.push_back(std::move(s));
      } while (accept_op(","));
    }
    if (d_ == Dialect::ClickHouse && accept_kw("FORMAT")) q.format = ident();
    while (r_.pipe_syntax && accept_op("|>")) q.pipes.push_back(pipe_operator());
  }

  // SQL Server FOR XML / FOR JSON / FOR BROWSE with its mode and options. Only the clause's
  // own words are read: the next statement of a batch may follow without a ";".
  ForClause for_clause() {
    ForClause f;
    f.kind = upper(take().text);
    if (f.kind == "BROWSE") return f;
    const bool xml = f.kind == "XML";
    auto word = [&](Words allowed) {
      std::string w = upper_word();
      if (w.empty() || !in_words(w, allowed)) error("Expected a FOR " + f.kind + " option");
      f.options.emplace_back(take().text);
      return w;
    };
    // An optional ('name') after RAW, PATH, ROOT and XMLSCHEMA.
    auto name = [&] {
      if (!accept_op("(")) return;
      f.options.emplace_back("(");
      if (peek().kind != TokenKind::String) error("Expected a name");
      f.options.emplace_back(take().text);
      expect_op(")");
      f.options.emplace_back(")");
    };
    std::string mode = xml ? word({"RAW", "AUTO", "EXPLICIT", "PATH"}) : word({"AUTO", "PATH"});
    if (xml && (mode == "RAW" || mode == "PATH")) name();
    while (accept_op(",")) {
      f.options.emplace_back(",");
      std::string w = xml ? word({"BINARY", "TYPE", "ROOT", "ELEMENTS", "XMLDATA", "XMLSCHEMA"})
                          : word({"ROOT", "INCLUDE_NULL_VALUES", "WITHOUT_ARRAY_WRAPPER"});
      if (w == "BINARY") word({"BASE64"});
      if (w == "ELEMENTS" && (kw("XSINIL") || kw("ABSENT"))) word({"XSINIL", "ABSENT"});
      if (w == "ROOT" || w == "XMLSCHEMA") name();
    }
    return f;
  }

  PipeOperator pipe_operator() {
    PipeOperator p;
    if (accept_kw("WHERE")) {
      p.kind = "WHERE";
      p.expr = Box<Expr>(expr());
    } else if (accept_kw("SELECT")) {
      p.kind = "SELECT";
      p.items = select_items();
    } else if (accept_kw("EXTEND")) {
      p.kind = "EXTEND";
      p.items = select_items();
    } else if (accept_kw("AGGREGATE")) {
      p.kind = "AGGREGATE";
      if (!kw("GROUP")) p.items = select_items();
      if (accept_kws({"GROUP", "BY"})) {
        do p.group_by.push_back(expr());
        while (accept_op(","));
      }
    } else if (accept_kws({"ORDER", "BY"})) {
      p.kind = "ORDER BY";
      p.order_by = order_by_list();
    } else if (accept_kw("LIMIT")) {
      p.kind = "LIMIT";
      p.expr = Box<Expr>(expr());
      if (accept_kw("OFFSET")) p.offset = Box<Expr>(expr());
    } else if (accept_kw("AS")) {
      p.kind = "AS";
      p.names.push_back(ident());
    } else if (accept_kw("DROP")) {
      p.kind = "DROP";
      do p.names.push_back(ident());
      while (accept_op(","));
    } else {
      error("Expected a pipe operator");
    }
    return p;
  }

  SelectInto into_clause() {
    expect_kw("INTO");
    SelectInto in;
    if (accept_kw("OUTFILE")) {
      in.file_kind = "OUTFILE";
    } else if (accept_kw("DUMPFILE")) {
      in.file_kind = "DUMPFILE";
    }
    if (!in.file_kind.empty()) {
      if (peek().kind != TokenKind::String) error("Expected a file name");
      in.file = primary();
      while (!at_end() && peek().kind != TokenKind::Semicolon && !op(")") && !kw("FOR") &&
             !kw("INTO") && !kw("UNION")) {
        in.file_options.emplace_back(take().text);
      }
      return in;
    }
    for (std::string_view m : {"TEMPORARY", "TEMP", "UNLOGGED"}) {
      if (accept_kw(m)) {
        in.modifier = std::string(m);
        break;
      }
    }
    if (accept_kw("TABLE")) in.table_keyword = true;
    do {
      if (peek().kind == TokenKind::Placeholder) {
        Expr v = make(ExprKind::Placeholder);
        v.text = std::string(take().text);
        in.targets.push_back(std::move(v));
      } else {
        in.targets.push_back(name_expr(object_name()));
      }
    } while (accept_op(","));
    return in;
  }

  Expr name_expr(ObjectName n) {
    for (const auto& part : n.parts) {
      if (!part.is_plain()) error_here("Expected a plain name");
    }
    Expr e = make(n.parts.size() == 1 ? ExprKind::Identifier : ExprKind::CompoundIdentifier);
    for (auto& p : n.parts) e.idents.push_back(std::move(p.ident));
    return e;
  }

  std::vector<OrderByExpr> order_by_list() {
    std::vector<OrderByExpr> out;
    do out.push_back(order_by_item());
    while (accept_op(","));
    return out;
  }

  OrderByExpr order_by_item() {
    OrderByExpr o;
    o.expr = expr();
    if (accept_kw("ASC")) {
      o.direction = "ASC";
    } else if (accept_kw("DESC")) {
      o.direction = "DESC";
    }
    if (accept_kws({"NULLS", "FIRST"})) {
      o.nulls = NullsOrder::First;
    } else if (accept_kws({"NULLS", "LAST"})) {
      o.nulls = NullsOrder::Last;
    }
    return o;
  }

  // ---- SELECT ----
  Top top_clause() {
    Top t;
    if (accept_op("(")) {
      t.parenthesised = true;
      t.quantity = expr();
      expect_op(")");
    } else {
      t.quantity = primary();
    }
    if (accept_kw("PERCENT")) t.percent = true;
    if (accept_kws({"WITH", "TIES"})) t.with_ties = true;
    return t;
  }

  Select select() {
    Select s;
    if (kw("FROM")) {
      // The FROM-first form (DuckDB, BigQuery pipes): FROM t [SELECT items] [WHERE ...].
      ++p_;
      s.from_first = true;
      do s.from.push_back(table_with_joins());
      while (accept_op(","));
      if (!kw("SELECT")) {
        select_rest(s);
        return s;
      }
    }
    expect_kw("SELECT");
    s.hints = hints_before_current();
    if (r_.top && kw("TOP")) {
      ++p_;
      s.top = top_clause();
    }
    if (accept_kw("ALL")) {
      s.quantifier = "ALL";
    } else if (accept_kw("DISTINCTROW")) {
      s.quantifier = "DISTINCTROW";
    } else if (accept_kw("DISTINCT")) {
      s.quantifier = "DISTINCT";
      if (kw("ON") && op("(", 1)) {
        p_ += 2;
        s.distinct_on_present = true;
        do s.distinct_on.push_back(expr());
        while (accept_op(","));
        expect_op(")");
      }
    }
    while (d_ == Dialect::MySql &&
           in_words(upper_word(), {"HIGH_PRIORITY", "STRAIGHT_JOIN", "SQL_SMALL_RESULT",
                                   "SQL_BIG_RESULT", "SQL_BUFFER_RESULT", "SQL_NO_CACHE",
                                   "SQL_CACHE", "SQL_CALC_FOUND_ROWS"})) {
      s.modifiers.push_back(upper(take().text));
    }
    if (r_.top && kw("TOP")) {
      // TOP is reserved in SQL Server: a second one is a repeated clause, not a column.
      if (s.top && d_ == Dialect::SqlServer) error("Expected one TOP clause");
      if (!s.top) {
        ++p_;
        s.top = top_clause();
      }
    }
    // PostgreSQL allows an empty select list (SELECT FROM t).
    bool empty_list = d_ == Dialect::PostgreSql &&
                      (at_end() || peek().kind == TokenKind::Semicolon || op(")") ||
                       kw("FROM") || kw("WHERE") || kw("GROUP") || kw("UNION") ||
                       kw("EXCEPT") || kw("INTERSECT") || kw("ORDER") || kw("LIMIT") ||
                       kw("INTO"));
    if (!empty_list) s.projection = select_items();
    if (kw("INTO")) s.into = Box<SelectInto>(into_clause());
    if (!s.from_first && accept_kw("FROM")) {
      do s.from.push_back(table_with_joins());
      while (accept_op(","));
    }
    select_rest(s);
    return s;
  }

  // The clauses after FROM.
  void select_rest(Select& s) {
    while (kw("LATERAL") && kw("VIEW", 1)) {
      p_ += 2;
      LateralView lv;
      lv.outer = accept_kw("OUTER");
      lv.expr = expr();
      lv.name = object_name();
      if (accept_kw("AS")) {
        do lv.columns.push_back(ident());
        while (accept_op(","));
      }
      s.lateral_views.push_back(std::move(lv));
    }
    if (d_ == Dialect::ClickHouse && accept_kw("PREWHERE")) s.prewhere = Box<Expr>(expr());
    if (accept_kw("WHERE")) s.where = Box<Expr>(expr());
    for (int i = 0; i < 2; ++i) {
      if (!s.start_with && accept_kws({"START", "WITH"})) {
        s.start_with = Box<Expr>(expr());
      } else if (!s.connect_by && accept_kws({"CONNECT", "BY"})) {
        s.connect_nocycle = accept_kw("NOCYCLE");
        s.connect_by = Box<Expr>(expr());
      }
    }
    if (accept_kws({"GROUP", "BY"})) {
      s.group_by.present = true;
      if (kw("ALL") && !op("(", 1)) {
        ++p_;
        s.group_by.all = true;
      } else {
        do s.group_by.exprs.push_back(grouping_item());
        while (accept_op(","));
      }
      while (true) {
        if (accept_kws({"WITH", "ROLLUP"})) {
          s.group_by.modifiers.push_back("WITH ROLLUP");
        } else if (accept_kws({"WITH", "CUBE"})) {
          s.group_by.modifiers.push_back("WITH CUBE");
        } else if (d_ == Dialect::ClickHouse && accept_kws({"WITH", "TOTALS"})) {
          s.group_by.modifiers.push_back("WITH TOTALS");
        } else {
          break;
        }
      }
    }
    if (accept_kw("HAVING")) s.having = Box<Expr>(expr());
    if (accept_kw("WINDOW")) {
      do {
        NamedWindow w;
        w.name = ident();
        expect_kw("AS");
        w.spec = window_spec();
        s.windows.push_back(std::move(w));
      } while (accept_op(","));
    }
    if (accept_kw("QUALIFY")) s.qualify = Box<Expr>(expr());
  }

  Expr grouping_item() {
    if (kw("GROUPING") && kw("SETS", 1) && op("(", 2)) {
      p_ += 2;
      Expr e = make(ExprKind::Function);
      Function f;
      f.name.parts.push_back(NamePart{Ident{"GROUPING SETS", 0}, {}});
      expect_op("(");
      do f.args.push_back(FunctionArg{{}, {}, expr()});
      while (accept_op(","));
      expect_op(")");
      e.func = Box<Function>(std::move(f));
      return e;
    }
    return expr();
  }

  // A qualified wildcard ahead: name(.name)*.*
  bool qualified_wildcard_ahead() const {
    std::size_t k = 0;
    if (!is_ident_token(peek(k))) return false;
    ++k;
    while (peek(k).is_op(".")) {
      if (peek(k + 1).is_op("*")) return true;
      if (!is_ident_token(peek(k + 1))) return false;
      k += 2;
    }
    return false;
  }

  WildcardOptions wildcard_options() {
    WildcardOptions o;
    bool except_ok = d_ == Dialect::BigQuery || d_ == Dialect::Databricks ||
                     d_ == Dialect::DuckDb || d_ == Dialect::ClickHouse;
    if ((kw("EXCLUDE") && (d_ == Dialect::DuckDb || d_ == Dialect::Snowflake ||
                           d_ == Dialect::ClickHouse)) ||
        (kw("EXCEPT") && except_ok && op("(", 1))) {
      o.exclude_keyword = upper(take().text);
      if (op("(")) {
        o.exclude = paren_ident_list();
      } else {
        o.exclude.push_back(ident());
      }
    }
    if (kw("REPLACE") && op("(", 1) &&
        (d_ == Dialect::DuckDb || d_ == Dialect::Snowflake || d_ == Dialect::BigQuery ||
         d_ == Dialect::ClickHouse)) {
      p_ += 2;
      do {
        ExprWithAlias ea;
        ea.expr = expr();
        expect_kw("AS");
        ea.alias = ident();
        o.replace.push_back(std::move(ea));
      } while (accept_op(","));
      expect_op(")");
    }
    if (kw("RENAME") && d_ == Dialect::Snowflake) {
      ++p_;
      bool paren = accept_op("(");
      do {
        Ident a = ident();
        expect_kw("AS");
        o.rename.emplace_back(std::move(a), ident());
      } while (paren && accept_op(","));
      if (paren) expect_op(")");
    }
    return o;
  }

  bool can_be_alias(const Token& t) const {
    if (t.kind == TokenKind::QuotedIdentifier) return true;
    if (t.kind != TokenKind::Word) return false;
    if (d_ == Dialect::SqlServer &&
        word_in(t, std::begin(kSqlServerReservedWords), std::end(kSqlServerReservedWords))) {
      return false;
    }
    return !word_in(t, std::begin(kNoAliasWords), std::end(kNoAliasWords)) &&
           !word_in(t, std::begin(kReservedExprWords), std::end(kReservedExprWords));
  }

  std::vector<SelectItem> select_items() {
    std::vector<SelectItem> items;
    do items.push_back(select_item());
    while (accept_op(","));
    return items;
  }

  SelectItem select_item() {
    SelectItem it;
    if (op("*")) {
      ++p_;
      it.kind = SelectItem::Wildcard;
      it.options = wildcard_options();
      return it;
    }
    if (qualified_wildcard_ahead()) {
      it.kind = SelectItem::QualifiedWildcard;
      it.qualifier = object_name();
      expect_op(".");
      expect_op("*");
      it.options = wildcard_options();
      return it;
    }
    it.expr = expr();
    if (accept_kw("AS")) {
      if (op("(")) {
        it.aliases = paren_ident_list();
      } else if (peek().kind == TokenKind::String &&
                 (d_ == Dialect::MySql || d_ == Dialect::Sqlite || d_ == Dialect::SqlServer)) {
        it.alias = Ident{take().value, '\''};
      } else {
        it.alias = ident();
      }
    } else if (can_be_alias(peek())) {
      it.alias = ident();
    }
    return it;
  }

  // ---- FROM ----
  TableWithJoins table_with_joins() {
    Guard g(*this);
    TableWithJoins t;
    t.relation = table_factor();
    std::size_t wraps = 0;
    while (true) {
      std::string op_text;
      std::size_t k = 0;
      bool found = false;
      while (true) {
        std::string w = upper_word(k);
        if (w.empty()) break;
        if (w == "JOIN" || w == "APPLY" || w == "STRAIGHT_JOIN") {
          op_text += op_text.empty() ? w : " " + w;
          ++k;
          found = true;
          break;
        }
        bool join_word =
            in_words(w, {"NATURAL", "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS", "SEMI",
                         "ANTI", "ASOF", "POSITIONAL"}) ||
            (d_ == Dialect::ClickHouse && in_words(w, {"ANY", "ALL", "GLOBAL", "LOCAL", "ARRAY",
                                                       "PASTE"}));
        if (!join_word) break;
        op_text += op_text.empty() ? w : " " + w;
        ++k;
      }
      if (!found) break;
      if (depth_ + ++wraps > opt_.max_depth) error_here("The SQL is nested too deeply");
      p_ += k;
      Join j;
      j.op = std::move(op_text);
      j.relation = table_factor();
      if (accept_kw("ON")) {
        j.constraint.kind = JoinConstraint::On;
        j.constraint.on = Box<Expr>(expr());
      } else if (kw("USING") && op("(", 1)) {
        ++p_;
        j.constraint.kind = JoinConstraint::Using;
        j.constraint.using_columns = paren_ident_list();
      } else if (join_needs_constraint(j.op)) {
        error("Expected ON or USING");
      }
      t.joins.push_back(std::move(j));
    }
    return t;
  }

  // Dialects where a qualified join without ON or USING is an error.
  bool join_needs_constraint(const std::string& op) const {
    bool strict = d_ == Dialect::PostgreSql || d_ == Dialect::Redshift || d_ == Dialect::Oracle ||
                  d_ == Dialect::SqlServer || d_ == Dialect::Trino || d_ == Dialect::Generic ||
                  d_ == Dialect::DuckDb || d_ == Dialect::Snowflake || d_ == Dialect::BigQuery;
    if (!strict) return false;
    for (std::string_view w : {"CROSS", "NATURAL", "APPLY", "POSITIONAL", "STRAIGHT_JOIN",
                               "ARRAY", "PASTE"}) {
      if (op.find(w) != std::string::npos) return false;
    }
    return true;
  }

  bool derived_ahead() const {
    std::size_t k = 0;
    while (peek(k).is_op("(")) ++k;
    return k > 0 && (peek(k).is_word("SELECT") || peek(k).is_word("WITH") ||
                     peek(k).is_word("VALUES") || peek(k).is_word("TABLE"));
  }

  std::optional<TableAlias> table_alias() {
    std::optional<TableAlias> a;
    if (kw("AS") && !(kw("OF", 1))) {
      ++p_;
      // As in the engines, a reserved word is no table alias even after AS (SELECT * FROM t
      // AS FROM). Oracle writes its aliases without AS, so there the alias must also read back
      // as one when AS is left out.
      const Token& t = peek();
      if (word_in(t, std::begin(kReservedExprWords), std::end(kReservedExprWords)) ||
          (d_ == Dialect::Oracle && !(can_be_alias(t) && !is_table_modifier()))) {
        error("Expected an alias");
      }
      a = TableAlias{ident(), {}};
    } else if (can_be_alias(peek()) && !(peek().kind == TokenKind::Word && is_table_modifier())) {
      a = TableAlias{ident(), {}};
    }
    if (a && op("(") && is_ident_token(peek(1)) && (op(",", 2) || op(")", 2))) {
      a->columns = paren_ident_list();
    }
    return a;
  }

  bool is_table_modifier() const {
    std::string w = upper_word();
    if (w == "SAMPLE" || w == "TABLESAMPLE" || w == "PIVOT" || w == "UNPIVOT" ||
        w == "MATCH_RECOGNIZE" || w == "FINAL" || w == "WHERE")
      return true;
    if ((w == "AT" || w == "BEFORE" || w == "CHANGES") && op("(", 1)) return true;
    if ((w == "VERSION" || w == "TIMESTAMP") && kw("AS", 1)) return true;
    return false;
  }

  void table_sample(TableFactor& t) {
    TableSample s;
    if (accept_kws({"USING", "SAMPLE"})) {
      s.keyword = "USING SAMPLE";
    } else {
      s.keyword = upper(take().text);
    }
    std::string w = upper_word();
    if (in_words(w, {"BERNOULLI", "SYSTEM", "ROW", "BLOCK", "RESERVOIR"}) ||
        (!w.empty() && op("(", 1) && s.keyword == "TABLESAMPLE" && w != "BUCKET")) {
      s.method = std::string(take().text);
    }
    if (accept_op("(")) {
      s.parenthesised = true;
      if (!op(")")) {
        do s.args.push_back(expr());
        while (accept_op(","));
      }
      if (accept_kw("PERCENT")) {
        s.unit = "PERCENT";
      } else if (accept_kw("ROWS")) {
        s.unit = "ROWS";
      } else if (accept_op("%")) {
        s.unit = "%";
      }
      expect_op(")");
    } else {
      if (peek().kind == TokenKind::Number && op("%", 1)) {
        s.args.push_back(primary());
      } else {
        s.args.push_back(expr_prec(kPrecAdd));
      }
      if (accept_kw("PERCENT")) {
        s.unit = "PERCENT";
      } else if (accept_kw("ROWS")) {
        s.unit = "ROWS";
      } else if (accept_op("%")) {
        s.unit = "%";
      }
      if (d_ == Dialect::ClickHouse && accept_kw("OFFSET")) s.offset = Box<Expr>(expr());
    }
    if (kw("REPEATABLE") || kw("SEED")) {
      s.seed_keyword = upper(take().text);
      expect_op("(");
      s.seed = Box<Expr>(expr());
      expect_op(")");
    }
    t.sample = std::move(s);
  }

  bool sample_ahead() const {
    return kw("TABLESAMPLE") ||
           (kw("SAMPLE") && (d_ == Dialect::Snowflake || d_ == Dialect::ClickHouse ||
                             d_ == Dialect::Oracle)) ||
           (kw("USING") && kw("SAMPLE", 1) && d_ == Dialect::DuckDb);
  }

  void time_travel(TableFactor& t) {
    TimeTravel tt;
    if (kw("FOR") && kw("SYSTEM_TIME", 1) && kw("AS", 2) && kw("OF", 3)) {
      p_ += 4;
      tt.kind = "FOR SYSTEM_TIME AS OF";
      tt.expr = Box<Expr>(expr());
    } else if (kw("FOR") && (kw("TIMESTAMP", 1) || kw("VERSION", 1)) && kw("AS", 2) &&
               kw("OF", 3)) {
      ++p_;
      tt.kind = "FOR " + upper(take().text) + " AS OF";
      p_ += 2;
      tt.expr = Box<Expr>(expr());
    } else if ((kw("TIMESTAMP") || kw("VERSION")) && kw("AS", 1) && kw("OF", 2)) {
      tt.kind = upper(take().text) + " AS OF";
      p_ += 2;
      tt.expr = Box<Expr>(expr());
    } else if (kw("AS") && kw("OF", 1) && (kw("TIMESTAMP", 2) || kw("SCN", 2))) {
      p_ += 2;
      tt.kind = "AS OF " + upper(take().text);
      tt.expr = Box<Expr>(expr());
    } else {
      tt.kind = upper(take().text);
      expect_op("(");
      if (!op(")")) {
        do tt.args.push_back(function_arg());
        while (accept_op(","));
      }
      expect_op(")");
    }
    t.time_travel = std::move(tt);
  }

  bool time_travel_ahead() const {
    if (kw("FOR") && kw("SYSTEM_TIME", 1)) return true;
    if (kw("FOR") && (kw("TIMESTAMP", 1) || kw("VERSION", 1)) && kw("AS", 2)) return true;
    if ((kw("TIMESTAMP") || kw("VERSION")) && kw("AS", 1) && kw("OF", 2)) return true;
    if (kw("AS") && kw("OF", 1) && (kw("TIMESTAMP", 2) || kw("SCN", 2))) return true;
    if ((kw("AT") || kw("BEFORE") || kw("CHANGES")) && op("(", 1) &&
        (d_ == Dialect::Snowflake || d_ == Dialect::DuckDb))
      return true;
    return false;
  }

  TableFactor table_factor() {
    Guard g(*this);
    TableFactor t;
    // LATERAL is reserved: it starts a lateral table here, or a LATERAL VIEW clause that
    // belongs after the tables, never a table name.
    if (kw("LATERAL")) {
      if (kw("VIEW", 1)) error("Expected a table");
      ++p_;
      t.lateral = true;
    }
    if (op("(")) {
      if (derived_ahead()) {
        ++p_;
        t.kind = TableFactorKind::Derived;
        t.subquery = Box<Query>(query());
        expect_op(")");
      } else {
        if (t.lateral) error("Expected a subquery after LATERAL");
        ++p_;
        t.kind = TableFactorKind::NestedJoin;
        t.nested = Box<TableWithJoins>(table_with_joins());
        expect_op(")");
      }
    } else if (kw("UNNEST") && op("(", 1)) {
      p_ += 2;
      t.kind = TableFactorKind::Unnest;
      do t.unnest_args.push_back(expr());
      while (accept_op(","));
      expect_op(")");
      if (accept_kws({"WITH", "ORDINALITY"})) t.with_ordinality = true;
    } else if (kw("TABLE") && op("(", 1)) {
      p_ += 2;
      t.kind = TableFactorKind::TableFunction;
      t.expr = Box<Expr>(expr());
      expect_op(")");
    } else {
      t.kind = TableFactorKind::Table;
      if ((d_ == Dialect::PostgreSql || d_ == Dialect::Redshift) && kw("ONLY") &&
          is_ident_token(peek(1))) {
        ++p_;
        t.only = true;
      }
      t.name = object_name();
      if (op("(")) {
        ++p_;
        t.has_args = true;
        if (!op(")")) {
          bool saved = lambda_ok_;
          lambda_ok_ = true;
          do t.args.push_back(function_arg());
          while (accept_op(","));
          lambda_ok_ = saved;
        }
        expect_op(")");
      }
      if (kw("PARTITION") && op("(", 1) && d_ == Dialect::MySql) {
        ++p_;
        t.partitions = paren_ident_list();
      }
      if (time_travel_ahead()) time_travel(t);
      if (accept_kws({"WITH", "ORDINALITY"})) t.with_ordinality = true;
      if (d_ == Dialect::ClickHouse && accept_kw("FINAL")) t.final = true;
    }
    if (sample_ahead()) {
      table_sample(t);
      t.sample_before_alias = true;
    }
    t.alias = table_alias();
    if (t.kind == TableFactorKind::Unnest && accept_kws({"WITH", "OFFSET"})) {
      t.with_offset = true;
      if (accept_kw("AS") || can_be_alias(peek())) t.offset_alias = ident();
    }
    if (!t.sample && sample_ahead()) table_sample(t);
    // T-SQL takes a parenthesised list after a table's alias as table hints written without
    // WITH (t AS x (UPDLOCK)); a table takes no column aliases there.
    if (d_ == Dialect::SqlServer && t.kind == TableFactorKind::Table && !t.has_args && t.alias &&
        !t.alias->columns.empty()) {
      for (auto& c : t.alias->columns) {
        Expr h = make(ExprKind::Identifier);
        h.idents.push_back(std::move(c));
        t.hints.push_back(std::move(h));
      }
      t.alias->columns.clear();
    }
    if (kw("WITH") && op("(", 1) && d_ == Dialect::SqlServer) {
      p_ += 2;
      do t.hints.push_back(expr());
      while (accept_op(","));
      expect_op(")");
    }
    while (d_ == Dialect::MySql && (kw("USE") || kw("IGNORE") || kw("FORCE")) &&
           (kw("INDEX", 1) || kw("KEY", 1))) {
      RawTokens h;
      while (!op("(")) {
        if (at_end()) error("Expected \"(\"");
        h.emplace_back(take().text);
      }
      ++p_;
      h.emplace_back("(");
      RawTokens inner = raw_until_close();
      h.insert(h.end(), inner.begin(), inner.end());
      h.emplace_back(")");
      t.index_hints.push_back(std::move(h));
    }
    std::size_t wraps = 0;
    while (kw("PIVOT") || kw("UNPIVOT") || kw("MATCH_RECOGNIZE")) {
      if (depth_ + ++wraps > opt_.max_depth) error_here("The SQL is nested too deeply");
      TableFactor outer;
      outer.source = Box<TableFactor>(std::move(t));
      if (accept_kw("PIVOT")) {
        outer.kind = TableFactorKind::Pivot;
        pivot(outer);
      } else if (accept_kw("UNPIVOT")) {
        outer.kind = TableFactorKind::Unpivot;
        unpivot(outer);
      } else {
        ++p_;
        outer.kind = TableFactorKind::MatchRecognize;
        outer.match = Box<MatchRecognize>(match_recognize());
      }
      outer.alias = table_alias();
      t = std::move(outer);
    }
    return t;
  }

  ExprWithAlias expr_with_alias() {
    ExprWithAlias e;
    e.expr = expr();
    if (accept_kw("AS")) {
      e.alias = ident();
    } else if (can_be_alias(peek())) {
      e.alias = ident();
    }
    return e;
  }

  void pivot(TableFactor& t) {
    expect_op("(");
    do t.pivot_aggregates.push_back(expr_with_alias());
    while (accept_op(","));
    expect_kw("FOR");
    if (op("(")) {
      ++p_;
      do t.pivot_for.push_back(expr_prec(kPrecLike));
      while (accept_op(","));
      expect_op(")");
    } else {
      t.pivot_for.push_back(expr_prec(kPrecLike));
    }
    expect_kw("IN");
    expect_op("(");
    if (kw("ANY")) {
      ++p_;
      t.pivot_any = true;
    } else if (kw("SELECT") || kw("WITH")) {
      t.pivot_subquery = Box<Query>(query());
    } else {
      do t.pivot_values.push_back(expr_with_alias());
      while (accept_op(","));
    }
    expect_op(")");
    expect_op(")");
  }

  void unpivot(TableFactor& t) {
    if (accept_kws({"INCLUDE", "NULLS"})) {
      t.unpivot_nulls = "INCLUDE NULLS";
    } else if (accept_kws({"EXCLUDE", "NULLS"})) {
      t.unpivot_nulls = "EXCLUDE NULLS";
    }
    expect_op("(");
    if (op("(")) {
      t.unpivot_value = paren_ident_list();
    } else {
      t.unpivot_value.push_back(ident());
    }
    expect_kw("FOR");
    t.unpivot_name = ident();
    expect_kw("IN");
    expect_op("(");
    do t.unpivot_columns.push_back(expr_with_alias());
    while (accept_op(","));
    expect_op(")");
    expect_op(")");
  }

  MatchRecognize match_recognize() {
    MatchRecognize m;
    expect_op("(");
    if (accept_kws({"PARTITION", "BY"})) {
      do m.partition_by.push_back(expr());
      while (accept_op(","));
    }
    if (accept_kws({"ORDER", "BY"})) m.order_by = order_by_list();
    if (accept_kw("MEASURES")) {
      do {
        MeasureDef md;
        md.expr = expr();
        expect_kw("AS");
        md.alias = ident();
        m.measures.push_back(std::move(md));
      } while (accept_op(","));
    }
    if (kw("ONE") || (kw("ALL") && kw("ROWS", 1))) {
      while (!at_end() && !kw("AFTER") && !kw("PATTERN")) {
        if (op("(") || op(")")) error("Expected PATTERN");
        m.rows_per_match.emplace_back(take().text);
      }
    }
    if (kw("AFTER")) {
      while (!at_end() && !kw("PATTERN")) {
        if (op("(") || op(")")) error("Expected PATTERN");
        m.after_match.emplace_back(take().text);
      }
    }
    expect_kw("PATTERN");
    expect_op("(");
    m.pattern = raw_until_close();
    if (accept_kw("DEFINE")) {
      do {
        MeasureDef md;
        md.alias = ident();
        expect_kw("AS");
        md.expr = expr();
        m.define.push_back(std::move(md));
      } while (accept_op(","));
    }
    expect_op(")");
    return m;
  }

  // ---- expressions ----
 public:
  Expr expr() { return expr_prec(0); }

 private:
  Expr expr_prec(int min_prec) {
    Guard g(*this);
    Expr left = prefix();
    return infix_loop(std::move(left), min_prec);
  }

  // Operators of one precedence level are read in a loop. A run of the same binary operator
  // (a OR b OR c, 1 + 1 + 1) becomes one node with every operand in order, read as a left
  // fold, so a long flat chain costs no depth in the tree or in any walk over it. Any other
  // operator wraps the tree one level deeper, and that counts against the nesting limit.
  Expr infix_loop(Expr left, int min_prec) {
    std::size_t wraps = 0;
    while (true) {
      int prec = infix_prec();
      if (prec <= min_prec) break;
      left = infix(std::move(left), prec);
      if (!merge_operator_run(left) && depth_ + ++wraps > opt_.max_depth) {
        error_here("The SQL is nested too deeply");
      }
    }
    return left;
  }

  // Folds `e` = (x op y) op z, just built, into op(x, y, z); false when `e` is no such node.
  static bool merge_operator_run(Expr& e) {
    if (e.kind != ExprKind::BinaryOp || e.args.size() != 2) return false;
    Expr& inner = e.args[0];
    if (inner.kind != ExprKind::BinaryOp || inner.text != e.text) return false;
    Expr right = std::move(e.args[1]);
    Expr merged = std::move(inner);
    merged.args.push_back(std::move(right));
    e = std::move(merged);
    return true;
  }

  bool is_binary_symbol(const Token& t) const {
    if (t.kind != TokenKind::Operator) return false;
    std::string_view s = t.text;
    if (s == "(" || s == ")" || s == "[" || s == "]" || s == "," || s == "." || s == ":" ||
        s == "{" || s == "}" || s == "::" || s == ":=" || s == "|>" || s == "=>" || s == "$" ||
        s == "\\")
      return false;
    return true;
  }

  int symbol_prec(std::string_view s) const {
    if (s == "=" || s == "<>" || s == "!=" || s == "<" || s == ">" || s == "<=" || s == ">=" ||
        s == "==" || s == "<=>")
      return kPrecCmp;
    if (s == "+" || s == "-") return kPrecAdd;
    if (s == "*" || s == "/" || s == "%") return kPrecMul;
    if (s == "^" && r_.free_operators) return kPrecPow;
    return kPrecOther;
  }

  int infix_prec() const {
    const Token& t = peek();
    if (t.kind == TokenKind::Word) {
      std::string u = upper(t.text);
      if (u == "OR") return kPrecOr;
      if (u == "XOR" && d_ == Dialect::MySql) return kPrecXor;
      if (u == "AND") return kPrecAnd;
      if (u == "IS" || ((u == "ISNULL" || u == "NOTNULL") &&
                        (d_ == Dialect::PostgreSql || d_ == Dialect::Sqlite ||
                         d_ == Dialect::DuckDb || d_ == Dialect::Redshift)))
        return kPrecIs;
      if (u == "NOT") {
        std::string n = upper_word(1);
        if (in_words(n, {"IN", "LIKE", "ILIKE", "BETWEEN", "SIMILAR", "REGEXP", "RLIKE",
                         "GLOB", "MATCH"}))
          return kPrecLike;
        return 0;
      }
      if (in_words(u, {"IN", "LIKE", "ILIKE", "BETWEEN", "SIMILAR"})) return kPrecLike;
      if ((u == "REGEXP" || u == "RLIKE") &&
          (d_ == Dialect::MySql || d_ == Dialect::Sqlite || d_ == Dialect::Databricks ||
           d_ == Dialect::Snowflake))
        return kPrecLike;
      if ((u == "GLOB" || u == "MATCH") && d_ == Dialect::Sqlite) return kPrecLike;
      if ((u == "DIV" || u == "MOD") && (d_ == Dialect::MySql || d_ == Dialect::Databricks))
        return kPrecMul;
      if (u == "AT" && kw("TIME", 1) && kw("ZONE", 2)) return kPrecAtTz;
      if (u == "COLLATE") return kPrecCollate;
      if (u == "OPERATOR" && op("(", 1) && r_.free_operators) return kPrecOther;
      return 0;
    }
    if (t.kind != TokenKind::Operator) return 0;
    if (t.text == "::") return kPrecCast;
    if (t.text == "(" && d_ == Dialect::Oracle && op("+", 1) && op(")", 2)) return kPrecPostfix;
    if (t.text == "[") return kPrecPostfix;
    if (t.text == ".") return kPrecPostfix;
    if (t.text == ":" && r_.colon_path && is_path_start(peek(1))) return kPrecPostfix;
    if (!is_binary_symbol(t)) return 0;
    return symbol_prec(t.text);
  }

  bool is_path_start(const Token& t) const {
    return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdentifier ||
           t.kind == TokenKind::Number || t.kind == TokenKind::String;
  }

  Expr binary(Expr l, std::string op_text, Expr r) {
    Expr e = make(ExprKind::BinaryOp);
    e.text = std::move(op_text);
    e.args.push_back(std::move(l));
    e.args.push_back(std::move(r));
    return e;
  }

  Expr infix(Expr left, int prec) {
    const Token& t = peek();
    if (t.kind == TokenKind::Word) {
      std::string u = upper(t.text);
      if (u == "OR" || u == "AND" || u == "XOR" || u == "DIV" || u == "MOD") {
        ++p_;
        return binary(std::move(left), u, expr_prec(prec));
      }
      if (u == "ISNULL" || u == "NOTNULL") {
        ++p_;
        Expr e = make(ExprKind::IsCheck);
        e.text = u;
        e.args.push_back(std::move(left));
        return e;
      }
      if (u == "IS") {
        ++p_;
        bool neg = accept_kw("NOT");
        if (accept_kws({"DISTINCT", "FROM"})) {
          Expr e = make(ExprKind::IsDistinctFrom);
          e.negated = neg;
          e.args.push_back(std::move(left));
          e.args.push_back(expr_prec(kPrecIs));
          return e;
        }
        std::string w = upper_word();
        if (d_ == Dialect::Sqlite && !in_words(w, {"NULL", "TRUE", "FALSE"})) {
          return binary(std::move(left), neg ? "IS NOT" : "IS", expr_prec(kPrecIs));
        }
        if (!in_words(w, {"NULL", "TRUE", "FALSE", "UNKNOWN"})) {
          error("Expected NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM");
        }
        ++p_;
        Expr e = make(ExprKind::IsCheck);
        e.negated = neg;
        e.text = w;
        e.args.push_back(std::move(left));
        return e;
      }
      if (u == "AT") {
        p_ += 3;
        Expr e = make(ExprKind::AtTimeZone);
        e.args.push_back(std::move(left));
        e.args.push_back(expr_prec(kPrecAtTz));
        return e;
      }
      if (u == "COLLATE") {
        ++p_;
        Expr e = make(ExprKind::Collate);
        e.args.push_back(std::move(left));
        if (peek().kind == TokenKind::String) {
          e.name.parts.push_back(NamePart{Ident{take().value, '\''}, {}});
        } else {
          e.name = object_name();
        }
        return e;
      }
      if (u == "OPERATOR") {
        ++p_;
        expect_op("(");
        std::string text = "OPERATOR(";
        while (is_ident_token(peek()) && op(".", 1)) {
          text += std::string(take().text) + ".";
          ++p_;
        }
        if (peek().kind != TokenKind::Operator || op(")")) error("Expected an operator");
        text += std::string(take().text);
        expect_op(")");
        text += ")";
        return binary(std::move(left), text, expr_prec(kPrecOther));
      }
      bool neg = false;
      if (u == "NOT") {
        ++p_;
        neg = true;
        u = upper_word();
      }
      if (u == "IN") {
        ++p_;
        if (accept_kw("UNNEST")) {
          expect_op("(");
          Expr e = make(ExprKind::InUnnest);
          e.negated = neg;
          e.args.push_back(std::move(left));
          e.args.push_back(expr());
          expect_op(")");
          return e;
        }
        expect_op("(");
        if (kw("SELECT") || kw("WITH") || kw("VALUES")) {
          Expr e = make(ExprKind::InSubquery);
          e.negated = neg;
          e.args.push_back(std::move(left));
          e.query = Box<Query>(query());
          expect_op(")");
          return e;
        }
        Expr e = make(ExprKind::InList);
        e.negated = neg;
        e.args.push_back(std::move(left));
        if (!op(")")) {
          do e.args.push_back(expr());
          while (accept_op(","));
        }
        expect_op(")");
        return e;
      }
      if (u == "BETWEEN") {
        ++p_;
        Expr e = make(ExprKind::Between);
        e.negated = neg;
        if (accept_kw("SYMMETRIC")) e.text = "SYMMETRIC";
        e.args.push_back(std::move(left));
        e.args.push_back(expr_prec(kPrecLike));
        expect_kw("AND");
        e.args.push_back(expr_prec(kPrecLike));
        return e;
      }
      // LIKE family.
      ++p_;
      Expr e = make(ExprKind::Like);
      e.negated = neg;
      e.text = u;
      if (u == "SIMILAR") {
        expect_kw("TO");
        e.text = "SIMILAR TO";
      }
      e.args.push_back(std::move(left));
      e.args.push_back(expr_prec(kPrecLike));
      if (accept_kw("ESCAPE")) e.args.push_back(expr_prec(kPrecLike));
      return e;
    }
    // Operator tokens.
    std::string s(t.text);
    if (s == "::") {
      ++p_;
      Expr e = make(ExprKind::Cast);
      e.text = "::";
      e.args.push_back(std::move(left));
      e.type = data_type();
      return e;
    }
    if (s == "[") {
      ++p_;
      Expr e = make(ExprKind::Subscript);
      e.args.push_back(std::move(left));
      Expr empty = make(ExprKind::Null);
      empty.text2 = "EMPTY";
      if (op(":")) {
        e.args.push_back(empty);
      } else {
        e.args.push_back(expr());
      }
      if (accept_op(":")) {
        e.text = ":";
        e.args.push_back(op("]") ? empty : expr());
      }
      expect_op("]");
      return e;
    }
    if (s == "(") {
      p_ += 3;
      Expr e = make(ExprKind::UnaryOp);
      e.text = "(+)";
      e.args.push_back(std::move(left));
      return e;
    }
    if (s == ".") {
      // 1.x and INTERVAL 1.x would read back as a number with a fraction.
      if (left.kind == ExprKind::Number || left.kind == ExprKind::Interval) {
        error("Expected an operator");
      }
      ++p_;
      Expr e = make(ExprKind::FieldAccess);
      e.args.push_back(std::move(left));
      e.idents.push_back(ident());
      return e;
    }
    if (s == ":") {
      ++p_;
      Expr e = make(ExprKind::JsonPath);
      e.args.push_back(std::move(left));
      e.text = json_path();
      return e;
    }
    ++p_;
    // Comparison with ANY / ALL / SOME.
    if (prec == kPrecCmp && (kw("ANY") || kw("ALL") || kw("SOME")) && op("(", 1)) {
      Expr e = make(ExprKind::AnyAll);
      e.text = s;
      e.text2 = upper(take().text);
      ++p_;
      e.args.push_back(std::move(left));
      if (kw("SELECT") || kw("WITH") || kw("VALUES")) {
        e.query = Box<Query>(query());
      } else {
        e.args.push_back(expr());
      }
      expect_op(")");
      return e;
    }
    return binary(std::move(left), s, expr_prec(prec));
  }

  std::string json_path() {
    std::string path;
    bool after_number = false;
    auto element = [&] {
      const Token& t = take();
      after_number = t.kind == TokenKind::Number;
      path += std::string(t.text);
    };
    element();
    while (true) {
      // A number glues to a "." next to it (a.1 would read back as a and .1), so a path has
      // none on either side of a ".".
      if (op(".") && is_path_start(peek(1))) {
        if (after_number || peek(1).kind == TokenKind::Number) error("Expected a path element");
        ++p_;
        path += ".";
        element();
      } else if (op("[") && (peek(1).kind == TokenKind::Number ||
                             peek(1).kind == TokenKind::String) && op("]", 2)) {
        path += "[" + std::string(peek(1).text) + "]";
        p_ += 3;
        after_number = false;
      } else {
        break;
      }
    }
    return path;
  }

  // A type name; see DataType.
  DataType data_type() {
    Guard g(*this);
    std::string text;
    if (!is_ident_token(peek())) error("Expected a type name");
    auto word = [&](const Token& t) {
      if (t.kind == TokenKind::QuotedIdentifier) {
        Ident id{t.value, t.quote};
        return print(id);
      }
      return std::string(t.text);
    };
    text = word(take());
    while (op(".") && is_ident_token(peek(1))) {
      ++p_;
      text += "." + word(take());
    }
    auto upper_text = [&] { return upper(text); };
    auto params = [&] {
      if (!op("(")) return;
      ++p_;
      text += "(" + joined_until(")") + ")";
    };
    params();
    std::string u = upper_text();
    while (true) {
      std::string w = upper_word();
      if (w.empty()) break;
      if ((w == "PRECISION" && u.ends_with("DOUBLE")) ||
          (w == "VARYING" && (u.ends_with("CHARACTER") || u.ends_with("CHAR") ||
                              u.ends_with("BIT"))) ||
          w == "UNSIGNED" || w == "ZEROFILL" ||
          (w == "SIGNED" && d_ == Dialect::MySql)) {
        text += " " + std::string(take().text);
      } else if ((w == "WITH" || w == "WITHOUT") &&
                 ((kw("TIME", 1) && kw("ZONE", 2)) ||
                  (kw("LOCAL", 1) && kw("TIME", 2) && kw("ZONE", 3)))) {
        text += " " + w;
        ++p_;
        if (accept_kw("LOCAL")) text += " LOCAL";
        p_ += 2;
        text += " TIME ZONE";
      } else if (u == "INTERVAL" || u.starts_with("INTERVAL ")) {
        if (in_words(w, {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "TO"})) {
          text += " " + w;
          ++p_;
          params();
        } else {
          break;
        }
      } else {
        break;
      }
      u = upper_text();
      params();
    }
    if (op("<") && in_words(upper(text), {"ARRAY", "STRUCT", "MAP", "RANGE"})) {
      ++p_;
      text += "<" + joined_angle() + ">";
    }
    // BigQuery has no T[] types: ARRAY<INT64>[1] is a typed array literal.
    while (d_ != Dialect::BigQuery && op("[") &&
           (op("]", 1) || (peek(1).kind == TokenKind::Number && op("]", 2)))) {
      ++p_;
      text += "[";
      if (peek().kind == TokenKind::Number) text += std::string(take().text);
      ++p_;
      text += "]";
    }
    return DataType{std::move(text)};
  }

  // Whether `t` is written right after `prev` without a space in a type's canonical text. Only
  // pairs that cannot lex as one token glue (1 . 2 would read back as 1.2, > > as >>), so the
  // text reads back to itself.
  static bool glue(const Token& prev, const Token& t) {
    auto name_like = [](const Token& x) {
      return x.kind == TokenKind::Word || x.kind == TokenKind::QuotedIdentifier;
    };
    auto atom = [&](const Token& x) {
      return name_like(x) || x.kind == TokenKind::Number || x.kind == TokenKind::String;
    };
    if (t.is_op(")") || t.is_op("]") || t.is_op(",") || t.is_op("(")) return true;
    if (prev.is_op("(") || prev.is_op("[")) return true;
    if (t.is_op(".")) return name_like(prev);
    if (prev.is_op(".")) return name_like(t);
    if (t.is_op("<")) return name_like(prev);
    if (t.is_op(">") || t.is_op(">>")) return atom(prev) || prev.is_op(")") || prev.is_op("]");
    if (prev.is_op("<")) return atom(t);
    return false;
  }

  // Tokens up to the matching `close` (consumed), joined canonically.
  std::string joined_until(std::string_view close) {
    std::string out;
    int depth = 0;
    const Token* prev = nullptr;
    while (true) {
      if (at_end() || peek().kind == TokenKind::Semicolon) error("Expected \")\"");
      const Token& t = peek();
      if (t.is_op("(")) ++depth;
      if (t.is_op(close)) {
        if (depth == 0) {
          ++p_;
          return out;
        }
        --depth;
      }
      // Type modifiers are constants; only dialects with nested type constructors
      // (Nullable(String), STRUCT(a DECIMAL(10, 2))) write a name with parentheses there, so no
      // call hides inside a type.
      if (t.kind == TokenKind::Word && op("(", 1) && d_ != Dialect::ClickHouse &&
          d_ != Dialect::DuckDb) {
        error("Expected a type modifier");
      }
      if (prev && !glue(*prev, t)) out += " ";
      out += t.text;
      prev = &t;
      ++p_;
    }
  }

  // The same after "<" (consumed), up to the matching ">".
  std::string joined_angle() {
    std::string out;
    int depth = 0;
    const Token* prev = &raw_[sig_[p_ - 1]];  // the "<": STRUCT< = ...> must not become <=
    while (true) {
      if (at_end() || peek().kind == TokenKind::Semicolon) error("Expected \">\"");
      const Token& t = peek();
      if (t.is_op("<")) ++depth;
      if (t.is_op(">") || t.is_op(">>")) {
        int closes = t.is_op(">>") ? 2 : 1;
        if (depth - closes < -1) error("Unbalanced \">>\"");
        // A ">" closing a nested type glues to it, and to another such ">".
        bool space = prev && !glue(*prev, t) && !prev->is_op(">") && !prev->is_op(">>");
        if (depth - closes == -1) {
          // ">" ends ours; ">>" closes a nested type and then ends ours. ARRAY<> would read back
          // as ARRAY and the operator <>.
          if (out.empty()) error("Expected a type");
          if (space) out += " ";
          if (closes == 2) out += ">";
          ++p_;
          return out;
        }
        if (space) out += " ";
        depth -= closes;
        out += std::string(closes, '>');
        prev = &t;
        ++p_;
        continue;
      }
      if (prev && !glue(*prev, t)) out += " ";
      if (t.kind == TokenKind::QuotedIdentifier) {
        out += print(Ident{t.value, t.quote});
      } else {
        out += std::string(t.text);
      }
      prev = &t;
      ++p_;
    }
  }

  bool is_typed_string_word(const std::string& u) const {
    return in_words(u, {"DATE", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "DATETIME", "JSON", "UUID",
                        "NUMERIC", "BIGNUMERIC", "DECIMAL", "BIGDECIMAL", "INET", "JSONB",
                        "TIMESTAMP_NTZ", "TIMESTAMP_LTZ", "TIMESTAMP_TZ", "BYTEA", "BOOLEAN",
                        "INT", "INTEGER", "BIGINT", "TEXT", "VARCHAR", "CHAR", "INTERVAL_DAY"});
  }

  bool no_paren_function(const std::string& u) const {
    if (in_words(u, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME",
                     "LOCALTIMESTAMP", "CURRENT_USER", "SESSION_USER", "CURRENT_ROLE",
                     "CURRENT_CATALOG", "CURRENT_SCHEMA"}))
      return true;
    if (d_ == Dialect::Oracle && in_words(u, {"SYSDATE", "SYSTIMESTAMP", "USER"})) return true;
    return false;
  }

  Expr string_literal(const Token& t) {
    Expr e = make(ExprKind::String);
    e.text = t.value;
    e.style = static_cast<std::uint8_t>(t.style);
    e.tag = t.tag;
    if (t.style == StringStyle::Double && t.quote == '"') e.tag = "\"";
    if ((t.style == StringStyle::Triple || t.style == StringStyle::Raw ||
         t.style == StringStyle::RawTriple || t.style == StringStyle::Bytes) &&
        t.quote == '"') {
      e.tag += "\"";
    }
    return e;
  }

  Expr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number: {
        Expr e = make(ExprKind::Number);
        e.text = std::string(take().text);
        return e;
      }
      case TokenKind::String: {
        ++p_;
        Expr e = string_literal(t);
        while (continues_string(t)) e.text += take().value;
        return e;
      }
      case TokenKind::Placeholder: {
        Expr e = make(ExprKind::Placeholder);
        e.text = std::string(take().text);
        return e;
      }
      default:
        error("Expected a literal");
    }
  }

  // Adjacent literals that the engine joins into one: MySQL and Databricks join quoted strings
  // written side by side; PostgreSQL-like dialects join '...' literals separated by a line break.
  bool continues_string(const Token& first) const {
    const Token& n = peek();
    if (n.kind != TokenKind::String || p_ == 0) return false;
    if (d_ == Dialect::MySql || d_ == Dialect::Databricks) {
      return (first.style == StringStyle::Single || first.style == StringStyle::Double ||
              first.style == StringStyle::National) &&
             (n.style == StringStyle::Single || n.style == StringStyle::Double);
    }
    bool pg_like = d_ == Dialect::PostgreSql || d_ == Dialect::Redshift || d_ == Dialect::DuckDb;
    if (!pg_like || n.style != StringStyle::Single ||
        (first.style != StringStyle::Single && first.style != StringStyle::Escape &&
         first.style != StringStyle::National)) {
      return false;
    }
    for (std::size_t i = sig_[p_ - 1] + 1; i < sig_[p_]; ++i) {
      if (raw_[i].kind != TokenKind::Whitespace) return false;
    }
    for (std::size_t i = sig_[p_ - 1] + 1; i < sig_[p_]; ++i) {
      if (raw_[i].text.find('\n') != std::string_view::npos) return true;
    }
    return false;
  }

  Expr case_expr() {
    Expr e = make(ExprKind::Case);
    if (!kw("WHEN")) {
      e.has_operand = true;
      e.args.push_back(expr());
    }
    if (!kw("WHEN")) error("Expected WHEN");
    while (accept_kw("WHEN")) {
      e.args.push_back(expr());
      expect_kw("THEN");
      e.args.push_back(expr());
    }
    if (accept_kw("ELSE")) {
      e.has_else = true;
      e.args.push_back(expr());
    }
    expect_kw("END");
    return e;
  }

  Expr cast_expr(std::string kind) {
    expect_op("(");
    Expr e = make(ExprKind::Cast);
    e.text = std::move(kind);
    e.args.push_back(expr());
    expect_kw("AS");
    e.type = data_type();
    if (accept_kw("FORMAT")) e.args.push_back(expr());
    expect_op(")");
    return e;
  }

  Expr interval_expr() {
    Expr e = make(ExprKind::Interval);
    if (peek().kind == TokenKind::String || peek().kind == TokenKind::Number ||
        peek().kind == TokenKind::Placeholder) {
      e.args.push_back(primary());
    } else if (op("(")) {
      e.args.push_back(prefix());
    } else if (op("-") || op("+")) {
      e.args.push_back(prefix());
    } else {
      e.args.push_back(expr_prec(kPrecMul));
    }
    static constexpr std::string_view units[] = {
        "YEAR",   "YEARS",   "MONTH",  "MONTHS",  "DAY",    "DAYS",   "HOUR",
        "HOURS",  "MINUTE",  "MINUTES", "SECOND", "SECONDS", "WEEK", "WEEKS",
        "QUARTER", "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS",
        "DAY_HOUR", "DAY_MINUTE", "DAY_SECOND", "HOUR_MINUTE", "HOUR_SECOND",
        "MINUTE_SECOND", "YEAR_MONTH", "DAY_MICROSECOND", "HOUR_MICROSECOND",
        "MINUTE_MICROSECOND", "SECOND_MICROSECOND", "DECADE", "CENTURY", "MILLENNIUM"};
    auto is_unit = [&](const std::string& w) {
      return std::find(std::begin(units), std::end(units), w) != std::end(units);
    };
    std::string w = upper_word();
    // Oracle's interval literals always name their unit (INTERVAL '1' HOUR); without one, a
    // word after the literal is no unit there, so INTERVAL '1' AS hour never reads as one.
    if (d_ == Dialect::Oracle && !is_unit(w)) error("Expected an interval unit");
    if (is_unit(w)) {
      ++p_;
      e.text = w;
      if (op("(") && peek(1).kind == TokenKind::Number && op(")", 2)) {
        e.text += "(" + std::string(peek(1).text) + ")";
        p_ += 3;
      }
      if (kw("TO") && is_unit(upper_word(1))) {
        ++p_;
        e.text += " TO " + upper(take().text);
        if (op("(") && peek(1).kind == TokenKind::Number && op(")", 2)) {
          e.text += "(" + std::string(peek(1).text) + ")";
          p_ += 3;
        }
      }
    }
    return e;
  }

  bool lambda_ahead() const {
    if (!r_.lambdas || !lambda_ok_) return false;
    if (is_ident_token(peek()) && op("->", 1)) return true;
    if (op("(")) {
      std::size_t k = 1;
      while (is_ident_token(peek(k))) {
        if (peek(k + 1).is_op(")")) return peek(k + 2).is_op("->");
        if (!peek(k + 1).is_op(",")) return false;
        k += 2;
      }
    }
    return false;
  }

  Expr lambda() {
    Expr e = make(ExprKind::Lambda);
    if (accept_op("(")) {
      e.text = "()";
      do e.idents.push_back(ident());
      while (accept_op(","));
      expect_op(")");
    } else {
      e.idents.push_back(ident());
    }
    expect_op("->");
    bool saved = lambda_ok_;
    lambda_ok_ = false;
    e.args.push_back(expr());
    lambda_ok_ = saved;
    return e;
  }

  FunctionArg function_arg() {
    FunctionArg a;
    if (op("*")) {
      ++p_;
      a.value = make(ExprKind::Wildcard);
      return a;
    }
    if (qualified_wildcard_ahead()) {
      ObjectName n = object_name();
      expect_op(".");
      expect_op("*");
      a.value = make(ExprKind::QualifiedWildcard);
      for (auto& part : n.parts) a.value.idents.push_back(std::move(part.ident));
      return a;
    }
    if (is_ident_token(peek()) && (op("=>", 1) || op(":=", 1))) {
      a.name = ident();
      a.name_op = std::string(take().text);
    }
    if (lambda_ahead()) {
      a.value = lambda();
      return a;
    }
    a.value = expr();
    return a;
  }

  // The rest of a call after its name and "(": arguments, inner clauses, ")" and the clauses
  // written after the parentheses.
  Expr call(ObjectName name, bool odbc = false) {
    Guard g(*this);
    Function f;
    f.name = std::move(name);
    f.odbc = odbc;
    call_args(f);
    // ClickHouse parametric aggregates: name(parameters)(arguments). The parameters are a plain
    // list; anything else there (a subquery, DISTINCT, ORDER BY) has no place in the tree.
    if (d_ == Dialect::ClickHouse && op("(") && f.plain_args()) {
      ++p_;
      f.has_parameters = true;
      f.parameters = std::move(f.args);
      f.args.clear();
      call_args(f);
    }
    call_suffix(f);
    Expr e = make(ExprKind::Function);
    e.func = Box<Function>(std::move(f));
    return e;
  }

  // Arguments after "(" up to and including ")".
  void call_args(Function& f) {
    if (accept_op(")")) return;
    if (kw("SELECT") || kw("WITH")) {
      f.form = ArgsForm::Subquery;
      f.subquery = Box<Query>(query());
      expect_op(")");
      return;
    }
    if (kw("DISTINCT") || (kw("ALL") && !op(")", 1) && !op(",", 1))) {
      f.quantifier = upper(take().text);
    }
    bool saved = lambda_ok_;
    lambda_ok_ = true;
    do f.args.push_back(function_arg());
    while (accept_op(","));
    lambda_ok_ = saved;
    while (true) {
      if (accept_kws({"ORDER", "BY"})) {
        FunctionArgClause c;
        c.kind = "ORDER BY";
        c.order_by = order_by_list();
        f.clauses.push_back(std::move(c));
      } else if (accept_kw("LIMIT")) {
        FunctionArgClause c;
        c.kind = "LIMIT";
        c.value = Box<Expr>(expr());
        f.clauses.push_back(std::move(c));
      } else if (d_ == Dialect::MySql && accept_kw("SEPARATOR")) {
        FunctionArgClause c;
        c.kind = "SEPARATOR";
        c.value = Box<Expr>(primary());
        f.clauses.push_back(std::move(c));
      } else if (accept_kws({"IGNORE", "NULLS"})) {
        FunctionArgClause c;
        c.kind = "IGNORE NULLS";
        f.clauses.push_back(std::move(c));
      } else if (accept_kws({"RESPECT", "NULLS"})) {
        FunctionArgClause c;
        c.kind = "RESPECT NULLS";
        f.clauses.push_back(std::move(c));
      } else {
        break;
      }
    }
    expect_op(")");
  }

  void call_suffix(Function& f) {
    if (kw("WITHIN") && kw("GROUP", 1)) {
      p_ += 2;
      expect_op("(");
      expect_kw("ORDER");
      expect_kw("BY");
      f.has_within_group = true;
      f.within_group = order_by_list();
      expect_op(")");
    }
    if (kw("FILTER") && op("(", 1)) {
      p_ += 2;
      expect_kw("WHERE");
      f.filter = Box<Expr>(expr());
      expect_op(")");
    }
    if (accept_kws({"IGNORE", "NULLS"})) {
      f.null_treatment = "IGNORE NULLS";
    } else if (accept_kws({"RESPECT", "NULLS"})) {
      f.null_treatment = "RESPECT NULLS";
    }
    if (accept_kw("OVER")) {
      WindowType w;
      if (op("(")) {
        w.spec = window_spec();
      } else {
        w.named = ident();
      }
      f.over = std::move(w);
    }
  }

  WindowSpec window_spec() {
    expect_op("(");
    WindowSpec s;
    if (is_ident_token(peek()) && !kw("PARTITION") && !kw("ORDER") && !kw("ROWS") &&
        !kw("RANGE") && !kw("GROUPS")) {
      s.base = ident();
    }
    if (accept_kws({"PARTITION", "BY"})) {
      do s.partition_by.push_back(expr());
      while (accept_op(","));
    }
    if (accept_kws({"ORDER", "BY"})) s.order_by = order_by_list();
    if (kw("ROWS") || kw("RANGE") || kw("GROUPS")) {
      WindowFrame fr;
      fr.units = upper(take().text);
      if (accept_kw("BETWEEN")) {
        fr.start = frame_bound();
        expect_kw("AND");
        fr.end = frame_bound();
      } else {
        fr.start = frame_bound();
      }
      if (accept_kw("EXCLUDE")) {
        if (accept_kws({"CURRENT", "ROW"})) {
          fr.exclude = "CURRENT ROW";
        } else if (accept_kw("GROUP")) {
          fr.exclude = "GROUP";
        } else if (accept_kw("TIES")) {
          fr.exclude = "TIES";
        } else {
          expect_kw("NO");
          expect_kw("OTHERS");
          fr.exclude = "NO OTHERS";
        }
      }
      s.frame = std::move(fr);
    }
    expect_op(")");
    return s;
  }

  WindowFrameBound frame_bound() {
    WindowFrameBound b;
    if (accept_kws({"UNBOUNDED", "PRECEDING"})) {
      b.kind = "UNBOUNDED PRECEDING";
    } else if (accept_kws({"UNBOUNDED", "FOLLOWING"})) {
      b.kind = "UNBOUNDED FOLLOWING";
    } else if (accept_kws({"CURRENT", "ROW"})) {
      b.kind = "CURRENT ROW";
    } else {
      b.offset = Box<Expr>(expr_prec(kPrecLike));
      if (accept_kw("PRECEDING")) {
        b.kind = "PRECEDING";
      } else {
        expect_kw("FOLLOWING");
        b.kind = "FOLLOWING";
      }
    }
    return b;
  }

  Expr prefix() {
    Guard g(*this);
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::Number:
      case TokenKind::String:
      case TokenKind::Placeholder:
        return primary();
      case TokenKind::Operator:
        return prefix_operator();
      case TokenKind::Word:
      case TokenKind::QuotedIdentifier:
        return prefix_word();
      default:
        error("Expected an expression");
    }
  }

  Expr prefix_operator() {
    const Token& t = peek();
    std::string s(t.text);
    if (s == "(") {
      if (lambda_ok_ && lambda_ahead()) return lambda();
      ++p_;
      if (kw("SELECT") || kw("WITH") || kw("VALUES")) {
        Expr e = make(ExprKind::Subquery);
        e.query = Box<Query>(query());
        expect_op(")");
        return e;
      }
      if (accept_op(")")) return make(ExprKind::Tuple);
      Expr first = expr();
      if (first.kind == ExprKind::Subquery && set_op_prec() > 0) {
        // ((SELECT ...) UNION ...): a query whose first operand was parenthesised.
        Query q;
        q.body.kind = SetExprKind::Query;
        q.body.query = std::move(first.query);
        Query outer = continue_query(std::move(q));
        expect_op(")");
        Expr e = make(ExprKind::Subquery);
        e.query = Box<Query>(std::move(outer));
        return e;
      }
      if (accept_op(",")) {
        Expr e = make(ExprKind::Tuple);
        e.args.push_back(std::move(first));
        do e.args.push_back(expr());
        while (accept_op(","));
        expect_op(")");
        return e;
      }
      expect_op(")");
      Expr e = make(ExprKind::Nested);
      e.args.push_back(std::move(first));
      return e;
    }
    if (s == "[" && (r_.square_arrays || array_depth_ > 0)) {
      ++p_;
      Expr e = make(ExprKind::Array);
      if (!op("]")) {
        do e.args.push_back(expr());
        while (accept_op(","));
      }
      expect_op("]");
      return e;
    }
    if (s == "{") {
      if (kw("FN", 1)) {
        p_ += 2;
        ObjectName n = object_name();
        expect_op("(");
        Expr e = call(std::move(n), true);
        expect_op("}");
        return e;
      }
      if (r_.brace_structs) {
        ++p_;
        Expr e = make(ExprKind::Struct);
        e.text = "{}";
        if (!op("}")) {
          do {
            if (peek().kind == TokenKind::String) {
              e.names.push_back(Ident{take().value, '\''});
            } else {
              e.names.push_back(ident());
            }
            expect_op(":");
            e.args.push_back(expr());
          } while (accept_op(","));
        }
        expect_op("}");
        return e;
      }
    }
    if (s == ":" && r_.colon_path && is_ident_token(peek(1))) {
      ++p_;
      Expr e = make(ExprKind::Placeholder);
      e.text = ":" + std::string(take().text);
      return e;
    }
    if (s == "*") error("Expected an expression");
    if (s == "-" || s == "+" || s == "~" || (r_.free_operators && is_binary_symbol(t)) ||
        (s == "!" && d_ == Dialect::MySql)) {
      ++p_;
      Expr e = make(ExprKind::UnaryOp);
      e.text = s;
      e.args.push_back(expr_prec(kPrecUnary));
      return e;
    }
    error("Expected an expression");
  }

  // Continues a query whose first set operand is already parsed (q.body).
  Query continue_query(Query q) {
    Guard g(*this);
    SetExpr left = std::move(q.body);
    std::size_t wraps = 0;
    while (true) {
      int prec = set_op_prec();
      if (prec == 0) break;
      if (depth_ + ++wraps > opt_.max_depth) error_here("The SQL is nested too deeply");
      SetOperation s;
      s.op = upper(take().text);
      if (accept_kw("ALL")) {
        s.quantifier = "ALL";
      } else if (accept_kw("DISTINCT")) {
        s.quantifier = "DISTINCT";
      }
      s.left = Box<SetExpr>(std::move(left));
      s.right = Box<SetExpr>(set_expr(prec + 1));
      left = SetExpr{};
      left.kind = SetExprKind::SetOperation;
      left.set_operation = std::move(s);
    }
    Query out;
    out.body = std::move(left);
    query_tail(out);
    return out;
  }

  Expr prefix_word() {
    const Token& t = peek();
    if (t.kind == TokenKind::Word) {
      std::string u = upper(t.text);
      bool paren = op("(", 1);
      if (u == "NOT") {
        ++p_;
        if (kw("EXISTS") && op("(", 1)) {
          Expr e = exists_expr();
          e.negated = true;
          return e;
        }
        Expr e = make(ExprKind::UnaryOp);
        e.text = "NOT";
        e.args.push_back(expr_prec(kPrecNot));
        return e;
      }
      if ((u == "PRIOR" || u == "CONNECT_BY_ROOT") && !paren &&
          (d_ == Dialect::Oracle || d_ == Dialect::Snowflake)) {
        ++p_;
        Expr e = make(ExprKind::UnaryOp);
        e.text = u;
        e.args.push_back(expr_prec(kPrecUnary));
        return e;
      }
      if (u == "TRUE" || u == "FALSE") {
        ++p_;
        Expr e = make(ExprKind::Boolean);
        e.text = u;
        return e;
      }
      if (u == "NULL") {
        ++p_;
        return make(ExprKind::Null);
      }
      if (u == "DEFAULT" && !paren) {
        ++p_;
        return make(ExprKind::Default);
      }
      if (u == "CASE") {
        ++p_;
        return case_expr();
      }
      if (u == "EXISTS" && paren) return exists_expr();
      if ((u == "CAST" || u == "TRY_CAST" || u == "SAFE_CAST") && paren) {
        ++p_;
        return cast_expr(u);
      }
      if (u == "CONVERT" && paren && d_ != Dialect::PostgreSql) return convert_expr();
      if (u == "EXTRACT" && paren) {
        p_ += 2;
        Expr e = make(ExprKind::Extract);
        if (peek().kind == TokenKind::String) {
          e.text = "'" + take().value + "'";
        } else {
          e.text = std::string(ident().value);
        }
        expect_kw("FROM");
        e.args.push_back(expr());
        expect_op(")");
        return e;
      }
      if ((u == "SUBSTRING" || u == "SUBSTR") && paren) return substring_expr();
      if (u == "TRIM" && paren) return trim_expr();
      if (u == "POSITION" && paren) return position_expr();
      if (u == "OVERLAY" && paren) return overlay_expr();
      if (u == "INTERVAL" && !paren && !op(".", 1) && !op(",", 1) && !op(")", 1) &&
          !at_end_of_item(1)) {
        ++p_;
        return interval_expr();
      }
      if (u == "ARRAY" && op("[", 1)) {
        p_ += 2;
        Expr e = make(ExprKind::Array);
        e.text = "ARRAY";
        if (!op("]")) {
          ++array_depth_;
          do e.args.push_back(expr());
          while (accept_op(","));
          --array_depth_;
        }
        expect_op("]");
        return e;
      }
      if (u == "ARRAY" && paren && (kw("SELECT", 2) || kw("WITH", 2))) {
        p_ += 2;
        Expr e = make(ExprKind::Array);
        e.text = "ARRAY";
        e.query = Box<Query>(query());
        expect_op(")");
        return e;
      }
      if (u == "ARRAY" && op("<", 1) && d_ == Dialect::BigQuery) {
        Expr e = make(ExprKind::Array);
        e.text = "ARRAY";
        e.type = data_type();
        expect_op("[");
        if (!op("]")) {
          do e.args.push_back(expr());
          while (accept_op(","));
        }
        expect_op("]");
        return e;
      }
      if (u == "STRUCT" && (paren || op("<", 1)) &&
          (d_ == Dialect::BigQuery || d_ == Dialect::Databricks)) {
        Expr e = make(ExprKind::Struct);
        if (op("<", 1)) {
          e.type = data_type();
        } else {
          ++p_;
        }
        expect_op("(");
        if (!op(")")) {
          do {
            e.args.push_back(expr());
            if (accept_kw("AS")) {
              e.names.push_back(ident());
            } else {
              e.names.push_back(Ident{});
            }
          } while (accept_op(","));
        }
        expect_op(")");
        return e;
      }
      if (u == "MAP" && op("{", 1) && d_ == Dialect::DuckDb) {
        p_ += 2;
        Expr e = make(ExprKind::Map);
        if (!op("}")) {
          do {
            e.args.push_back(expr());
            expect_op(":");
            e.args.push_back(expr());
          } while (accept_op(","));
        }
        expect_op("}");
        return e;
      }
      if (u == "ROW" && paren) {
        p_ += 2;
        Expr e = make(ExprKind::Tuple);
        e.text = "ROW";
        if (!op(")")) {
          do e.args.push_back(expr());
          while (accept_op(","));
        }
        expect_op(")");
        return e;
      }
      if (peek(1).kind == TokenKind::String && is_typed_string_word(u)) {
        ++p_;
        Expr e = make(ExprKind::TypedString);
        e.type = DataType{std::string(t.text)};
        e.args.push_back(primary());
        return e;
      }
      if (no_paren_function(u) && !paren) {
        ++p_;
        Function f;
        f.name.parts.push_back(NamePart{Ident{std::string(t.text), 0}, {}});
        f.form = ArgsForm::None;
        Expr e = make(ExprKind::Function);
        e.func = Box<Function>(std::move(f));
        return e;
      }
      if (!paren && word_in(t, std::begin(kReservedExprWords), std::end(kReservedExprWords))) {
        error("Expected an expression");
      }
    }
    if (r_.lambdas && lambda_ok_ && op("->", 1)) return lambda();
    ObjectName n = object_name();
    if (op("(") && !(d_ == Dialect::Oracle && op("+", 1) && op(")", 2))) {
      ++p_;
      return call(std::move(n));
    }
    return name_expr(std::move(n));
  }

  bool at_end_of_item(std::size_t k) const {
    const Token& t = peek(k);
    return t.kind == TokenKind::Semicolon || (p_ + k >= sig_.size());
  }

  Expr exists_expr() {
    p_ += 2;
    Expr e = make(ExprKind::Exists);
    e.query = Box<Query>(query());
    expect_op(")");
    return e;
  }

  Expr convert_expr() {
    p_ += 2;
    Expr e = make(ExprKind::Convert);
    if (d_ == Dialect::SqlServer) {
      e.text2 = "TYPE_FIRST";
      e.type = data_type();
      expect_op(",");
      e.args.push_back(expr());
      if (accept_op(",")) e.args.push_back(expr());
      expect_op(")");
      return e;
    }
    e.args.push_back(expr());
    if (accept_kw("USING")) {
      e.text2 = "USING";
      e.text = std::string(ident().value);
    } else {
      expect_op(",");
      e.type = data_type();
    }
    expect_op(")");
    return e;
  }

  Expr substring_expr() {
    ObjectName n;
    n.parts.push_back(NamePart{Ident{std::string(take().text), 0}, {}});
    ++p_;  // (
    Guard g(*this);
    Expr first = expr();
    if (kw("FROM") || kw("FOR")) {
      Expr e = make(ExprKind::Substring);
      e.text2 = std::string(n.parts[0].ident.value);
      e.args.push_back(std::move(first));
      if (accept_kw("FROM")) {
        e.args.push_back(expr());
        if (accept_kw("FOR")) e.args.push_back(expr());
      } else {
        expect_kw("FOR");
        e.text = "FOR";
        e.args.push_back(expr());
      }
      expect_op(")");
      return e;
    }
    return call_with_first(std::move(n), std::move(first));
  }

  // A plain call whose first argument is already parsed.
  Expr call_with_first(ObjectName n, Expr first) {
    Function f;
    f.name = std::move(n);
    f.args.push_back(FunctionArg{{}, {}, std::move(first)});
    while (accept_op(",")) f.args.push_back(function_arg());
    expect_op(")");
    call_suffix(f);
    Expr e = make(ExprKind::Function);
    e.func = Box<Function>(std::move(f));
    return e;
  }

  Expr trim_expr() {
    ObjectName n;
    n.parts.push_back(NamePart{Ident{std::string(take().text), 0}, {}});
    ++p_;
    Guard g(*this);
    Expr e = make(ExprKind::Trim);
    if (kw("BOTH") || kw("LEADING") || kw("TRAILING")) {
      e.text = upper(take().text);
      if (accept_kw("FROM")) {
        e.args.push_back(expr());
      } else {
        Expr chars = expr();
        expect_kw("FROM");
        e.args.push_back(expr());
        e.args.push_back(std::move(chars));
      }
      expect_op(")");
      return e;
    }
    Expr first = expr();
    if (accept_kw("FROM")) {
      e.args.push_back(expr());
      e.args.push_back(std::move(first));
      expect_op(")");
      return e;
    }
    return call_with_first(std::move(n), std::move(first));
  }

  Expr position_expr() {
    ObjectName n;
    n.parts.push_back(NamePart{Ident{std::string(take().text), 0}, {}});
    ++p_;
    Guard g(*this);
    Expr first = expr_prec(kPrecLike);
    if (accept_kw("IN")) {
      Expr e = make(ExprKind::Position);
      e.args.push_back(std::move(first));
      e.args.push_back(expr());
      expect_op(")");
      return e;
    }
    first = infix_loop(std::move(first), 0);
    return call_with_first(std::move(n), std::move(first));
  }

  Expr overlay_expr() {
    p_ += 2;
    Expr e = make(ExprKind::Overlay);
    e.args.push_back(expr());
    expect_kw("PLACING");
    e.args.push_back(expr());
    expect_kw("FROM");
    e.args.push_back(expr());
    if (accept_kw("FOR")) e.args.push_back(expr());
    expect_op(")");
    return e;
  }
};

template <class F>
auto run(std::string_view text, Dialect d, const ParseOptions& o, F&& f)
    -> ParseResult<decltype(f(std::declval<Parser&>()))> {
  Parser p(text, d, o);
  try {
    p.load();
    return f(p);
  } catch (const Failure& e) {
    return std::unexpected(ParseError{e.message, e.position});
  }
}

}  // namespace

ParseResult<std::vector<Statement>> parse_statements(std::string_view text, Dialect dialect,
                                                     const ParseOptions& options) {
  return run(text, dialect, options, [](Parser& p) { return p.statements(); });
}

ParseResult<Expr> parse_expression(std::string_view text, Dialect dialect,
                                   const ParseOptions& options) {
  return run(text, dialect, options, [](Parser& p) { return p.single_expression(); });
}

}  // namespace tessary::sql
