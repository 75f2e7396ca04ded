// The FROM clause: joins, table factors with their aliases, samples and time travel, PIVOT,
// UNPIVOT and MATCH_RECOGNIZE.
#include <optional>
#include <string>
#include <vector>

#include "sql/parser_internal.hpp"

namespace tessary::sql::detail {

// Parses what stands in a FROM clause by recursive descent: one table factor followed by joins,
// whose right sides are table factors too. The methods share the parser's token cursor, and the
// *_ahead tests read tokens by offset without moving it, so a choice is made before anything is
// consumed. table_factor picks a form by its first tokens, then reads suffixes in a fixed order:
// time travel, sample, alias, hints, and lastly the PIVOT-like operators that wrap the factor.
// Parentheses lead back to table_with_joins or to query, and the depth count bounds both this
// recursion and long chains of joins or wrappers.
TableWithJoins Parser::table_with_joins() {
  DepthGuard depth_guard(*this);
  TableWithJoins t;
  t.relation = table_factor();
  std::size_t wraps = 0;
  while (true) {
    std::string op_text;
    // k counts the operator words looked at, and the cursor moves by k only once JOIN, APPLY or
    // STRAIGHT_JOIN is found. LEFT OUTER JOIN gives k = 3 and the text "LEFT OUTER JOIN"; a run of
    // such words without a final join word stays unread for the caller.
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
          (dialect_ == Dialect::ClickHouse && in_words(w, {"ANY", "ALL", "GLOBAL", "LOCAL", "ARRAY",
                                                     "PASTE"}));
      if (!join_word) break;
      op_text += op_text.empty() ? w : " " + w;
      ++k;
    }
    if (!found) break;
    // The loop doesn't recurse, so the guard above doesn't count its rounds. Adding wraps makes a
    // flat chain obey max_depth as well: with depth_ at 5 and a limit of 100, the 96th join is
    // refused.
    if (depth_ + ++wraps > options_.max_depth) error_here("The SQL is nested too deeply");
    cursor_ += k;
    Join j;
    j.op = std::move(op_text);
    // This form has neither a right-hand table nor an ON or USING, so the join is stored and the
    // loop goes on before either is looked for.
    if (dialect_ == Dialect::ClickHouse && j.op.ends_with("ARRAY JOIN")) {
      // ClickHouse's [LEFT] ARRAY JOIN unfolds arrays, expressions each with its alias.
      do j.array_items.push_back(expr_with_alias());
      while (accept_op(","));
      t.joins.push_back(std::move(j));
      continue;
    }
    j.relation = table_factor();
    if (accept_kw("ON")) {
      j.constraint.kind = JoinConstraint::On;
      j.constraint.on = Box<Expr>(expr());
    } else if (kw("USING") && op("(", 1)) {
      ++cursor_;
      j.constraint.kind = JoinConstraint::Using;
      j.constraint.using_columns = paren_ident_list();
    } else if (dialect_ == Dialect::ClickHouse && kw("USING") && is_ident_token(peek(1))) {
      // ClickHouse's JOIN t USING k, l (without parentheses).
      ++cursor_;
      j.constraint.kind = JoinConstraint::Using;
      do j.constraint.using_columns.push_back(ident());
      while (accept_op(","));
    } else if (join_needs_constraint(j.op)) {
      error("Expected ON or USING");
    }
    t.joins.push_back(std::move(j));
  }
  return t;
}

// Dialects where a qualified join without ON or USING is an error.
bool Parser::join_needs_constraint(const std::string& op) const {
  // In the other dialects a join without a constraint is accepted and keeps the default one.
  bool strict = dialect_ == Dialect::PostgreSql || dialect_ == Dialect::Redshift ||
                dialect_ == Dialect::Oracle || dialect_ == Dialect::SqlServer ||
                dialect_ == Dialect::Trino || dialect_ == Dialect::Generic ||
                dialect_ == Dialect::DuckDb || dialect_ == Dialect::Snowflake ||
                dialect_ == Dialect::BigQuery;
  if (!strict) return false;
  // The words are searched for inside the whole operator text, so NATURAL LEFT JOIN and CROSS
  // APPLY are exempt, while JOIN and LEFT JOIN need a constraint.
  for (std::string_view w : {"CROSS", "NATURAL", "APPLY", "POSITIONAL", "STRAIGHT_JOIN",
                             "ARRAY", "PASTE"}) {
    if (op.find(w) != std::string::npos) return false;
  }
  return true;
}

