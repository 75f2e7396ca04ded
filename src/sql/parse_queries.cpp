// Queries: WITH, set operations, VALUES, SELECT and the clauses after FROM (ORDER BY, LIMIT,
// locking, INTO, pipes); the FROM clause itself is in parse_tables.cpp.
#include <optional>
#include <string>
#include <vector>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {
namespace {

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

}  // namespace

// Looks ahead only and consumes nothing, so dml_statement() still finds its own first word. It
// decides both what follows a WITH list in query() and what a CTE's parentheses hold in
// with_clause().
bool Parser::starts_dml_body() const {
  return kw("INSERT") || kw("UPDATE") || kw("DELETE") || kw("MERGE") || kw("REPLACE");
}

// Reads a whole query: an optional WITH, a tree of set operations, then the clauses that apply to
// the whole tree. It calls itself through set_primary() for a parenthesised query and through
// with_clause() for each CTE body, hence the depth guard.
Query Parser::query() {
  DepthGuard depth_guard(*this);
  Query q;
  if (kw("WITH")) q.with = with_clause();
  // WITH may lead a data-changing statement instead of a SELECT. That statement becomes the body
  // and the function returns at once: query_tail() is not run for it. Without a WITH, an INSERT or
  // UPDATE here is not taken and ends in the error of set_primary().
  if (q.with && starts_dml_body()) {
    q.body.kind = SetExprKind::Statement;
    q.body.statement = Box<Statement>(dml_statement());
    return q;
  }
  // Zero is below each operator's precedence, so the whole chain of set operations is read before
  // the tail. An ORDER BY after a UNION b therefore belongs to the union, not to b.
  q.body = set_expr(0);
  query_tail(q);
  return q;
}

With Parser::with_clause() {
  expect_kw("WITH");
  With w;
  w.recursive = accept_kw("RECURSIVE");
  do {
    Cte c;
    // ClickHouse also has WITH expression AS name, the reverse of the usual order. A name followed
    // by AS ( or directly by ( is taken as an ordinary CTE; anything else is the expression form.
    // So WITH x AS (SELECT 1) goes to the code below, while WITH 42 AS x is read here.
    if (dialect_ == Dialect::ClickHouse &&
        !(is_ident_token(peek()) && ((kw("AS", 1) && op("(", 2)) || op("(", 1)))) {
      c.expr = Box<Expr>(expr());
      expect_kw("AS");
      c.alias.name = ident();
      w.ctes.push_back(std::move(c));
      // In a do-while loop, continue jumps to the condition, so the comma test still runs and the
      // two CTE forms can be mixed in one list.
      continue;
    }
    c.alias.name = ident();
    if (op("(")) c.alias.columns = paren_ident_list();
    expect_kw("AS");
    // The two-word form is tried first. With neither form present, materialized is left unset,
    // which keeps "not stated" apart from both explicit choices.
    if (accept_kws({"NOT", "MATERIALIZED"})) {
      c.materialized = "NOT MATERIALIZED";
    } else if (accept_kw("MATERIALIZED")) {
      c.materialized = "MATERIALIZED";
    }
    expect_op("(");
    // A CTE may hold a data-changing statement. It is wrapped in a Query of kind Statement, the
    // same shape query() builds, so c.query has one type whatever the parentheses contain.
    if (starts_dml_body()) {
      Query body;
      body.body.kind = SetExprKind::Statement;
      body.body.statement = Box<Statement>(dml_statement());
      c.query = Box<Query>(std::move(body));
    } else {
      c.query = Box<Query>(query());
    }
    expect_op(")");
    // These clauses stand after the closing parenthesis of the CTE, so they are read only once it
    // has been consumed and before the comma that starts the next CTE.
    if (dialect_ == Dialect::PostgreSql) search_and_cycle(c);
    w.ctes.push_back(std::move(c));
  } while (accept_op(","));
  return w;
}

