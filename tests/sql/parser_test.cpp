// Node kinds of the statements a read-only check walks, errors with positions, nesting limits,
// printing and changing trees in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sql/sql.hpp"

using namespace tessary::sql;

namespace {

// A failed parse is recorded without ending the test, and the caller gets an empty vector. Callers
// therefore index the result with at(0), or check its size, unless a parse is certain: s[0] on an
// empty vector is out of bounds. The error message is read only when the parse failed.
std::vector<Statement> parse_ok(Dialect d, const std::string& sql) {
  auto r = parse_statements(sql, d);
  EXPECT_TRUE(r) << dialect_name(d) << ": " << sql << "\n" << (r ? "" : r.error().message);
  return r ? std::move(*r) : std::vector<Statement>{};
}

// The result refers into the caller's vector, so that vector must be a named variable that
// outlives the reference. With the wrong shape the failure is recorded and a shared static Query
// comes back, so the caller's next member reads still have an object to work on.
Query& only_query(std::vector<Statement>& s) {
  static Query empty;
  if (s.size() != 1 || !s[0].is_query()) {
    ADD_FAILURE() << "expected one query";
    return empty;
  }
  return *s[0].query();
}

// Works like only_query, one level further down: the reference points into q's tree and lasts no
// longer than it does. The kind is checked first because body.select is meant to be read for a
// Select body, while a TABLE or INSERT body has a kind of its own.
Select& first_select(Query& q) {
  static Select empty;
  if (q.body.kind != SetExprKind::Select) {
    ADD_FAILURE() << "expected a SELECT body";
    return empty;
  }
  return *q.body.select;
}

// Collects nodes of a tree.
struct Collect : Visitor {
  // These pointers own nothing. They point at nodes of the walked tree and go stale once that tree
  // is destroyed or its lists are rearranged, so the statements must be kept alive for as long as
  // the collection is used.
  std::vector<Statement*> statements;
  std::vector<Query*> queries;
  std::vector<Select*> selects;
  std::vector<TableFactor*> tables;
  std::vector<Function*> functions;
  // Answering true keeps the walk going into what lies below this node. The other callbacks here
  // do the same, so a collection covers the whole tree.
  bool statement(Statement& s) override {
    statements.push_back(&s);
    return true;
  }
  bool query(Query& q) override {
    queries.push_back(&q);
    return true;
  }
  bool select(Select& s) override {
    selects.push_back(&s);
    return true;
  }
  bool table_factor(TableFactor& t) override {
    tables.push_back(&t);
    return true;
  }
  bool expr(Expr& e) override {
    // The walk offers expressions of every kind here, and func is read for calls alone. Casts,
    // CASE and the other forms with kinds of their own are therefore absent from the list.
    if (e.kind == ExprKind::Function) functions.push_back(e.func.get());
    return true;
  }
};

// The root statement is reported too, so statements[0] is s itself and nested statements start at
// index 1.
Collect collect(Statement& s) {
  Collect c;
  walk(s, c);
  return c;
}

}  // namespace

// Empty stretches around semicolons yield no statement and no error: "SELECT 1;;" and ";SELECT 1"
// both count one, and a text holding just a comment parses to an empty list. A caller that needs
// exactly one statement has to check the size itself.
TEST(SqlParser, StatementCounts) {
  struct Case {
    std::string sql;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{{"SELECT 1; SELECT 2", 2},
                                         {"", 0},
                                         {"  -- only a comment\n", 0},
                                         {"SELECT 1;", 1},
                                         {"SELECT 1;;", 1},
                                         {";SELECT 1", 1}}) {
    auto r = parse_statements(c.sql, Dialect::PostgreSql);
    ASSERT_TRUE(r) << c.sql;
    EXPECT_EQ(r->size(), c.count) << c.sql;
  }
}

// TRUNCATE and DELETE have statement kinds of their own, while the other words here land in the
// catch-all kind Other, which keeps the leading word in its keyword field. None of them may answer
// true to is_query(), EXPLAIN SELECT included.
TEST(SqlParser, OtherStatementsAreRecognisedButNotQueries) {
  struct Case {
    Dialect d;
    std::string sql;
    std::string keyword;
  };
  for (const Case& c : std::vector<Case>{{Dialect::PostgreSql, "EXPLAIN SELECT 1", "EXPLAIN"},
                                         {Dialect::MySql, "SHOW TABLES", "SHOW"},
                                         {Dialect::PostgreSql, "SET x = 1", "SET"},
                                         {Dialect::PostgreSql, "BEGIN", "BEGIN"},
                                         {Dialect::Sqlite, "PRAGMA table_info(t)", "PRAGMA"},
                                         {Dialect::Oracle, "TRUNCATE TABLE t", "TRUNCATE"},
                                         {Dialect::MySql, "delete from t", "DELETE"}}) {
    auto s = parse_ok(c.d, c.sql);
    ASSERT_EQ(s.size(), 1u) << c.sql;
    ASSERT_FALSE(s[0].is_query()) << c.sql;
    // For these two words the keyword column merely selects the branch, since the kind already
    // tells them apart. The lower-case "delete from t" also shows that keywords are matched
    // without regard to case.
    if (c.keyword == "TRUNCATE") {
      EXPECT_EQ(s[0].kind(), StatementKind::Truncate);
    } else if (c.keyword == "DELETE") {
      EXPECT_EQ(s[0].kind(), StatementKind::Delete);
    } else {
      ASSERT_EQ(s[0].kind(), StatementKind::Other) << c.sql;
      EXPECT_EQ(s[0].other()->keyword, c.keyword);
    }
  }
  // A statement that is neither a query nor starts with a statement keyword does not parse.
  EXPECT_FALSE(parse_statements("FOO BAR", Dialect::PostgreSql));
  // The INSERT is complete before the extra parenthesis, yet the whole text is refused: leftover
  // input is an error and no partial list is returned.
  EXPECT_FALSE(parse_statements("INSERT INTO t VALUES (1))", Dialect::PostgreSql));
}