// Tells a subquery in parentheses from a parenthesised join. It must be asked while the cursor is
// still on the outer "(", since its offsets count from there.
bool Parser::derived_ahead() const {
  std::size_t k = 0;
  while (peek(k).is_op("(")) ++k;
  if (k == 0 || !(peek(k).is_word("SELECT") || peek(k).is_word("WITH") ||
                  peek(k).is_word("VALUES") || peek(k).is_word("TABLE"))) {
    return false;
  }
  if (k == 1) return true;
  // ((SELECT ...) t) is a parenthesised join whose table is a derived table; ((SELECT ...))
  // and ((SELECT ...) UNION ...) are derived tables. What follows the inner parentheses tells.
  const std::size_t after = matching_close(1) + 1;
  // In ((SELECT 1) t) the inner "(" is at offset 1 and its ")" at 4, so offset 5 holds t and the
  // answer is a join. In ((SELECT 1)) offset 5 holds ")", which means a derived table.
  const Lexeme& n = peek(after);
  return n.is_op(")") || n.is_word("UNION") || n.is_word("EXCEPT") || n.is_word("INTERSECT") ||
         n.is_word("MINUS") || n.is_word("ORDER") || n.is_word("LIMIT") || n.is_word("OFFSET") ||
         n.is_word("FETCH");
}

// The offset (from the cursor) of the ")" that closes the "(" at offset k, or past the end.
std::size_t Parser::matching_close(std::size_t k) const {
  // The token at offset k must be "(": it raises depth to 1, and the ")" that brings it back to 0
  // is the match. With no match the result is the token count, which lies past the end from any
  // cursor position.
  int depth = 0;
  for (std::size_t i = k; cursor_ + i < tokens_.size(); ++i) {
    if (peek(i).is_op("(")) ++depth;
    if (peek(i).is_op(")") && --depth == 0) return i;
  }
  return tokens_.size();
}

std::optional<TableAlias> Parser::table_alias() {
  std::optional<TableAlias> a;
  const bool column_definitions = dialect_ == Dialect::PostgreSql;
  // The nameless form is tested first, because the general AS branch below requires a name. It
  // yields an alias that is present but has an empty name.
  if (column_definitions && kw("AS") && column_definitions_ahead(1)) {
    ++cursor_;
    a = TableAlias{};
    column_definition_list(*a);
    return a;
  }
  // AS OF begins a time travel clause, so its AS must not be taken as introducing an alias named
  // OF.
  if (kw("AS") && !(kw("OF", 1))) {
    ++cursor_;
    // As in the engines, a reserved word is no table alias even after AS (SELECT * FROM t
    // AS FROM). Oracle writes its aliases without AS, so there the alias must also read back
    // as one when AS is left out.
    const Lexeme& t = peek();
    if (is_reserved_expr_word(t) ||
        (dialect_ == Dialect::Oracle && !(can_be_alias(t) && !is_table_modifier()))) {
      error("Expected an alias");
    }
    // Without AS, a word that opens a following clause must not be taken as the alias: in FROM t
    // PIVOT (...) the table stays unaliased and PIVOT is left for table_factor.
    a = TableAlias{ident(), {}, {}};
  } else if (can_be_alias(peek()) && !(peek().kind == TokenKind::Word && is_table_modifier())) {
    a = TableAlias{ident(), {}, {}};
  }
  // The parenthesis counts as a column list if a name and then "," or ")" follow, as in x(a, b) or
  // x(a). Other parentheses stay unread unless they hold PostgreSQL column definitions.
  if (a && op("(") && is_ident_token(peek(1)) && (op(",", 2) || op(")", 2))) {
    a->columns = paren_ident_list();
  } else if (column_definitions && a && column_definitions_ahead(0)) {
    column_definition_list(*a);
  }
  return a;
}

// A function returning records names and types its columns: AS t(a int, b text), or AS (a int,
// b text) without a name (PostgreSQL).
void Parser::column_definition_list(TableAlias& a) {
  expect_op("(");
  do {
    // Names and types are pushed in pairs, so columns[i] belongs to column_types[i]. A plain list
    // of names leaves column_types empty.
    a.columns.push_back(ident());
    a.column_types.push_back(data_type());
  } while (accept_op(","));
  expect_op(")");
}