// PostgreSQL's clauses of a recursive query: SEARCH {BREADTH | DEPTH} FIRST BY cols SET col,
// then CYCLE cols SET col [TO value DEFAULT value] USING col. Names, keywords and literals only.
void Parser::search_and_cycle(Cte& c) {
  auto keep = [&](const Lexeme& t) { c.search_cycle.emplace_back(t.text); };
  // Requires one keyword and keeps it as spelled in the source, not in upper case.
  auto word = [&](std::string_view w) {
    if (!kw(w)) error("Expected " + std::string(w));
    keep(take());
  };
  auto name = [&] {
    if (!is_ident_token(peek())) error("Expected a column name");
    keep(take());
  };
  auto names = [&] {
    name();
    while (op(",")) {
      keep(take());
      name();
    }
  };
  if (kw("SEARCH")) {
    keep(take());
    if (!kw("BREADTH") && !kw("DEPTH")) error("Expected BREADTH or DEPTH");
    keep(take());
    word("FIRST");
    word("BY");
    names();
    word("SET");
    name();
  }
  if (kw("CYCLE")) {
    keep(take());
    names();
    word("SET");
    name();
    // TO and DEFAULT come as a pair: once TO is seen, both constants are required. Without TO the
    // clause goes straight on to USING.
    if (kw("TO")) {
      keep(take());
      if (peek().kind != TokenKind::String && peek().kind != TokenKind::Number && !kw("TRUE") &&
          !kw("FALSE")) {
        error("Expected a constant");
      }
      keep(take());
      word("DEFAULT");
      if (peek().kind != TokenKind::String && peek().kind != TokenKind::Number && !kw("TRUE") &&
          !kw("FALSE")) {
        error("Expected a constant");
      }
      keep(take());
    }
    word("USING");
    name();
  }
}

// Returns the binding strength of the set operator at the cursor, or 0 if there is none. INTERSECT
// binds tighter than UNION and EXCEPT. MINUS counts only in the dialects listed; elsewhere the
// word yields 0 and is left unread.
int Parser::set_op_prec() const {
  if (kw("UNION") || kw("EXCEPT")) return 1;
  if (kw("MINUS") && (dialect_ == Dialect::Oracle || dialect_ == Dialect::Snowflake ||
                      dialect_ == Dialect::Databricks || dialect_ == Dialect::Redshift)) {
    return 1;
  }
  if (kw("INTERSECT")) return 2;
  return 0;
}

// Precedence climbing: reads one operand, then folds in each operator whose precedence is at least
// min_prec. For a UNION b INTERSECT c, the UNION (1) reads its right side with min_prec 2, which
// takes b INTERSECT c as one operand, giving a UNION (b INTERSECT c).
SetExpr Parser::set_expr(int min_prec) {
  DepthGuard depth_guard(*this);
  SetExpr left = set_primary();
  std::size_t wraps = 0;
  while (true) {
    int prec = set_op_prec();
    if (prec == 0 || prec < min_prec) break;
    // A chain such as a UNION b UNION c is built by this loop, not by recursion, yet each round
    // puts the tree so far one level deeper on the left. wraps adds those levels to depth_, so a
    // long flat chain meets the same limit as real nesting.
    if (depth_ + ++wraps > options_.max_depth) error_here("The SQL is nested too deeply");
    SetOperation s;
    s.op = upper(take().text);
    if (accept_kw("ALL")) {
      s.quantifier = "ALL";
    } else if (accept_kw("DISTINCT")) {
      s.quantifier = "DISTINCT";
    }
    if (accept_kws({"BY", "NAME"})) {
      // BY NAME is joined to the quantifier text, so UNION ALL BY NAME is stored as "ALL BY NAME"
      // and UNION BY NAME as "BY NAME".
      s.quantifier = s.quantifier.empty() ? "BY NAME" : s.quantifier + " BY NAME";
    }
    s.left = Box<SetExpr>(std::move(left));
    // Adding 1 makes operators of equal strength group to the left. In a EXCEPT b UNION c, the
    // right side of EXCEPT is read with min_prec 2 and stops before UNION, giving (a EXCEPT b)
    // UNION c.
    s.right = Box<SetExpr>(set_expr(prec + 1));
    // left was moved into the operation, so it is replaced by a fresh SetExpr before being filled
    // again.
    left = SetExpr{};
    left.kind = SetExprKind::SetOperation;
    left.set_operation = std::move(s);
  }
  return left;
}