TEST(SqlParser, StatementsNestedInQueries) {
  // A data-changing CTE body is a statement node inside the query.
  auto s = parse_ok(Dialect::PostgreSql, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d");
  // The walk yields the outer statement first and then the DELETE. The plain SELECT around it adds
  // no further entry, as it is the query of statement 0.
  auto c = collect(s[0]);
  ASSERT_EQ(c.statements.size(), 2u);
  EXPECT_FALSE(c.statements[1]->is_query());
  EXPECT_EQ(c.statements[1]->kind(), StatementKind::Delete);

  // WITH ... INSERT is one query whose body is an INSERT statement.
  for (Dialect d : {Dialect::Trino, Dialect::Databricks, Dialect::PostgreSql}) {
    auto s2 = parse_ok(d, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x");
    // The top statement answers true to is_query() although it writes to t. A check for read-only
    // text has to look at body.kind, or walk the tree, to find the INSERT underneath.
    Query& q = only_query(s2);
    ASSERT_EQ(q.body.kind, SetExprKind::Statement);
    EXPECT_EQ(q.body.statement->kind(), StatementKind::Insert);
  }
  // The short form TABLE t is also a query, but its body is no Select, so code that reaches
  // straight for body.select must test the kind first.
  auto t = parse_ok(Dialect::Trino, "TABLE t");
  EXPECT_EQ(only_query(t).body.kind, SetExprKind::Table);
}

// Clauses that follow the SELECT body are kept on the Query, not on the Select. Each row pairs a
// text with a predicate over the parsed query, so a new clause can be covered by adding a row.
TEST(SqlParser, LockingSettingsFormatAndPipes) {
  struct Case {
    Dialect d;
    std::string sql;
    std::function<bool(const Query&)> check;
  };
  // Shared by rows that just need some lock present. FOR UPDATE and LOCK IN SHARE MODE end up in
  // the same list, so one emptiness test covers both spellings.
  auto locks = [](const Query& q) { return !q.locks.empty(); };
  // Some rows pin down how a clause is split up. "FOR UPDATE WAIT 5" stores the word WAIT in wait
  // and the 5 in wait_time, and FOR XML goes to for_clause while locks stays empty, although it
  // begins with FOR as a lock does. Using at(0) before [0] makes a missing lock throw instead of
  // reading past the end.
  std::vector<Case> cases = {
      {Dialect::PostgreSql, "SELECT * FROM t FOR UPDATE", locks},
      {Dialect::PostgreSql, "SELECT * FROM t FOR NO KEY UPDATE OF t SKIP LOCKED",
       [](const Query& q) { return q.locks.at(0).strength == "NO KEY UPDATE" &&
                                   q.locks[0].wait == "SKIP LOCKED" && q.locks[0].of.size() == 1; }},
      {Dialect::MySql, "SELECT * FROM t LOCK IN SHARE MODE", locks},
      {Dialect::Oracle, "SELECT * FROM t FOR UPDATE WAIT 5",
       [](const Query& q) { return q.locks.at(0).wait == "WAIT" && q.locks[0].wait_time; }},
      {Dialect::ClickHouse, "SELECT * FROM t SETTINGS max_threads = 1",
       [](const Query& q) { return q.settings.size() == 1; }},
      {Dialect::ClickHouse, "SELECT * FROM t FORMAT JSON",
       [](const Query& q) { return q.format.has_value(); }},
      {Dialect::BigQuery, "SELECT * FROM t |> WHERE a > 1",
       [](const Query& q) { return q.pipes.size() == 1; }},
      {Dialect::SqlServer, "SELECT a FROM t FOR XML PATH('r')",
       [](const Query& q) { return q.for_clause && q.locks.empty(); }},
  };
  for (auto& c : cases) {
    auto s = parse_ok(c.d, c.sql);
    EXPECT_TRUE(c.check(only_query(s))) << c.sql;
  }
}

// INTO can be stored in two places: on the Select when it follows the projection, or on the Query
// when it comes at the end, before or after a locking clause. Code that looks for writes through
// INTO must examine both.
TEST(SqlParser, IntoInEveryPosition) {
  struct Case {
    Dialect d;
    std::string sql;
  };
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "SELECT a INTO b FROM t"},
           {Dialect::PostgreSql, "SELECT a INTO TEMP TABLE b FROM t"},
           {Dialect::SqlServer, "SELECT a INTO #tmp FROM t"},
           {Dialect::MySql, "SELECT a INTO @x FROM t"},
           {Dialect::MySql, "SELECT a FROM t INTO @x"},
           {Dialect::MySql, "SELECT a FROM t LIMIT 1 INTO @x FOR UPDATE"},
           {Dialect::MySql, "SELECT a FROM t FOR UPDATE INTO @x"},
           {Dialect::MySql, "SELECT a FROM t INTO OUTFILE '/tmp/x'"},
       }) {
    auto s = parse_ok(c.d, c.sql);
    Query& q = only_query(s);
    // The kind test has to come before body.select->into, so that the pointer is followed just for
    // a Select body. The row passes whichever of the two places holds the clause.
    bool into = q.into || (q.body.kind == SetExprKind::Select && q.body.select->into);
    EXPECT_TRUE(into) << c.sql;
  }
}