// "(" name type ... ahead, k tokens on: a column definition list, not a list of names.
bool Parser::column_definitions_ahead(std::size_t k) const {
  // In (a int) the token after the name is a word; in (a, b) it is a comma. That third token
  // separates the two kinds of list. k is 1 when AS is still unread and 0 after a name.
  return op("(", k) && is_ident_token(peek(k + 1)) && peek(k + 2).kind == TokenKind::Word;
}

bool Parser::is_table_modifier() const {
  std::string w = upper_word();
  if (w == "SAMPLE" || w == "TABLESAMPLE" || w == "PIVOT" || w == "UNPIVOT" ||
      w == "MATCH_RECOGNIZE" || w == "FINAL" || w == "WHERE")
    return true;
  // These words count as clause openers only with the right token after them, so FROM t at can
  // still use at as an alias, while FROM t AT (...) can't.
  if ((w == "AT" || w == "BEFORE" || w == "CHANGES") && op("(", 1)) return true;
  if ((w == "VERSION" || w == "TIMESTAMP") && kw("AS", 1)) return true;
  if (w == "INDEXED" && kw("BY", 1) && dialect_ == Dialect::Sqlite) return true;
  return false;
}

// Expects sample_ahead to have just returned true, since the else branch takes the current word as
// the keyword without checking it.
void Parser::table_sample(TableFactor& t) {
  TableSample s;
  if (accept_kws({"USING", "SAMPLE"})) {
    s.keyword = "USING SAMPLE";
  } else {
    s.keyword = upper(take().text);
  }
  std::string w = upper_word();
  // The listed methods are recognised after any of the keywords. Another word counts as a method
  // only after TABLESAMPLE and directly before "(", so TABLESAMPLE m (10) gives method m, while
  // TABLESAMPLE (10) gives none.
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
    // For SAMPLE 10% the number is read alone, so that % is left to become the unit and isn't
    // taken as the modulo operator.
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
    // ClickHouse can shift the sampled range, as in SAMPLE 1/10 OFFSET 1/2, where the second
    // fraction is stored in offset.
    if (dialect_ == Dialect::ClickHouse && accept_kw("OFFSET")) s.offset = Box<Expr>(expr());
  }
  if (kw("REPEATABLE") || kw("SEED")) {
    s.seed_keyword = upper(take().text);
    expect_op("(");
    s.seed = Box<Expr>(expr());
    expect_op(")");
  }
  t.sample = std::move(s);
}

bool Parser::sample_ahead() const {
  // TABLESAMPLE is recognised in every dialect, the shorter forms only where listed. USING must be
  // followed by SAMPLE, so that a join's USING isn't mistaken for one.
  return kw("TABLESAMPLE") ||
         (kw("SAMPLE") && (dialect_ == Dialect::Snowflake || dialect_ == Dialect::ClickHouse ||
                           dialect_ == Dialect::Oracle)) ||
         (kw("USING") && kw("SAMPLE", 1) && dialect_ == Dialect::DuckDb);
}