// Reads one operand of a set operation. A leading FROM counts only in the dialects with the
// FROM-first form, and TABLE only when a name follows it.
SetExpr Parser::set_primary() {
  SetExpr s;
  if (kw("SELECT") ||
      (kw("FROM") && (dialect_ == Dialect::DuckDb || dialect_ == Dialect::BigQuery))) {
    s.kind = SetExprKind::Select;
    s.select = Box<Select>(select());
  } else if (kw("VALUES")) {
    s.kind = SetExprKind::Values;
    s.values = values();
  } else if (kw("TABLE") && is_ident_token(peek(1))) {
    ++cursor_;
    s.kind = SetExprKind::Table;
    s.table = object_name();
  } else if (op("(")) {
    ++cursor_;
    s.kind = SetExprKind::Query;
    // The parentheses hold a full query, so the operand can have its own WITH, ORDER BY or LIMIT,
    // kept apart from those of the enclosing query.
    s.query = Box<Query>(query());
    expect_op(")");
  } else {
    error("Expected SELECT, VALUES or a parenthesised query");
  }
  return s;
}

Values Parser::values() {
  expect_kw("VALUES");
  Values v;
  do {
    // row_keyword is one flag for the whole list: it is set as soon as one row is written as
    // ROW(...).
    if (accept_kw("ROW")) v.row_keyword = true;
    expect_op("(");
    NodeList<Expr> row;
    // An empty pair of parentheses is accepted and gives a row with no expressions. In the loop
    // the comma is consumed before the check for a closing parenthesis, so (1, 2,) yields two
    // values where trailing commas are allowed.
    if (!op(")")) {
      do row.push_back(expr());
      while (accept_op(",") && !(trailing_commas() && op(")")));
    }
    expect_op(")");
    v.rows.push_back(std::move(row));
  } while (accept_op(","));
  return v;
}