TEST(SqlParser, FunctionCallsAndTheirModifiers) {
  // Parses one expression and hands back a copy of its call node. The copy is needed because e,
  // which owns the node, ends with the lambda. When the text is not a call, the failure is
  // recorded and an empty Function is returned, so the checks below still have something to read.
  auto func = [](Dialect d, const std::string& sql) {
    auto e = parse_expression(sql, d);
    EXPECT_TRUE(e) << sql << (e ? "" : "\n" + e.error().message);
    if (!e || e->kind != ExprKind::Function) {
      ADD_FAILURE() << sql << " is not a call";
      return Function{};
    }
    return *e->func;
  };
  Function f = func(Dialect::PostgreSql, "md5(x)");
  EXPECT_EQ(print(f.name), "md5");
  // plain_args() holds for a simple argument list and turns false for the count call further down,
  // which carries both DISTINCT and FILTER.
  EXPECT_TRUE(f.plain_args());
  f = func(Dialect::PostgreSql, "pg_catalog.lower(x)");
  EXPECT_EQ(f.name.parts.size(), 2u);
  f = func(Dialect::PostgreSql, "count(DISTINCT a) FILTER (WHERE a > 0)");
  EXPECT_EQ(f.quantifier, "DISTINCT");
  EXPECT_TRUE(f.filter);
  EXPECT_FALSE(f.plain_args());
  f = func(Dialect::PostgreSql, "percentile_cont(0.5) WITHIN GROUP (ORDER BY x)");
  EXPECT_TRUE(f.has_within_group);
  // An ORDER BY inside the parentheses becomes an entry in clauses, whereas the one in WITHIN
  // GROUP above is flagged by has_within_group. The two are not interchangeable when a call is
  // inspected.
  f = func(Dialect::PostgreSql, "string_agg(a, ',' ORDER BY a)");
  ASSERT_EQ(f.clauses.size(), 1u);
  EXPECT_EQ(f.clauses[0].kind, "ORDER BY");
  f = func(Dialect::Snowflake, "lag(x) IGNORE NULLS OVER (ORDER BY y)");
  EXPECT_EQ(f.null_treatment, "IGNORE NULLS");
  ASSERT_TRUE(f.over);
  EXPECT_EQ(f.over->spec.order_by.size(), 1u);
  f = func(Dialect::PostgreSql, "rank() OVER w");
  // OVER w fills named, while the parenthesised window before it fills spec. The test of f.over
  // comes first because named is reached through it.
  ASSERT_TRUE(f.over && f.over->named);
  f = func(Dialect::PostgreSql, "make_date(y => 2020, m := 1)");
  // Named arguments keep their name beside the value, and name_op keeps the operator as written,
  // so => and := can be told apart when printing.
  ASSERT_EQ(f.args.size(), 2u);
  EXPECT_EQ(f.args[0].name->value, "y");
  EXPECT_EQ(f.args[1].name_op, ":=");
  f = func(Dialect::SqlServer, "{fn ucase(a)}");
  EXPECT_TRUE(f.odbc);
  // ClickHouse allows two lists in a row. The first, (0.5), holds parameters, which is what
  // has_parameters reports, and (x) holds the arguments.
  f = func(Dialect::ClickHouse, "quantile(0.5)(x)");
  EXPECT_TRUE(f.has_parameters);
  // A bare word such as current_date is a call as well. ArgsForm::None marks that it had no
  // parentheses, which differs from having an empty pair of them.
  f = func(Dialect::PostgreSql, "current_date");
  EXPECT_EQ(f.form, ArgsForm::None);
  f = func(Dialect::PostgreSql, "\"Quoted\"(x)");
  EXPECT_EQ(print(f.name), "\"Quoted\"");
  // The star is a real argument of kind Wildcard, so the argument list of count(*) is not empty.
  f = func(Dialect::PostgreSql, "count(*)");
  EXPECT_EQ(f.args.at(0).value.kind, ExprKind::Wildcard);

  // Calls anywhere in a statement are reached by a walk, subqueries included.
  auto s = parse_ok(Dialect::PostgreSql,
                    "SELECT a FROM t WHERE b IN (SELECT max(c) FROM u) ORDER BY lower(a)");
  auto c = collect(s[0]);
  // Calls are collected in the order of the text here: max from the subquery in WHERE, then lower
  // from ORDER BY.
  ASSERT_EQ(c.functions.size(), 2u);
  EXPECT_EQ(print(c.functions[0]->name), "max");
  EXPECT_EQ(print(c.functions[1]->name), "lower");
}