// Call this only after time_travel_ahead has returned true: the last branch takes whatever word is
// current as the kind.
void Parser::time_travel(TableFactor& t) {
  TimeTravel tt;
  if (kw("FOR") && kw("SYSTEM_TIME", 1) && kw("AS", 2) && kw("OF", 3)) {
    cursor_ += 4;
    tt.kind = "FOR SYSTEM_TIME AS OF";
    tt.expr = Box<Expr>(expr());
  } else if (kw("FOR") && (kw("TIMESTAMP", 1) || kw("VERSION", 1)) && kw("AS", 2) &&
             kw("OF", 3)) {
    ++cursor_;
    // FOR VERSION AS OF 3 is read by skipping FOR, taking VERSION, then skipping AS and OF, which
    // gives the kind "FOR VERSION AS OF" and the expression 3.
    tt.kind = "FOR " + upper(take().text) + " AS OF";
    cursor_ += 2;
    tt.expr = Box<Expr>(expr());
  } else if ((kw("TIMESTAMP") || kw("VERSION")) && kw("AS", 1) && kw("OF", 2)) {
    tt.kind = upper(take().text) + " AS OF";
    cursor_ += 2;
    tt.expr = Box<Expr>(expr());
  } else if (kw("AS") && kw("OF", 1) && (kw("TIMESTAMP", 2) || kw("SCN", 2))) {
    cursor_ += 2;
    tt.kind = "AS OF " + upper(take().text);
    tt.expr = Box<Expr>(expr());
  } else {
    // AT, BEFORE and CHANGES carry an argument list, not one expression. FOR SYSTEM_TIME without
    // AS OF also ends up here and fails at the "(" check.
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

bool Parser::time_travel_ahead() const {
  if (kw("FOR") && kw("SYSTEM_TIME", 1)) return true;
  if (kw("FOR") && (kw("TIMESTAMP", 1) || kw("VERSION", 1)) && kw("AS", 2)) return true;
  if ((kw("TIMESTAMP") || kw("VERSION")) && kw("AS", 1) && kw("OF", 2)) return true;
  // Three words are compared because AS alone may introduce an alias.
  if (kw("AS") && kw("OF", 1) && (kw("TIMESTAMP", 2) || kw("SCN", 2))) return true;
  if ((kw("AT") || kw("BEFORE") || kw("CHANGES")) && op("(", 1) &&
      (dialect_ == Dialect::Snowflake || dialect_ == Dialect::DuckDb))
    return true;
  return false;
}

// Reads one item of a FROM list with its suffixes. The guard counts each recursive entry, so
// nested parentheses and prefix aliases can't recurse without limit.
TableFactor Parser::table_factor() {
  DepthGuard depth_guard(*this);
  // DuckDB's prefix alias: FROM b: t.
  if (dialect_ == Dialect::DuckDb && is_ident_token(peek()) && op(":", 1)) {
    Ident alias = ident();
    ++cursor_;
    TableFactor t = table_factor();
    // The inner call also reads a trailing alias, so both b: t c and b: c: t arrive here with one
    // already set and are refused.
    if (t.alias) error("Expected one alias");
    t.alias = TableAlias{std::move(alias), {}, {}};
    return t;
  }
  TableFactor t;
  // LATERAL is reserved: it starts a lateral table here, or a LATERAL VIEW clause that
  // belongs after the tables, never a table name.
  if (kw("LATERAL")) {
    if (kw("VIEW", 1)) error("Expected a table");
    ++cursor_;
    t.lateral = true;
  }
  if (op("(")) {
    // This test comes before the cursor passes "(", and the two branches then hand the contents to
    // different parsers.
    if (derived_ahead()) {
      ++cursor_;
      t.kind = TableFactorKind::Derived;
      t.subquery = Box<Query>(query());
      expect_op(")");
    } else {
      if (t.lateral) error("Expected a subquery after LATERAL");
      ++cursor_;
      t.kind = TableFactorKind::NestedJoin;
      t.nested = Box<TableWithJoins>(table_with_joins());
      expect_op(")");
    }
  } else if (kw("UNNEST") && op("(", 1)) {
    cursor_ += 2;
    t.kind = TableFactorKind::Unnest;
    do t.unnest_args.push_back(expr());
    while (accept_op(","));
    expect_op(")");
    if (accept_kws({"WITH", "ORDINALITY"})) t.with_ordinality = true;
  } else if (kw("TABLE") && op("(", 1)) {
    cursor_ += 2;
    t.kind = TableFactorKind::TableFunction;
    t.expr = Box<Expr>(expr());
    expect_op(")");
  } else if (dialect_ == Dialect::PostgreSql && kw("ROWS") && kw("FROM", 1) && op("(", 2)) {
    cursor_ += 3;
    t.kind = TableFactorKind::RowsFrom;
    do {
      if (!is_ident_token(peek())) error("Expected a function call");
      ObjectName n = object_name();
      expect_op("(");
      // call expects its "(" to be consumed already. The parsed calls share unnest_args with
      // UNNEST, so kind is what tells the two apart.
      t.unnest_args.push_back(call(std::move(n)));
    } while (accept_op(","));
    expect_op(")");
    if (accept_kws({"WITH", "ORDINALITY"})) t.with_ordinality = true;
  } else {
    t.kind = TableFactorKind::Table;
    // ONLY is a modifier if another name follows; otherwise it is read as the table's own name.
    if ((dialect_ == Dialect::PostgreSql || dialect_ == Dialect::Redshift) && kw("ONLY") &&
        is_ident_token(peek(1))) {
      ++cursor_;
      t.only = true;
    }
    t.name = object_name();
    if (dialect_ == Dialect::PostgreSql && op("*")) {
      ++cursor_;
      t.star = true;
    } else if (op("(")) {
      ++cursor_;
      t.has_args = true;
      if (!op(")")) {
        // Arguments of a table function may contain lambdas. The former setting is put back
        // afterwards, so that a call nested in another context doesn't change what its
        // surroundings allow.
        bool saved = lambdas_allowed_;
        lambdas_allowed_ = true;
        do t.args.push_back(function_arg());
        while (accept_op(","));
        lambdas_allowed_ = saved;
      }
      expect_op(")");
    }
    if (kw("PARTITION") && op("(", 1) && dialect_ == Dialect::MySql) {
      ++cursor_;
      t.partitions = paren_ident_list();
    }
    if (time_travel_ahead()) time_travel(t);
    if (accept_kws({"WITH", "ORDINALITY"})) t.with_ordinality = true;
    if (dialect_ == Dialect::ClickHouse && accept_kw("FINAL")) t.final = true;
  }
  if (sample_ahead()) {
    table_sample(t);
    // The flag records on which side of the alias the sample stood: set for t TABLESAMPLE (10) x,
    // not for t x TABLESAMPLE (10). The second position is tried only if the first held no sample,
    // so a factor has at most one.
    t.sample_before_alias = true;
  }
  t.alias = table_alias();
  if (t.kind == TableFactorKind::Unnest && accept_kws({"WITH", "OFFSET"})) {
    t.with_offset = true;
    // The name for the offset column is optional, but once AS is written an identifier must
    // follow.
    if (accept_kw("AS") || can_be_alias(peek())) t.offset_alias = ident();
  }
  if (!t.sample && sample_ahead()) table_sample(t);
  // T-SQL takes a parenthesised list after a table's alias as table hints written without
  // WITH (t AS x (UPDLOCK)); a table takes no column aliases there.
  if (dialect_ == Dialect::SqlServer && t.kind == TableFactorKind::Table && !t.has_args &&
      t.alias && !t.alias->columns.empty()) {
    // table_alias has already read (UPDLOCK) as a column list. Its names are moved into identifier
    // expressions and the list is cleared, so they don't appear in both places. Functions with
    // arguments are excluded above and keep their column aliases.
    for (auto& c : t.alias->columns) {
      Expr h = make_expr(ExprKind::Identifier);
      h.idents.push_back(std::move(c));
      t.hints.push_back(std::move(h));
    }
    t.alias->columns.clear();
  }
  if (kw("WITH") && op("(", 1) && dialect_ == Dialect::SqlServer) {
    cursor_ += 2;
    do t.hints.push_back(expr());
    while (accept_op(","));
    expect_op(")");
  }
  // SQLite: INDEXED BY i, NOT INDEXED (kept with the index hints).
  if (dialect_ == Dialect::Sqlite && t.kind == TableFactorKind::Table) {
    if (kw("INDEXED") && kw("BY", 1) && is_ident_token(peek(2))) {
      RawTokens h{"INDEXED", "BY"};
      cursor_ += 2;
      h.push_back(print(ident()));
      t.index_hints.push_back(std::move(h));
    } else if (kw("NOT") && kw("INDEXED", 1)) {
      cursor_ += 2;
      t.index_hints.push_back(RawTokens{"NOT", "INDEXED"});
    }
  }
  // Several index hints may follow one another. Each is kept as plain tokens: USE INDEX (a, b)
  // becomes USE, INDEX, "(", a, ",", b, ")". Words between INDEX and "(" are kept too, and the
  // end-of-input check stops a hint without a parenthesis from looping forever.
  while (dialect_ == Dialect::MySql && (kw("USE") || kw("IGNORE") || kw("FORCE")) &&
         (kw("INDEX", 1) || kw("KEY", 1))) {
    RawTokens h;
    while (!op("(")) {
      if (at_end()) error("Expected \"(\"");
      h.emplace_back(take().text);
    }
    ++cursor_;
    h.emplace_back("(");
    RawTokens inner = raw_until_close();
    h.insert(h.end(), inner.begin(), inner.end());
    h.emplace_back(")");
    t.index_hints.push_back(std::move(h));
  }
  std::size_t wraps = 0;
  // Each operator takes the factor built so far as its source, so t PIVOT (...) p UNPIVOT (...) u
  // becomes an Unpivot named u over a Pivot named p over t. The nesting grows without recursion,
  // hence the separate depth check.
  while (kw("PIVOT") || kw("UNPIVOT") || kw("MATCH_RECOGNIZE")) {
    if (depth_ + ++wraps > options_.max_depth) error_here("The SQL is nested too deeply");
    TableFactor outer;
    outer.source = Box<TableFactor>(std::move(t));
    if (accept_kw("PIVOT")) {
      outer.kind = TableFactorKind::Pivot;
      pivot(outer);
    } else if (accept_kw("UNPIVOT")) {
      outer.kind = TableFactorKind::Unpivot;
      unpivot(outer);
    } else {
      ++cursor_;
      outer.kind = TableFactorKind::MatchRecognize;
      outer.match = Box<MatchRecognize>(match_recognize());
    }
    outer.alias = table_alias();
    t = std::move(outer);
  }
  return t;
}

// Shared by ARRAY JOIN, PIVOT and UNPIVOT lists. SUM(x) AS s and SUM(x) s give the same result,
// and the alias stays unset when neither form is there.
ExprWithAlias Parser::expr_with_alias() {
  ExprWithAlias e;
  e.expr = expr();
  if (accept_kw("AS")) {
    e.alias = ident();
  } else if (can_be_alias(peek())) {
    e.alias = ident();
  }
  return e;
}

void Parser::pivot(TableFactor& t) {
  expect_op("(");
  do t.pivot_aggregates.push_back(expr_with_alias());
  while (accept_op(","));
  expect_kw("FOR");
  if (op("(")) {
    ++cursor_;
    // The operand is read at a limited precedence so that it stops before IN. A full expr() would
    // take q IN (...) as a membership test and leave no IN for expect_kw below.
    do t.pivot_for.push_back(expr_prec(kPrecLike));
    while (accept_op(","));
    expect_op(")");
  } else {
    t.pivot_for.push_back(expr_prec(kPrecLike));
  }
  expect_kw("IN");
  expect_op("(");
  // The IN list has three exclusive forms: ANY, which must be followed directly by ")", a
  // subquery, or listed values with optional aliases.
  if (kw("ANY")) {
    ++cursor_;
    t.pivot_any = true;
  } else if (kw("SELECT") || kw("WITH")) {
    t.pivot_subquery = Box<Query>(query());
  } else {
    do t.pivot_values.push_back(expr_with_alias());
    while (accept_op(","));
  }
  // The first ")" closes the IN list, the second the whole PIVOT.
  expect_op(")");
  expect_op(")");
}

void Parser::unpivot(TableFactor& t) {
  // The NULLS option stands before the parenthesis. Without it unpivot_nulls keeps its default, so
  // an unstated choice stays distinct from a written EXCLUDE NULLS.
  if (accept_kws({"INCLUDE", "NULLS"})) {
    t.unpivot_nulls = "INCLUDE NULLS";
  } else if (accept_kws({"EXCLUDE", "NULLS"})) {
    t.unpivot_nulls = "EXCLUDE NULLS";
  }
  expect_op("(");
  // UNPIVOT (v FOR m IN (jan, feb)) gives the value column v, the name column m and the source
  // columns jan and feb. Several value columns need their own parentheses.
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

// The clauses are accepted in this order only, and all but PATTERN may be left out.
MatchRecognize Parser::match_recognize() {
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
    // The option's words are kept as written up to AFTER or PATTERN. A parenthesis before that
    // means PATTERN is missing, and the end-of-input test keeps the loop finite.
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
  // A row pattern is a kind of regular expression, which expr() can't read, so its tokens are kept
  // raw. raw_until_close also consumes the closing ")", so the next token is DEFINE or the final
  // ")".
  m.pattern = raw_until_close();
  if (accept_kw("DEFINE")) {
    do {
      MeasureDef md;
      // DEFINE writes the name first (A AS price > 10), MEASURES the expression first, yet both
      // fill a MeasureDef.
      md.alias = ident();
      expect_kw("AS");
      md.expr = expr();
      m.define.push_back(std::move(md));
    } while (accept_op(","));
  }
  expect_op(")");
  return m;
}

}  // namespace tessary::sql::detail