// Reads the clauses that follow the complete query body, in order: ORDER BY, row limits, INTO,
// locks, a late INTO, then dialect-specific endings. Each is optional, and a word that fits none
// of them is left for the caller. Both query() and continue_query() finish here.
void Parser::query_tail(Query& q) {
  if (accept_kws({"ORDER", "BY"})) {
    // ALL followed by a parenthesis is not the ORDER BY ALL shorthand; it is left to the
    // expression parser.
    if (kw("ALL") && !op("(", 1)) {
      ++cursor_;
      q.order_by_all = true;
    } else {
      q.order_by = order_by_list();
    }
  }
  // LIMIT, OFFSET and FETCH in any order, each once: a second one would silently replace the
  // first, and the engines refuse it ("multiple LIMIT clauses"). FETCH FIRST is the standard
  // spelling of LIMIT, so the two do not go together either.
  bool limit_seen = false;
  // ClickHouse's LIMIT n [OFFSET m] BY exprs, once, and then a LIMIT of its own.
  auto limit_by = [&] {
    if (q.limit_by_count) error("Expected one LIMIT BY clause");
    // The limit read so far turns out to belong to BY, so count and offset move to their own
    // fields, and limit_seen is cleared to let an ordinary LIMIT follow. LIMIT 2 BY a LIMIT 10
    // ends with limit_by_count 2 and limit 10.
    q.limit_by_count = std::move(q.limit);
    q.limit_by_offset = std::move(q.offset);
    q.limit_comma = false;
    do q.limit_by.push_back(expr());
    while (accept_op(","));
    limit_seen = false;
  };
  // Four rounds cover the longest accepted sequence, which is ClickHouse's LIMIT 1 OFFSET 2 BY a
  // LIMIT 3 OFFSET 4: two rounds for the LIMIT BY and two for the ordinary limit. The loop usually
  // ends sooner, at the first word that fits no branch.
  for (int round = 0; round < 4; ++round) {
    if (kw("LIMIT")) {
      if (limit_seen || q.fetch) error("Expected one LIMIT or FETCH clause");
      ++cursor_;
      limit_seen = true;
      if (accept_kw("ALL")) {
        q.limit_all = true;
      } else {
        q.limit = Box<Expr>(expr());
        // In the comma form the offset comes first. LIMIT 5, 10 first stores 5 as the limit; at
        // the comma that 5 moves to offset and 10 becomes the limit. limit_comma records the
        // spelling and also stops a later OFFSET from being read.
        if (rules_.limit_comma && op(",")) {
          if (q.offset) error("Expected one OFFSET");
          ++cursor_;
          q.limit_comma = true;
          q.offset = std::move(q.limit);
          q.limit = Box<Expr>(expr());
        }
      }
      if (dialect_ == Dialect::ClickHouse && accept_kw("BY")) limit_by();
    } else if (!q.limit_comma && kw("OFFSET")) {
      if (q.offset) error("Expected one OFFSET clause");
      ++cursor_;
      q.offset = Box<Expr>(expr());
      // BY can also come after the offset, as in LIMIT 1 OFFSET 2 BY a. It is tried only when a
      // limit was read and no LIMIT BY exists yet; the continue skips the ROW and ROWS words,
      // which do not belong to this form.
      if (dialect_ == Dialect::ClickHouse && q.limit && !q.limit_by_count && accept_kw("BY")) {
        limit_by();
        continue;
      }
      if (accept_kw("ROWS")) {
        q.offset_rows = "ROWS";
      } else if (accept_kw("ROW")) {
        q.offset_rows = "ROW";
      }
    } else if (kw("FETCH") && (kw("FIRST", 1) || kw("NEXT", 1))) {
      // limit_seen is tested rather than q.limit because LIMIT ALL sets no limit expression and
      // still counts as a LIMIT.
      if (limit_seen || q.fetch) error("Expected one LIMIT or FETCH clause");
      ++cursor_;
      Fetch f;
      f.first = upper(take().text);
      // The count may be omitted: FETCH FIRST ROW ONLY leaves quantity empty.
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
  // INTO is accepted either here or after the locking clauses, and into_after_locks tells the two
  // places apart. One already read inside the SELECT, before its FROM, rules out both.
  if (kw("INTO")) {
    if (select_into) error("Expected one INTO clause");
    q.into = Box<SelectInto>(into_clause());
  }
  while (true) {
    // FOR is consumed only when the next words name a row lock, so FOR XML, FOR JSON and FOR
    // BROWSE stay untouched for the check further down. The loop gathers several clauses in order:
    // FOR UPDATE OF a FOR SHARE OF b gives two entries in q.locks.
    if (kw("FOR") && (kw("UPDATE", 1) || kw("SHARE", 1) || (kw("NO", 1) && kw("KEY", 2)) ||
                      (kw("KEY", 1) && kw("SHARE", 2)))) {
      ++cursor_;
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
  // The test on q.into means this place is tried only if no INTO came before the locks.
  if (!q.into && kw("INTO")) {
    if (select_into) error("Expected one INTO clause");
    q.into = Box<SelectInto>(into_clause());
    q.into_after_locks = true;
  }
  if (kw("FOR") && (kw("XML", 1) || kw("JSON", 1) || kw("BROWSE", 1)) &&
      dialect_ == Dialect::SqlServer) {
    ++cursor_;
    q.for_clause = for_clause();
  }
  if (dialect_ == Dialect::ClickHouse && accept_kw("SETTINGS")) {
    do {
      Setting s;
      s.name = ident();
      expect_op("=");
      s.value = expr();
      q.settings.push_back(std::move(s));
    } while (accept_op(","));
  }
  if (dialect_ == Dialect::ClickHouse && accept_kw("FORMAT")) q.format = ident();
  while (rules_.pipe_syntax && accept_op("|>")) q.pipes.push_back(pipe_operator());
}

// SQL Server FOR XML / FOR JSON / FOR BROWSE with its mode and options. Only the clause's
// own words are read: the next statement of a batch may follow without a ";".
ForClause Parser::for_clause() {
  ForClause f;
  f.kind = upper(take().text);
  if (f.kind == "BROWSE") return f;
  const bool xml = f.kind == "XML";
  // Requires one of the allowed words. The comparison and the returned value use upper case, while
  // the stored option keeps the source spelling.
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
  // The mode is mandatory, and the permitted words differ between XML and JSON. Only XML's RAW and
  // PATH can carry a name in parentheses.
  std::string mode = xml ? word({"RAW", "AUTO", "EXPLICIT", "PATH"}) : word({"AUTO", "PATH"});
  if (xml && (mode == "RAW" || mode == "PATH")) name();
  // Further options need a comma before them. A word without one ends the clause and stays for the
  // next statement.
  while (accept_op(",")) {
    f.options.emplace_back(",");
    std::string w = xml ? word({"BINARY", "TYPE", "ROOT", "ELEMENTS", "XMLDATA", "XMLSCHEMA"})
                        : word({"ROOT", "INCLUDE_NULL_VALUES", "WITHOUT_ARRAY_WRAPPER"});
    // BINARY is only valid together with BASE64, whereas the word after ELEMENTS is optional and
    // is read only if it is one of the two known ones.
    if (w == "BINARY") word({"BASE64"});
    if (w == "ELEMENTS" && (kw("XSINIL") || kw("ABSENT"))) word({"XSINIL", "ABSENT"});
    if (w == "ROOT" || w == "XMLSCHEMA") name();
  }
  return f;
}

// Reads one step; the caller has already consumed the "|>" and calls again for each further one.
// kind says which of the other fields are filled.
PipeOperator Parser::pipe_operator() {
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
    // The aggregate list may be missing, as in AGGREGATE GROUP BY a, which leaves items empty and
    // fills only group_by.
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

// Serves both forms of INTO: a file with its options, or a list of tables or variables. An empty
// file_kind marks the second form.
SelectInto Parser::into_clause() {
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
    // File options are kept as raw tokens up to a word that can follow the clause. In INTO OUTFILE
    // 'f' FIELDS TERMINATED BY ',' FOR UPDATE, four tokens are kept and FOR is left, so that
    // query_tail() can read the lock.
    while (!at_end() && peek().kind != TokenKind::Semicolon && !op(")") && !kw("FOR") &&
           !kw("INTO") && !kw("UNION")) {
      in.file_options.emplace_back(take().text);
    }
    return in;
  }
  // At most one of these modifiers is taken; the loop stops at the first match.
  for (std::string_view m : {"TEMPORARY", "TEMP", "UNLOGGED"}) {
    if (accept_kw(m)) {
      in.modifier = std::string(m);
      break;
    }
  }
  if (accept_kw("TABLE")) in.table_keyword = true;
  do {
    // A placeholder is stored with its source text; any other target is read as a possibly
    // qualified name and wrapped as an expression, so both kinds share one list.
    if (peek().kind == TokenKind::Placeholder) {
      Expr v = make_expr(ExprKind::Placeholder);
      v.text = std::string(take().text);
      in.targets.push_back(std::move(v));
    } else {
      in.targets.push_back(name_expr(object_name()));
    }
  } while (accept_op(","));
  return in;
}

NodeList<OrderByExpr> Parser::order_by_list() {
  NodeList<OrderByExpr> out;
  do out.push_back(order_by_item());
  while (accept_op(","));
  return out;
}

// Reads one sort key with its optional direction and null placement. direction stays empty when
// neither ASC nor DESC is written, so the default is not mistaken for an explicit ASC.
OrderByExpr Parser::order_by_item() {
  OrderByExpr o;
  if (dialect_ == Dialect::DuckDb && op("*")) {
    // DuckDB's ORDER BY *: every column.
    ++cursor_;
    o.expr = make_expr(ExprKind::Wildcard);
  } else {
    o.expr = expr();
  }
  // PostgreSQL sorts by an ordering operator: USING <, USING OPERATOR(s.<).
  if (dialect_ == Dialect::PostgreSql && kw("USING") &&
      (kw("OPERATOR", 1) || (peek(1).kind == TokenKind::Operator && is_binary_symbol(peek(1))))) {
    ++cursor_;
    if (accept_kw("OPERATOR")) {
      expect_op("(");
      // The operator is rebuilt as one string: for USING OPERATOR(s.<) the pieces are "OPERATOR(",
      // "s.", "<" and ")". The inner loop takes each schema name with its dot and stops at the
      // operator itself.
      o.using_op = "OPERATOR(";
      while (is_ident_token(peek()) && op(".", 1)) {
        o.using_op += std::string(take().text) + ".";
        ++cursor_;
      }
      // A closing parenthesis has to be ruled out separately, or OPERATOR() would take it as the
      // operator's name.
      if (peek().kind != TokenKind::Operator || op(")")) error("Expected an operator");
      o.using_op += std::string(take().text);
      expect_op(")");
      o.using_op += ")";
    } else {
      o.using_op = std::string(take().text);
    }
  } else if (accept_kw("ASC")) {
    o.direction = "ASC";
  } else if (accept_kw("DESC")) {
    o.direction = "DESC";
  }
  // Null placement is checked after either form, so it can follow USING as well as ASC or DESC.
  if (accept_kws({"NULLS", "FIRST"})) {
    o.nulls = NullsOrder::First;
  } else if (accept_kws({"NULLS", "LAST"})) {
    o.nulls = NullsOrder::Last;
  }
  return o;
}

// Called with the cursor already past TOP.
Top Parser::top_clause() {
  Top t;
  if (accept_op("(")) {
    t.parenthesised = true;
    t.quantity = expr();
    expect_op(")");
  } else {
    // Without parentheses only a primary expression is read. A full expression would take the star
    // in SELECT TOP 5 * FROM t as a multiplication sign.
    t.quantity = primary();
  }
  if (accept_kw("PERCENT")) t.percent = true;
  if (accept_kws({"WITH", "TIES"})) t.with_ties = true;
  return t;
}

// Reads one SELECT block up to its last own clause. ORDER BY, LIMIT and locks are not read here;
// they belong to query_tail(), since they may apply to a whole set operation.
Select Parser::select() {
  Select s;
  if (kw("FROM")) {
    // The FROM-first form (DuckDB, BigQuery pipes): FROM t [SELECT items] [WHERE ...].
    ++cursor_;
    s.from_first = true;
    do s.from.push_back(table_with_joins());
    while (accept_op(","));
    // FROM t without a SELECT is complete by itself: the projection stays empty and only the
    // remaining clauses are read. With a SELECT, control goes on below and from_first prevents a
    // second FROM from being read.
    if (!kw("SELECT")) {
      select_rest(s);
      return s;
    }
  }
  expect_kw("SELECT");
  // Hints are looked up relative to the current token, so this must come directly after SELECT,
  // before anything else is consumed.
  s.hints = hints_before_current();
  // TOP is looked for here and again after the quantifier, so SELECT TOP 5 DISTINCT a and SELECT
  // DISTINCT TOP 5 a are both read.
  if (rules_.top && kw("TOP")) {
    ++cursor_;
    s.top = top_clause();
  }
  if (accept_kw("ALL")) {
    s.quantifier = "ALL";
  } else if (accept_kw("DISTINCTROW")) {
    s.quantifier = "DISTINCTROW";
  } else if (accept_kw("DISTINCT")) {
    s.quantifier = "DISTINCT";
    // Only ON with a parenthesis directly after it starts the DISTINCT ON list; both tokens are
    // then skipped together.
    if (kw("ON") && op("(", 1)) {
      cursor_ += 2;
      s.distinct_on_present = true;
      do s.distinct_on.push_back(expr());
      while (accept_op(","));
      expect_op(")");
    }
  }
  // MySQL takes its select options in any order, the quantifier among them.
  while (dialect_ == Dialect::MySql) {
    if (in_words(upper_word(), {"HIGH_PRIORITY", "STRAIGHT_JOIN", "SQL_SMALL_RESULT",
                                "SQL_BIG_RESULT", "SQL_BUFFER_RESULT", "SQL_NO_CACHE",
                                "SQL_CACHE", "SQL_CALC_FOUND_ROWS"})) {
      // A quantifier written first was already taken above. Here it can follow at least one
      // option, as in SELECT SQL_NO_CACHE DISTINCT a; once one is set, a second ends the loop.
      s.modifiers.push_back(upper(take().text));
    } else if (s.quantifier.empty() && !s.modifiers.empty() &&
               (kw("ALL") || kw("DISTINCT") || kw("DISTINCTROW"))) {
      s.quantifier = upper(take().text);
    } else {
      break;
    }
  }
  if (rules_.top && kw("TOP")) {
    // TOP is reserved in SQL Server: a second one is a repeated clause, not a column.
    if (s.top && dialect_ == Dialect::SqlServer) error("Expected one TOP clause");
    // Outside SQL Server, a TOP after an earlier TOP clause is not consumed, so it goes on to the
    // select list as an ordinary word.
    if (!s.top) {
      ++cursor_;
      s.top = top_clause();
    }
  }
  // PostgreSQL allows an empty select list (SELECT FROM t).
  bool empty_list = dialect_ == Dialect::PostgreSql &&
                    (at_end() || peek().kind == TokenKind::Semicolon || op(")") ||
                     kw("FROM") || kw("WHERE") || kw("GROUP") || kw("UNION") ||
                     kw("EXCEPT") || kw("INTERSECT") || kw("ORDER") || kw("LIMIT") ||
                     kw("INTO"));
  // For an empty PostgreSQL list the projection simply stays empty; calling select_items() would
  // demand at least one expression.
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
void Parser::select_rest(Select& s) {
  while (kw("LATERAL") && kw("VIEW", 1)) {
    cursor_ += 2;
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
  if (dialect_ == Dialect::ClickHouse && accept_kw("PREWHERE")) s.prewhere = Box<Expr>(expr());
  if (accept_kw("WHERE")) s.where = Box<Expr>(expr());
  // Two rounds let START WITH and CONNECT BY come in either order. The checks on the fields mean
  // each is taken once.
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
    if (dialect_ == Dialect::PostgreSql &&
        (kw("DISTINCT") || (kw("ALL") && (is_ident_token(peek(1)) || op("(", 1))))) {
      // In PostgreSQL, ALL is a quantifier only if something to group by follows: GROUP BY ALL (a)
      // stores the quantifier and one item, while a bare GROUP BY ALL falls through to the
      // shorthand below.
      s.group_by.quantifier = upper(take().text);
    }
    if (s.group_by.quantifier.empty() && kw("ALL") && !op("(", 1)) {
      ++cursor_;
      s.group_by.all = true;
    } else {
      do s.group_by.exprs.push_back(grouping_item());
      while (accept_op(","));
    }
    // Modifiers can be stacked and keep their order, so ClickHouse's WITH ROLLUP WITH TOTALS gives
    // two entries.
    while (true) {
      if (accept_kws({"WITH", "ROLLUP"})) {
        s.group_by.modifiers.push_back("WITH ROLLUP");
      } else if (accept_kws({"WITH", "CUBE"})) {
        s.group_by.modifiers.push_back("WITH CUBE");
      } else if (dialect_ == Dialect::ClickHouse && accept_kws({"WITH", "TOTALS"})) {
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

// GROUPING SETS is represented as a function call of that name whose arguments are the sets. Other
// items go through the normal expression parser.
Expr Parser::grouping_item() {
  DepthGuard depth_guard(*this);
  if (kw("GROUPING") && kw("SETS", 1) && op("(", 2)) {
    // Skips GROUPING and SETS but not the parenthesis, which expect_op() takes below.
    cursor_ += 2;
    Expr e = make_expr(ExprKind::Function);
    Function f;
    f.name.parts.push_back(NamePart{Ident{"GROUPING SETS", 0}, {}});
    expect_op("(");
    // A set may itself be ROLLUP, CUBE or GROUPING SETS (PostgreSQL nests them).
    do f.args.push_back(FunctionArg{{}, {}, grouping_item()});
    while (accept_op(","));
    expect_op(")");
    e.func = Box<Function>(std::move(f));
    return e;
  }
  return expr();
}

// A qualified wildcard ahead: name(.name)*.*
bool Parser::qualified_wildcard_ahead() const {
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

// Called just after the star. The parts are tried in the order EXCLUDE or EXCEPT, REPLACE, RENAME,
// each only in the dialects that have it. EXCEPT needs a parenthesis because the bare word is a
// set operator: SELECT * EXCEPT SELECT 1 must leave it for set_op_prec().
WildcardOptions Parser::wildcard_options() {
  WildcardOptions o;
  bool except_ok = dialect_ == Dialect::BigQuery || dialect_ == Dialect::Databricks ||
                   dialect_ == Dialect::DuckDb || dialect_ == Dialect::ClickHouse;
  if ((kw("EXCLUDE") && (dialect_ == Dialect::DuckDb || dialect_ == Dialect::Snowflake ||
                         dialect_ == Dialect::ClickHouse)) ||
      (kw("EXCEPT") && except_ok && op("(", 1))) {
    o.exclude_keyword = upper(take().text);
    if (op("(")) {
      o.exclude = paren_ident_list();
    } else {
      o.exclude.push_back(ident());
    }
  }
  if (kw("REPLACE") && op("(", 1) &&
      (dialect_ == Dialect::DuckDb || dialect_ == Dialect::Snowflake ||
       dialect_ == Dialect::BigQuery || dialect_ == Dialect::ClickHouse)) {
    cursor_ += 2;
    do {
      ExprWithAlias ea;
      ea.expr = expr();
      expect_kw("AS");
      ea.alias = ident();
      o.replace.push_back(std::move(ea));
    } while (accept_op(","));
    expect_op(")");
  }
  if (kw("RENAME") && dialect_ == Dialect::Snowflake) {
    ++cursor_;
    bool paren = accept_op("(");
    // Without parentheses just one pair is read. In SELECT * RENAME a AS b, c the comma then
    // separates select items and must stay unread.
    do {
      Ident a = ident();
      expect_kw("AS");
      o.rename.emplace_back(std::move(a), ident());
    } while (paren && accept_op(","));
    if (paren) expect_op(")");
  }
  return o;
}

// Decides whether a token after a complete expression is its alias although no AS was written. A
// quoted identifier qualifies whatever it spells; a bare word must be in none of the reserved
// sets. Allowing a clause word such as FROM here would swallow the start of the next clause.
bool Parser::can_be_alias(const Lexeme& t) const {
  if (t.kind == TokenKind::QuotedIdentifier) return true;
  if (t.kind != TokenKind::Word) return false;
  static constexpr KeywordSet sql_server_reserved{kSqlServerReservedWords};
  static constexpr KeywordSet no_alias{kNoAliasWords};
  if (dialect_ == Dialect::SqlServer && sql_server_reserved.contains(t.keyword)) return false;
  return !no_alias.contains(t.keyword) && !is_reserved_expr_word(t);
}

NodeList<SelectItem> Parser::select_items() {
  NodeList<SelectItem> items;
  // The comma is consumed first and only then is the end of the list tested, so SELECT a, FROM t
  // gives one item where trailing commas are allowed.
  do items.push_back(select_item());
  while (accept_op(",") && !(trailing_commas() && select_list_ends()));
  return items;
}

// What may follow a select list, so that a comma before it is DuckDB's trailing comma.
bool Parser::select_list_ends() const {
  return at_end() || peek().kind == TokenKind::Semicolon || op(")") || kw("FROM") ||
         kw("WHERE") || kw("GROUP") || kw("HAVING") || kw("WINDOW") || kw("QUALIFY") ||
         kw("ORDER") || kw("LIMIT") || kw("OFFSET") || kw("UNION") || kw("EXCEPT") ||
         kw("INTERSECT") || kw("INTO");
}

// Reads one item of a select list. The order of the checks matters: the prefix alias and both
// wildcard forms are recognised by lookahead before expr() gets a chance to read their tokens.
SelectItem Parser::select_item() {
  SelectItem it;
  // DuckDB's prefix alias: SELECT j: 42.
  if (dialect_ == Dialect::DuckDb && is_ident_token(peek()) && op(":", 1)) {
    it.alias = ident();
    ++cursor_;
    it.expr = expr();
    return it;
  }
  if (op("*")) {
    ++cursor_;
    it.kind = SelectItem::Wildcard;
    it.wildcard().options = wildcard_options();
    return it;
  }
  if (qualified_wildcard_ahead()) {
    it.kind = SelectItem::QualifiedWildcard;
    SelectWildcard& w = it.wildcard();
    // The qualifier is read as an object name that must stop before the final dot; the dot and the
    // star are then required separately.
    w.qualifier = object_name();
    expect_op(".");
    expect_op("*");
    w.options = wildcard_options();
    return it;
  }
  it.expr = expr();
  if (accept_kw("AS")) {
    // A parenthesised list after AS gives several names to one expression; these go to aliases,
    // while alias stays unset.
    if (op("(")) {
      it.aliases = paren_ident_list();
    } else if (peek().kind == TokenKind::String &&
               (dialect_ == Dialect::MySql || dialect_ == Dialect::Sqlite ||
                dialect_ == Dialect::SqlServer)) {
      // The alias takes the string's value rather than its source text, and the quote character is
      // stored with it to record how it was written.
      it.alias = Ident{std::string(take().value()), '\''};
    } else {
      it.alias = ident();
    }
  } else if (can_be_alias(peek())) {
    it.alias = ident();
  }
  return it;
}

// Continues a query whose first set operand is already parsed (q.body).
Query Parser::continue_query(Query q) {
  DepthGuard depth_guard(*this);
  SetExpr left = std::move(q.body);
  std::size_t wraps = 0;
  while (true) {
    int prec = set_op_prec();
    if (prec == 0) break;
    // As in set_expr(), each round deepens the tree on the left without recursion, so the rounds
    // are counted towards the depth limit.
    if (depth_ + ++wraps > options_.max_depth) error_here("The SQL is nested too deeply");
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
  // The tail is read only after the last operand, so ORDER BY and LIMIT apply to the combined
  // result.
  query_tail(out);
  return out;
}

}  // namespace tessary::sql::detail