// A check that lists permitted functions sees nodes of kind Function, so this table fixes which
// call-like spellings get a different kind. In PostgreSQL float8 with one argument is a Cast, also
// with the pg_catalog prefix, but two arguments, DISTINCT, another schema or a quoted name leave
// it a Function, and so does date(a).
TEST(SqlParser, ExpressionFormsThatAreNotCalls) {
  struct Case {
    Dialect d;
    std::string sql;
    ExprKind kind;
  };
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "CAST(a AS int)", ExprKind::Cast},
           {Dialect::PostgreSql, "a::text", ExprKind::Cast},
           {Dialect::BigQuery, "SAFE_CAST(a AS INT64)", ExprKind::Cast},
           {Dialect::SqlServer, "CONVERT(varchar(10), d, 120)", ExprKind::Convert},
           {Dialect::PostgreSql, "EXTRACT(year FROM d)", ExprKind::Extract},
           {Dialect::PostgreSql, "SUBSTRING(s FROM 1 FOR 2)", ExprKind::Substring},
           {Dialect::PostgreSql, "TRIM(BOTH 'x' FROM s)", ExprKind::Trim},
           {Dialect::PostgreSql, "POSITION('a' IN s)", ExprKind::Position},
           {Dialect::PostgreSql, "OVERLAY(s PLACING 'x' FROM 1)", ExprKind::Overlay},
           {Dialect::MySql, "INTERVAL 1 DAY", ExprKind::Interval},
           {Dialect::PostgreSql, "ts AT TIME ZONE 'UTC'", ExprKind::AtTimeZone},
           {Dialect::PostgreSql, "a COLLATE \"C\"", ExprKind::Collate},
           {Dialect::PostgreSql, "CASE WHEN a THEN 1 END", ExprKind::Case},
           {Dialect::PostgreSql, "EXISTS (SELECT 1)", ExprKind::Exists},
           {Dialect::PostgreSql, "a IN (1, 2)", ExprKind::InList},
           {Dialect::PostgreSql, "a = ANY (ARRAY[1])", ExprKind::AnyAll},
           {Dialect::PostgreSql, "a BETWEEN 1 AND 2", ExprKind::Between},
           {Dialect::PostgreSql, "a ILIKE 'x'", ExprKind::Like},
           {Dialect::MySql, "a REGEXP 'x'", ExprKind::Like},
           {Dialect::PostgreSql, "a IS NOT NULL", ExprKind::IsCheck},
           {Dialect::PostgreSql, "DATE '2020-01-01'", ExprKind::TypedString},
           {Dialect::PostgreSql, "ARRAY[1, 2]", ExprKind::Array},
           {Dialect::BigQuery, "STRUCT(1 AS a)", ExprKind::Struct},
           {Dialect::DuckDb, "MAP {'k': 1}", ExprKind::Map},
           {Dialect::PostgreSql, "a[1]", ExprKind::Subscript},
           {Dialect::PostgreSql, "j->>'a'", ExprKind::BinaryOp},
           {Dialect::Snowflake, "v:a.b", ExprKind::JsonPath},
           {Dialect::PostgreSql, "(a, b)", ExprKind::Tuple},
           {Dialect::PostgreSql, "(SELECT 1)", ExprKind::Subquery},
           {Dialect::PostgreSql, "GROUPING(a, b)", ExprKind::Grouping},
           {Dialect::DuckDb, "grouping(a)", ExprKind::Grouping},
           {Dialect::MySql, "grouping(a)", ExprKind::Function},  // MariaDB has no such word
           {Dialect::PostgreSql, "float8(count(*))", ExprKind::Cast},
           {Dialect::PostgreSql, "pg_catalog.int4(a)", ExprKind::Cast},
           {Dialect::PostgreSql, "float8(a, b)", ExprKind::Function},
           {Dialect::PostgreSql, "float8(DISTINCT a)", ExprKind::Function},
           {Dialect::PostgreSql, "s.float8(a)", ExprKind::Function},
           {Dialect::PostgreSql, "\"float8\"(a)", ExprKind::Function},
           {Dialect::PostgreSql, "date(a)", ExprKind::Function},
       }) {
    auto e = parse_expression(c.sql, c.d);
    ASSERT_TRUE(e) << c.sql << "\n" << e.error().message;
    EXPECT_EQ(e->kind, c.kind) << c.sql;
  }
  // Type modifiers hold constants, never calls (except nested type constructors).
  EXPECT_FALSE(parse_expression("CAST(x AS numeric(f(1), 2))", Dialect::PostgreSql));
  EXPECT_TRUE(parse_expression("CAST(x AS Nullable(String))", Dialect::ClickHouse));
  // Lambdas only appear as call arguments.
  auto l = parse_expression("list_transform(l, x -> x + 1)", Dialect::DuckDb);
  ASSERT_TRUE(l);
  // The lambda is the second argument, so at(1) is where it must sit; x -> x + 1 has not been read
  // as a JSON arrow operator.
  EXPECT_EQ(l->func->args.at(1).value.kind, ExprKind::Lambda);
}

TEST(SqlParser, TableFactors) {
  struct Case {
    Dialect d;
    std::string sql;
    std::function<bool(const TableFactor&)> check;
  };
  std::vector<Case> cases = {
      {Dialect::PostgreSql, "SELECT * FROM generate_series(1, 3)",
       [](const TableFactor& t) { return t.kind == TableFactorKind::Table && t.has_args; }},
      {Dialect::PostgreSql, "SELECT * FROM unnest(ARRAY[1])",
       [](const TableFactor& t) { return t.kind == TableFactorKind::Unnest; }},
      {Dialect::PostgreSql, "SELECT * FROM json_each('{}')",
       [](const TableFactor& t) { return t.has_args && print(t.name) == "json_each"; }},
      {Dialect::Trino, "SELECT * FROM t, LATERAL (SELECT 1) x",
       [](const TableFactor& t) { return t.kind == TableFactorKind::Derived && t.lateral; }},
      {Dialect::Trino, "SELECT * FROM t TABLESAMPLE BERNOULLI (10)",
       [](const TableFactor& t) { return t.sample.has_value(); }},
      {Dialect::Trino, "SELECT * FROM (SELECT 1) x",
       [](const TableFactor& t) { return t.kind == TableFactorKind::Derived && !t.lateral; }},
      {Dialect::Redshift, "SELECT * FROM db.s.t",
       [](const TableFactor& t) { return t.name.parts.size() == 3; }},
      {Dialect::Snowflake, "SELECT * FROM TABLE(FLATTEN(input => v))",
       [](const TableFactor& t) {
         // The kind is tested before expr is followed, because the predicate may be run on factors
         // of other kinds, for which expr need not be set.
         return t.kind == TableFactorKind::TableFunction && t.expr->kind == ExprKind::Function;
       }},
      {Dialect::SqlServer, "SELECT * FROM t WITH (NOLOCK)",
       [](const TableFactor& t) { return t.hints.size() == 1; }},
      {Dialect::MySql, "SELECT * FROM t USE INDEX (i)",
       [](const TableFactor& t) { return t.index_hints.size() == 1; }},
      {Dialect::MySql, "SELECT * FROM t PARTITION (p0)",
       [](const TableFactor& t) { return t.partitions.size() == 1; }},
      {Dialect::PostgreSql, "SELECT * FROM f(1) WITH ORDINALITY",
       [](const TableFactor& t) { return t.with_ordinality; }},
      {Dialect::BigQuery, "SELECT * FROM t FOR SYSTEM_TIME AS OF CURRENT_TIMESTAMP()",
       [](const TableFactor& t) { return t.time_travel->kind == "FOR SYSTEM_TIME AS OF"; }},
      {Dialect::Snowflake, "SELECT * FROM t AT (TIMESTAMP => '2020-01-01')",
       [](const TableFactor& t) { return t.time_travel->kind == "AT"; }},
      {Dialect::Snowflake, "SELECT * FROM t BEFORE (STATEMENT => 'x')",
       [](const TableFactor& t) { return t.time_travel->kind == "BEFORE"; }},
      {Dialect::Snowflake, "SELECT * FROM t CHANGES (INFORMATION => DEFAULT)",
       [](const TableFactor& t) { return t.time_travel->kind == "CHANGES"; }},
      {Dialect::Databricks, "SELECT * FROM t VERSION AS OF 3",
       [](const TableFactor& t) { return t.time_travel->kind == "VERSION AS OF"; }},
      {Dialect::Databricks, "SELECT * FROM t TIMESTAMP AS OF '2020-01-01'",
       [](const TableFactor& t) { return t.time_travel->kind == "TIMESTAMP AS OF"; }},
      {Dialect::Trino, "SELECT * FROM t FOR VERSION AS OF 3",
       [](const TableFactor& t) { return t.time_travel->kind == "FOR VERSION AS OF"; }},
      {Dialect::Oracle, "SELECT * FROM t AS OF SCN 5",
       [](const TableFactor& t) { return t.time_travel->kind == "AS OF SCN"; }},
      {Dialect::Snowflake, "SELECT * FROM t PIVOT (sum(v) FOR k IN ('a', 'b'))",
       [](const TableFactor& t) { return t.kind == TableFactorKind::Pivot && t.source; }},
      {Dialect::Snowflake, "SELECT * FROM t UNPIVOT (v FOR k IN (a, b))",
       [](const TableFactor& t) { return t.kind == TableFactorKind::Unpivot; }},
      {Dialect::Trino,
       "SELECT * FROM t MATCH_RECOGNIZE (ORDER BY x PATTERN (A) DEFINE A AS A.x > 0)",
       [](const TableFactor& t) { return t.kind == TableFactorKind::MatchRecognize; }},
      {Dialect::PostgreSql, "SELECT * FROM (a JOIN b ON true)",
       [](const TableFactor& t) { return t.kind == TableFactorKind::NestedJoin; }},
      {Dialect::Databricks, "SELECT * FROM IDENTIFIER('t')",
       [](const TableFactor& t) { return !t.name.parts.at(0).is_plain(); }},
  };
  for (auto& c : cases) {
    auto s = parse_ok(c.d, c.sql);
    // parse_ok has already recorded the failure. Skipping the row avoids reading s[0] of an empty
    // vector and lets the remaining rows run.
    if (s.empty()) continue;
    auto col = collect(s[0]);
    // One match is enough because a text can hold several table factors: "t, LATERAL (SELECT 1) x"
    // has the plain t beside the derived one, and a PIVOT has its source below it. The predicate
    // runs on factors until one matches, so a row with several tables needs a predicate that copes
    // with the others too.
    EXPECT_TRUE(std::any_of(col.tables.begin(), col.tables.end(),
                            [&](TableFactor* t) { return c.check(*t); }))
        << c.sql;
  }
}

TEST(SqlParser, SelectClauses) {
  auto s = parse_ok(Dialect::Databricks,
                    "SELECT /*+ BROADCAST(u) */ a FROM t LATERAL VIEW explode(x) e AS c");
  // The hint comment is kept as data on the Select, unlike ordinary comments, which are dropped.
  Select& sel = first_select(only_query(s));
  EXPECT_EQ(sel.hints.size(), 1u);
  EXPECT_EQ(sel.lateral_views.size(), 1u);
  auto j = parse_ok(Dialect::PostgreSql,
                    "SELECT * FROM a LEFT OUTER JOIN b ON a.x = b.x LEFT JOIN c USING (y)");
  Select& js = first_select(only_query(j));
  ASSERT_EQ(js.from.at(0).joins.size(), 2u);
  // The join operator keeps the words that were written: LEFT OUTER JOIN is not shortened to LEFT
  // JOIN, so code comparing op must expect both spellings.
  EXPECT_EQ(js.from[0].joins[0].op, "LEFT OUTER JOIN");
  EXPECT_EQ(js.from[0].joins[1].op, "LEFT JOIN");
  EXPECT_EQ(js.from[0].joins[1].constraint.kind, JoinConstraint::Using);
}

// Lines and columns count from 1, and a column counts characters, not bytes. In "SELECT 'é' x y"
// the é takes two bytes but one column, so y is at 14 and not 15. Input that ends too early is
// reported just past the end: "SELECT (1" has nine characters, hence column 10.
TEST(SqlParser, ErrorsCarryPositions) {
  struct Case {
    Dialect d;
    std::string sql;
    std::uint32_t line, column;
  };
  // For a repeated clause the position is that of the word or sign that brings the repetition. In
  // "SELECT 1 OFFSET 3 LIMIT 1, 2" it is the comma at column 26, since LIMIT alone is fine after
  // OFFSET and just the two-number form would set the offset again.
  for (const Case& c : std::vector<Case>{
           {Dialect::PostgreSql, "SELECT )", 1, 8},
           {Dialect::PostgreSql, "SELECT 1 +\n  FROM t", 2, 3},
           {Dialect::PostgreSql, "SELECT (1", 1, 10},
           {Dialect::PostgreSql, "SELECT 'é' x y", 1, 14},
           {Dialect::MySql, "SELECT /*! 1 */ 2", 1, 8},
           {Dialect::MySql, "SELECT /*M!100000 1 */ 2", 1, 8},
           // A text that does not tokenize reports that, even after an executable comment.
           {Dialect::MySql, "SELECT /*! 1 */ 'open", 1, 17},
           // The end of the text is past trailing white space and comments.
           {Dialect::PostgreSql, "SELECT 1 +  \n -- c\n  ", 3, 3},
           {Dialect::PostgreSql, "SELECT 1 + /* c */", 1, 19},
           // A clause given twice is refused, never replaced by the second one.
           {Dialect::PostgreSql, "SELECT * FROM t LIMIT ALL LIMIT 5 OFFSET 5", 1, 27},
           {Dialect::PostgreSql, "SELECT 1 OFFSET 1 OFFSET 2", 1, 19},
           {Dialect::PostgreSql, "SELECT 1 LIMIT 1 FETCH FIRST 1 ROW ONLY", 1, 18},
           {Dialect::MySql, "SELECT 1 OFFSET 3 LIMIT 1, 2", 1, 26},
           {Dialect::MySql, "SELECT a INTO @x FROM t INTO @y", 1, 25},
           {Dialect::SqlServer, "SELECT TOP 1 DISTINCT TOP 2 a FROM t", 1, 23},
           // Reserved words are no table names or aliases.
           {Dialect::Databricks, "SELECT a FROM LATERAL VIEW", 1, 15},
           {Dialect::Oracle, "SELECT * FROM t AS FROM", 1, 20},
           {Dialect::Oracle, "SELECT * FROM t AS window", 1, 20},
           {Dialect::Redshift, "SELECT a FROM t UNIQUE MINUS SELECT a FROM u", 1, 17},
           // Forms that would print as something else.
           {Dialect::BigQuery, "SELECT INTERVAL 1 .AY", 1, 19},
           {Dialect::BigQuery, "SELECT CAST(a AS ARRAY<#x\n>)", 2, 1},
           {Dialect::Snowflake, "SELECT v:a. 1", 1, 11},
           {Dialect::ClickHouse, "SELECT max(SELECT 1)(a)", 1, 21},
           {Dialect::MySql, "DELETE LATERAL QUICK FROM t", 1, 22},
           {Dialect::Oracle, "SELECT * FROM t AS OF SCN 1 - INTERVAL '1' AS hour", 1, 44},
           {Dialect::DuckDb, "CREATE TABLE c (a INT, FOREIGN KEY () REFERENCES p (id))", 1, 37},
       }) {
    auto r = parse_statements(c.sql, c.d);
    // The row must stop here if the text was accepted, because there is then no error object to
    // read a position from.
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().position.line, c.line) << c.sql << ": " << r.error().message;
    EXPECT_EQ(r.error().position.column, c.column) << c.sql << ": " << r.error().message;
    // The position is also expected in the wording of the message, for callers that show nothing
    // but the text.
    EXPECT_NE(r.error().message.find("line"), std::string::npos);
  }
}

// Recursion is bounded by a depth limit, so hostile nesting comes back as an ordinary error
// instead of exhausting the stack. The first two checks set the limit to 64, under which 20
// parentheses pass and 64 do not; the later ones rely on the default limit.
TEST(SqlParser, DeepInputFailsInsteadOfCrashing) {
  ParseOptions limit64{64};
  auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_TRUE(parse_expression(nested(20), Dialect::Sqlite, limit64));
  EXPECT_FALSE(parse_expression(nested(64), Dialect::Sqlite, limit64));
  for (Dialect d : kAllDialects) {
    EXPECT_FALSE(parse_statements("SELECT " + nested(10000), d)) << dialect_name(d);
    // The parentheses are left open on purpose of depth alone: what counts here is that the call
    // returns an error after thousands of nested starts.
    std::string subqueries;
    for (int i = 0; i < 5000; ++i) subqueries += "SELECT * FROM (";
    EXPECT_FALSE(parse_statements(subqueries, d));
    std::string minus;
    // The space after the minus matters, because two adjacent minus signs would start a comment
    // and the signs would not nest.
    for (int i = 0; i < 10000; ++i) minus += "- ";
    EXPECT_FALSE(parse_statements("SELECT " + minus + "1", d));
    EXPECT_FALSE(parse_statements("SELECT " + std::string(10000, '[') , d));
  }
  // The text is balanced once the final parenthesis is added, so the refusal comes from depth and
  // not from syntax. Chained set operations build a tree that grows by a level with each UNION.
  std::string unions = "SELECT ((SELECT 1)";
  for (int i = 0; i < 5000; ++i) unions += " UNION SELECT 1";
  EXPECT_FALSE(parse_statements(unions + ")", Dialect::PostgreSql));
  // Each UNPIVOT takes the table factor before it as its source, so a chain that looks flat in the
  // text is 5,000 levels deep in the tree.
  std::string pivots = "SELECT * FROM t";
  for (int i = 0; i < 5000; ++i) pivots += " UNPIVOT (v FOR k IN (a))";
  EXPECT_FALSE(parse_statements(pivots, Dialect::Snowflake));
  // Long flat lists are not nesting.
  std::string list = "SELECT 1";
  for (int i = 0; i < 5000; ++i) list += ", 1";
  EXPECT_TRUE(parse_statements(list, Dialect::PostgreSql));
}

// A run of one operator is one node however long: it costs no depth, prints back to the same
// tree and walks without recursion per operand. Different operators still nest.
TEST(SqlParser, LongOperatorRunsAreFlat) {
  // Both texts hold 10,000 operands: the first one is written out here and the loop, starting at
  // 1, appends 9,999 more.
  std::string ors = "SELECT 1 FROM t WHERE a = 0", sums = "SELECT 1";
  for (int i = 1; i < 10000; ++i) {
    ors += " OR a = " + std::to_string(i);
    sums += " + 1";
  }
  for (Dialect d : {Dialect::PostgreSql, Dialect::MySql, Dialect::SqlServer}) {
    for (const std::string& sql : {ors, sums}) {
      auto parsed = parse_statements(sql, d);
      ASSERT_TRUE(parsed) << dialect_name(d) << ": " << parsed.error().message;
      // Printing and parsing again must give an equal tree. Comparing trees rather than texts
      // proves that the long run is regrouped the same way, not merely that it looks alike.
      auto again = parse_statements(print(parsed->at(0), d), d);
      ASSERT_TRUE(again) << dialect_name(d);
      EXPECT_TRUE(*again == *parsed) << dialect_name(d);
    }
  }
  auto where = parse_ok(Dialect::PostgreSql, ors);
  struct CountComparisons : Visitor {
    std::size_t binary = 0, or_operands = 0;
    bool expr(Expr& e) override {
      if (e.kind == ExprKind::BinaryOp) {
        ++binary;
        // Each OR node overwrites the value, so it is the length of the whole run just because the
        // run is a single node. Nested pairs would leave 2 here and raise the count in binary.
        if (e.text == "OR") or_operands = e.args.size();
      }
      return true;
    }
  } count;
  walk(where.at(0), count);
  EXPECT_EQ(count.or_operands, 10000u);
  EXPECT_EQ(count.binary, 10001u);  // the OR run and its 10,000 comparisons

  // The run is a left fold: a - b - c keeps its meaning, and a + b * c - d nests as before.
  EXPECT_EQ(print(parse_expression("a - b - c", Dialect::PostgreSql).value(), Dialect::PostgreSql),
            "a - b - c");
  // The last operator applied is the root: the minus holds (a + b * c) and d, the plus holds a and
  // b * c. Flattening must not merge + with -, even though they have equal precedence.
  auto mixed = parse_expression("a + b * c - d", Dialect::PostgreSql).value();
  ASSERT_EQ(mixed.kind, ExprKind::BinaryOp);
  EXPECT_EQ(mixed.text, "-");
  ASSERT_EQ(mixed.args.size(), 2u);
  EXPECT_EQ(mixed.args[0].text, "+");
  EXPECT_EQ(mixed.args[0].args.at(1).text, "*");
  // Written parentheses stay in the tree as a Nested node, so this OR has two operands, a and the
  // group, rather than three. That is what lets the text print back with its parentheses.
  auto explicit_group = parse_expression("a OR (b OR c)", Dialect::PostgreSql).value();
  EXPECT_EQ(explicit_group.args.size(), 2u);
  EXPECT_EQ(explicit_group.args[1].kind, ExprKind::Nested);

  // Alternating operators are real nesting and still meet the limit; so do parentheses.
  std::string alternating = "SELECT 1";
  // The loop starts with a minus and switches sign every time, so no two neighbouring operators
  // are equal and each one wraps the expression before it.
  for (int i = 0; i < 5000; ++i) alternating += (i % 2 ? " + 1" : " - 1");
  EXPECT_FALSE(parse_statements(alternating, Dialect::PostgreSql));
  EXPECT_FALSE(parse_statements("SELECT " + std::string(10000, '(') + "1" + std::string(10000, ')'),
                                Dialect::PostgreSql));
}

// The tree stores neither white space nor ordinary comments, so print writes keywords in upper
// case with its own spacing. Names keep their case and quotes, and the table below covers literals
// and type texts.
TEST(SqlParser, PrintingNormalisesSpacingAndKeywordCase) {
  auto s = parse_ok(Dialect::PostgreSql, "select  *  from t");
  EXPECT_EQ(print(s.at(0), Dialect::PostgreSql), "SELECT * FROM t");
  auto c = parse_ok(Dialect::PostgreSql, "select a -- c\n , \"B\" from x /* y */ where a='it''s'");
  EXPECT_EQ(print(c.at(0), Dialect::PostgreSql), "SELECT a, \"B\" FROM x WHERE a = 'it''s'");
  // Literals are re-escaped for the dialect.
  struct Case {
    Dialect d;
    std::string in, out;
  };
  // The first row shows the decoding: the MySQL text holds a'b\c as its value, and printing it
  // doubles the quote and escapes the backslash again. Prefixed forms such as r'', E'' and q'[]'
  // keep their own spelling. An empty out marks a text that must be refused.
  for (const Case& k : std::vector<Case>{
           {Dialect::MySql, "SELECT 'a\\'b\\\\c'", "SELECT 'a''b\\\\c'"},
           {Dialect::BigQuery, "SELECT 'it''s'", ""},
           {Dialect::BigQuery, "SELECT 'it\\'s', r'\\d'", "SELECT 'it\\'s', r'\\d'"},
           {Dialect::PostgreSql, "SELECT E'a\\'b', $q$x$q$", "SELECT E'a\\'b', $q$x$q$"},
           {Dialect::Oracle, "SELECT q'[it's]' FROM dual", "SELECT q'[it's]' FROM dual"},
           {Dialect::Sqlite, "SELECT 'a\\b'", "SELECT 'a\\b'"},
           // Type texts are spaced so that they read back as the same tokens.
           {Dialect::Generic, "SELECT CAST(a AS DECIMAL(10,. 2))",
            "SELECT CAST(a AS DECIMAL(10, . 2))"},
           {Dialect::BigQuery, "SELECT CAST(a AS STRUCT<a ARRAY<INT64> >), ARRAY<INT64>[1]",
            "SELECT CAST(a AS STRUCT<a ARRAY<INT64>>), ARRAY<INT64>[1]"},
           {Dialect::BigQuery, "SELECT ARRAY<INT64= >[], CAST(a AS STRUCT< =x>)",
            "SELECT ARRAY<INT64 = >[], CAST(a AS STRUCT< = x>)"},
       }) {
    auto r = parse_statements(k.in, k.d);
    if (k.out.empty()) {
      // BigQuery has no doubled quotes: 'it' and 's' are two literals side by side.
      EXPECT_FALSE(r) << k.in;
      continue;
    }
    ASSERT_TRUE(r) << k.in << "\n" << r.error().message;
    EXPECT_EQ(print(r->at(0), k.d), k.out);
    // The expected text itself is parsed and compared with the first tree, so a printed form that
    // looks right but means something else would fail.
    auto back = parse_statements(k.out, k.d);
    EXPECT_TRUE(back && *back == *r) << k.out;
  }
}

// The same two literals are one value in some dialects and an error in others. Among the
// PostgreSQL rows just the one with a bare line break joins; MySQL also joins across different
// quote signs.
TEST(SqlParser, AdjacentStringLiteralsJoinWhereTheEngineJoinsThem) {
  struct Case {
    Dialect d;
    std::string sql;
    bool joined;
  };
  for (const Case& c : std::vector<Case>{{Dialect::PostgreSql, "'con'\n  'tinued'", true},
                                         {Dialect::PostgreSql, "'con' 'tinued'", false},
                                         {Dialect::PostgreSql, "'con' -- c\n'tinued'", false},
                                         {Dialect::MySql, "'con' \"tinued\"", true},
                                         {Dialect::Databricks, "'con''tinued'", true},
                                         {Dialect::Sqlite, "'con'\n'tinued'", false}}) {
    auto e = parse_expression(c.sql, c.d);
    // Where the literals do not join, the second one is leftover input and parse_expression
    // refuses the text, so success alone tells whether they were joined.
    EXPECT_EQ(static_cast<bool>(e), c.joined) << c.sql;
    if (e) {
      // text holds the decoded value without quotes, put together from both pieces.
      EXPECT_EQ(e->text, "continued");
    }
  }
}

TEST(SqlParser, TreesChangeInPlaceAndPrintBack) {
  // Drop the catalog from three-part table names and four-part column names.
  struct Rewrite : Visitor {
    bool table_factor(TableFactor& t) override {
      // The part count must match exactly, so names that already lack a catalog are left alone:
      // main.sales.orders becomes sales.orders. The callback edits the node's own name and not the
      // list that holds the node, so the walk can go on.
      if (t.kind == TableFactorKind::Table && t.name.parts.size() == 3) {
        t.name.parts.erase(t.name.parts.begin());
      }
      return true;
    }
    bool expr(Expr& e) override {
      // A column carries one more part than its table, hence 4: main.sales.orders.id becomes
      // sales.orders.id. A three-part column is left as it is, since its first part is then the
      // schema.
      if (e.kind == ExprKind::CompoundIdentifier && e.idents.size() == 4) {
        e.idents.erase(e.idents.begin());
      }
      return true;
    }
  } rewrite;
  auto s = parse_ok(Dialect::Trino,
                    "SELECT main.sales.orders.id FROM main.sales.orders WHERE x IN "
                    "(SELECT y FROM main.sales.items)");
  // True means that the walk reached the end without being stopped, so the table inside the IN
  // subquery was rewritten as well.
  ASSERT_TRUE(walk(s.at(0), rewrite));
  EXPECT_EQ(print(s[0], Dialect::Trino),
            "SELECT sales.orders.id FROM sales.orders WHERE x IN (SELECT y FROM sales.items)");

  // Add a condition to a WHERE clause built from a parsed predicate.
  auto q = parse_ok(Dialect::PostgreSql, "SELECT d FROM t WHERE a = 1");
  auto pred = parse_ok(Dialect::PostgreSql, "SELECT 1 WHERE d >= '2024-01-01'");
  Select& target = first_select(only_query(q));
  // The old condition is moved out before its place is filled again below. target refers into q,
  // so the assignment changes the tree that is printed later.
  Expr old_where = std::move(*target.where);
  Expr combined;
  combined.kind = ExprKind::BinaryOp;
  combined.text = "AND";
  Expr left;
  // The Nested wrapper supplies the parentheses. Without it an old condition such as a = 1 OR b =
  // 2 would print so that AND takes b = 2 first, which changes the meaning.
  left.kind = ExprKind::Nested;
  left.args.push_back(std::move(old_where));
  Expr right;
  right.kind = ExprKind::Nested;
  // This one is copied, not moved, so pred stays whole and could be added to further queries.
  right.args.push_back(*first_select(only_query(pred)).where);
  combined.args.push_back(std::move(left));
  combined.args.push_back(std::move(right));
  *target.where = std::move(combined);
  std::string printed = print(q[0], Dialect::PostgreSql);
  EXPECT_EQ(printed, "SELECT d FROM t WHERE (a = 1) AND (d >= '2024-01-01')");
  auto back = parse_ok(Dialect::PostgreSql, printed);
  // The tree put together by hand must equal the one parsed from its own text. This holds only if
  // the Nested nodes and the operator text are set just as the parser sets them.
  EXPECT_TRUE(back.at(0) == q[0]);

  // A walk stops at the first callback that answers false.
  struct StopAtSecondQuery : Visitor {
    int seen = 0;
    // The outer query makes seen 1 and answers true; the first subquery makes it 2 and answers
    // false.
    bool query(Query&) override { return ++seen < 2; }
  } stop;
  auto nested = parse_ok(Dialect::PostgreSql, "SELECT (SELECT 1), (SELECT 2)");
  EXPECT_FALSE(walk(nested.at(0), stop));
  // The text holds three queries, so a count of 2 shows that (SELECT 2) was not visited after the
  // stop. walk() passes the refusal on by returning false.
  EXPECT_EQ(stop.seen, 2);
}

