// The parser against the engines' own: PostgreSQL's parser (libpg_query) for statement
// boundaries and accept/reject, SQLite's prepare tail and DuckDB's statement extraction for
// splitting.
#include <duckdb.h>
#include <gtest/gtest.h>
#include <pg_query.h>
#include <sqlite3.h>

#include <memory>

#include "statement_ends.hpp"
#include "corpus.hpp"
#include "sql/text_util.hpp"

using namespace tessary::sql;

namespace {

// Hands the same SQL to the parser and to an engine's library and compares what comes back:
// statement texts, statement counts, acceptance or query results. Both sides of a text comparison
// go through trimmed, so white space around a statement never counts as a difference. The
// splitting tests start from kTrickyScripts and add scripts in the engine's own syntax. SQLite's
// prepare resolves names, so those tests create their tables first, while libpg_query and DuckDB's
// extraction only parse and can take the corpus as it is. Engine results are released by PgParse,
// PgSplit and unique_ptr, or by explicit calls for DuckDB.
std::string trimmed(std::string_view s) { return std::string(trim_unicode_space(s)); }

// Owns one libpg_query result and frees it on scope exit. A null error means the text was
// accepted; otherwise error->message says why not. A copy would free the same result twice, so
// keep each one as a local.
struct PgParse {
  PgQueryParseResult r;
  explicit PgParse(const std::string& sql) : r(pg_query_parse(sql.c_str())) {}
  ~PgParse() { pg_query_free_parse_result(r); }
  bool ok() const { return r.error == nullptr; }
};

// Splits with PostgreSQL's full grammar and not just its scanner, so the text must parse; callers
// check r.error before they read stmts. It owns its result as PgParse does.
struct PgSplit {
  PgQuerySplitResult r;
  explicit PgSplit(const std::string& sql) : r(pg_query_split_with_parser(sql.c_str())) {}
  ~PgSplit() { pg_query_free_split_result(r); }
};

// A failed split is recorded as a test failure and gives an empty list, so the caller still gets a
// value to compare and the test runs on.
std::vector<std::string> our_split(const std::string& sql, Dialect d) {
  auto spans = split_statements(sql, d);
  EXPECT_TRUE(spans) << sql;
  std::vector<std::string> out;
  if (spans) {
    for (auto& s : *spans) out.push_back(trimmed(s.text));
  }
  return out;
}

// Drops white space, comments and stray ";" before a statement (SQLite's prepare passes over
// them and counts them into the next statement's text).
std::string without_leading_noise(std::string_view s) {
  while (true) {
    s = trim_unicode_space(s);
    if (s.starts_with(";")) {
      s.remove_prefix(1);
    } else if (s.starts_with("--")) {
      // The newline itself stays for the trim of the next pass; a comment with no newline runs to
      // the end of the text.
      auto nl = s.find('\n');
      s.remove_prefix(nl == std::string_view::npos ? s.size() : nl);
    } else if (s.starts_with("/*")) {
      auto end = s.find("*/");
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 2);
    } else {
      return std::string(s);
    }
  }
}

// The newline before ";" ends a "--" comment at the end of a corpus line, which would otherwise
// swallow the separator. A line that already ends in ";" just adds an empty statement, which
// splitting drops.
std::string script_of(const std::vector<sqltest::CorpusLine>& lines) {
  std::string script;
  for (auto& l : lines) script += l.text + "\n;\n";
  return script;
}

// Texts with separators in every place a splitter can get wrong.
const std::vector<std::string> kTrickyScripts = {
    "SELECT 1; SELECT 2",
    "SELECT ';' ; SELECT 'it''s;'",
    "SELECT 1 -- ; comment\n; SELECT 2",
    "SELECT 1 /* ; */ ; /* only a comment */ ;; SELECT \"a;b\" FROM t",
    ";;; SELECT 1 ;;;",
    "SELECT 1\n;\n\n;\nSELECT 2;\n",
};

}  // namespace

TEST(SqlDifferentialPostgres, AcceptRejectAndPrintedFormAgreeWithLibpgQuery) {
  auto lines = sqltest::corpus_lines(Dialect::PostgreSql);
  ASSERT_GT(lines.size(), 90u);
  for (const auto& l : lines) {
    auto ours = parse_statements(l.text, Dialect::PostgreSql);
    PgParse theirs(l.text);
    EXPECT_EQ(static_cast<bool>(ours), theirs.ok())
        << l.text << "\n  ours: " << (ours ? "accepted" : ours.error().message)
        << "\n  libpg_query: " << (theirs.ok() ? "accepted" : theirs.r.error->message);
    // A line that both sides reject passes the check above and has nothing to print.
    if (!ours) continue;
    for (const auto& s : *ours) {
      std::string printed = print(s, Dialect::PostgreSql);
      PgParse again(printed);
      EXPECT_TRUE(again.ok()) << l.text << "\n  printed: " << printed << "\n  "
                              << (again.ok() ? "" : again.r.error->message);
    }
  }
  // Each text must fail in both parsers. In "SELECT a b c FROM t", for instance, b is read as the
  // alias of a, and c is left over.
  for (const std::string& bad : std::vector<std::string>{
           "SELECT (1", "SELECT 1 +", "SELECT * FROM", "SELEC 1", "SELECT 'abc",
           "SELECT 1 2", "SELECT * FROM t WHERE", "SELECT a FROM t ORDER a", "SELECT ,1",
           "SELECT * FROM t GROUP BY", "WITH x AS (SELECT 1)", "SELECT CAST(1 AS)",
           "SELECT * FROM (SELECT 1", "SELECT 1 UNION", "SELECT a b c FROM t",
           "SELECT * FROM t JOIN u", "SELECT CASE WHEN 1 END", "SELECT 1)",
           "INSERT INTO t", "INSERT INTO t VALUES (1))", "UPDATE t SET", "UPDATE t SET a",
           "DELETE FROM t WHERE", "DELETE t", "CREATE TABLE t (a int", "CREATE TABLE t (a int,)",
           "CREATE INDEX i ON t", "ALTER TABLE t", "ALTER TABLE t DROP", "DROP TABLE",
           "TRUNCATE", "MERGE INTO t USING s ON t.id = s.id",
           "INSERT INTO t VALUES (1) ON CONFLICT DO", "SELECT 1 LIMIT 1 LIMIT 2",
           "SELECT 1 OFFSET 1 OFFSET 2", "SELECT 1 LIMIT 1 FETCH FIRST 1 ROW ONLY",
           "SELECT * FROM t AS from"}) {
    auto ours = parse_statements(bad, Dialect::PostgreSql);
    PgParse theirs(bad);
    // Checking libpg_query as well shows a wrong entry in the list for what it is, and not as a
    // parser that accepts too much or too little.
    EXPECT_FALSE(theirs.ok()) << bad;
    EXPECT_FALSE(ours) << bad;
  }
}

TEST(SqlDifferentialPostgres, StatementBoundariesAgreeWithLibpgQuery) {
  std::vector<std::string> scripts = kTrickyScripts;
  scripts.push_back(script_of(sqltest::corpus_lines(Dialect::PostgreSql)));
  scripts.push_back("SELECT $$;$$; SELECT $a$ ; $a$; SELECT E'\\';'; SELECT 1 /* /* ; */ ; */");
  for (const std::string& sql : scripts) {
    PgSplit theirs(sql);
    ASSERT_EQ(theirs.r.error, nullptr) << sql << "\n" << theirs.r.error->message;
    std::vector<std::string> expected;
    for (int i = 0; i < theirs.r.n_stmts; ++i) {
      const PgQuerySplitStmt* s = theirs.r.stmts[i];
      // Location and length are byte positions in sql, so the slice must be taken from the same
      // string that was split.
      expected.push_back(trimmed(std::string_view(sql).substr(s->stmt_location, s->stmt_len)));
    }
    EXPECT_EQ(our_split(sql, Dialect::PostgreSql), expected) << sql;
    // Parsing has to find as many statements as splitting does; ";;; SELECT 1 ;;;" counts as one
    // in both, as empty statements are not counted.
    auto parsed = parse_statements(sql, Dialect::PostgreSql);
    ASSERT_TRUE(parsed) << sql;
    EXPECT_EQ(parsed->size(), expected.size()) << sql;
  }
}

TEST(SqlDifferentialSqlite, SplittingAgreesWithPrepareTail) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // Closes the database on the early return of a failed ASSERT too. Prepared statements have to be
  // finalized before this, or sqlite3_close refuses to close.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "CREATE TABLE t(a, b, c, \"a;b\", [x y]); CREATE TABLE u(a, b);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::vector<std::string> scripts = kTrickyScripts;
  scripts.push_back("SELECT [x y], `a`, \"a;b\" FROM t; SELECT a FROM u WHERE b = ';' -- ;\n;");
  scripts.push_back("SELECT ?1, :n, @v, $x; SELECT X'00', 'a'';b'; SELECT a FROM t LIMIT 1, 2");
  scripts.push_back("SELECT count(*) FROM t WHERE a GLOB 'x;*'; SELECT 1 /* x ; y */");
  for (const std::string& sql : scripts) {
    std::vector<std::string> expected;
    const char* p = sql.c_str();
    const char* end = p + sql.size();
    // Prepare compiles the first statement from p and sets tail just past it, so each round starts
    // where the last one ended. "SELECT 1; SELECT 2" gives "SELECT 1;" and then " SELECT 2".
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db.get(), p, static_cast<int>(end - p), &stmt, &tail),
                SQLITE_OK)
          << sql << "\n" << sqlite3_errmsg(db.get());
      std::string text(p, tail);
      // Success with a null statement means that the rest held just white space, comments or
      // semicolons, so there is nothing to expect from our_split.
      if (stmt != nullptr) {
        sqlite3_finalize(stmt);
        std::string t = without_leading_noise(text);
        // SQLite's text includes the closing ";", while the spans of our_split leave it out. The
        // last statement may have none.
        if (!t.empty() && t.back() == ';') t.pop_back();
        expected.push_back(trimmed(t));
      }
      // Without progress the loop would never end.
      if (tail == p) break;
      p = tail;
    }
    EXPECT_EQ(our_split(sql, Dialect::Sqlite), expected) << sql;
  }
}

// Forms of SQLite's own grammar that the dialect reads: SQLite prepares each as written and as
// printed.
TEST(SqlDifferentialSqlite, ItsOwnFormsPrepareAsWrittenAndAsPrinted) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "CREATE TABLE t(a, b, c, d); CREATE TABLE t1(a); CREATE TABLE t2(a);"
                         "CREATE INDEX i1 ON t1(a);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const char* sql : {
           "SELECT a FROM t WHERE b IN t1",
           "SELECT a FROM t WHERE b NOT IN main.t1",
           "SELECT a FROM t WHERE (a, b, c, d, a, b) IN pragma_table_list('t')",
           "SELECT a FROM t1 INDEXED BY i1 WHERE a = 1",
           "SELECT x.a FROM t1 AS x NOT INDEXED JOIN t2 y NOT INDEXED ON y.a = x.a",
           "SELECT a NOT NULL, b NOTNULL, c ISNULL FROM t WHERE d NOT NULL",
       }) {
    auto ours = parse_statements(sql, Dialect::Sqlite);
    ASSERT_TRUE(ours) << sql << "\n" << ours.error().message;
    for (const std::string& text : {std::string(sql), print(ours->at(0), Dialect::Sqlite)}) {
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db.get(), text.c_str(), -1, &stmt, nullptr), SQLITE_OK)
          << text << "\n" << sqlite3_errmsg(db.get());
      // Finalizing null does nothing, so this also holds after a failed prepare.
      sqlite3_finalize(stmt);
    }
  }
}

TEST(SqlDifferentialDuckDb, SplittingAgreesWithExtractStatements) {
  duckdb_database db = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  duckdb_connection con = nullptr;
  ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  std::vector<std::string> scripts = kTrickyScripts;
  scripts.push_back(script_of(sqltest::corpus_lines(Dialect::DuckDb)));
  scripts.push_back("SELECT $$;$$; SELECT [1, 2]; SELECT {'a': ';'}; SELECT 1 /* ; */");
  for (const std::string& sql : scripts) {
    duckdb_extracted_statements extracted = nullptr;
    idx_t count = duckdb_extract_statements(con, sql.c_str(), &extracted);
    const char* err = duckdb_extract_statements_error(extracted);
    ASSERT_EQ(err, nullptr) << sql << "\n" << (err ? err : "");
    // Compares the number of statements and not their texts, unlike the PostgreSQL and SQLite
    // tests.
    EXPECT_EQ(our_split(sql, Dialect::DuckDb).size(), count) << sql;
    duckdb_destroy_extracted(&extracted);
  }
  // Its own forms run as written and as printed, with the same result.
  duckdb_result r;
  // The table has a single row, so reading row 0 below compares the whole result.
  ASSERT_EQ(duckdb_query(con, "CREATE TABLE t(v VARCHAR, j INT, a INT, b INT); INSERT INTO t VALUES ('Ab', 1, 7, 2)", &r),
            DuckDBSuccess);
  duckdb_destroy_result(&r);
  for (const char* sql : {"SELECT j : 42, k: a + 1, FROM b : t", "VALUES (42,)", "SELECT [1, 2,]",
                          "SELECT v.lower().upper(), (v).lower(), t.v.lower() FROM t", "SELECT #1, #2 FROM t ORDER BY *",
                          "SELECT COLUMNS(* EXCLUDE (j)) FROM t", "SELECT min(COLUMNS('a.*')) FROM t",
                          "SELECT a // b FROM t"}) {
    auto ours = parse_statements(sql, Dialect::DuckDb);
    ASSERT_TRUE(ours) << sql << "\n" << ours.error().message;
    std::vector<std::string> answers;
    // The first answer comes from the text as written and the second from its printed form.
    for (const std::string& text : {std::string(sql), print(ours->at(0), Dialect::DuckDb)}) {
      ASSERT_EQ(duckdb_query(con, text.c_str(), &r), DuckDBSuccess) << text << "\n" << duckdb_result_error(&r);
      std::string row;
      for (idx_t c = 0; c < duckdb_column_count(&r); ++c) {
        char* v = duckdb_value_varchar(&r, c, 0);
        // Column names are part of the answer, so a print that loses an alias fails even if the
        // values agree. The first query gives "j=42;k=8;", as a is 7.
        row += std::string(duckdb_column_name(&r, c)) + "=" + (v ? v : "NULL") + ";";
        duckdb_free(v);
      }
      answers.push_back(row);
      // r is reused by the next query, so its result has to be released first.
      duckdb_destroy_result(&r);
    }
    EXPECT_EQ(answers[0], answers[1]) << sql;
  }
  // DuckDB's own parser accepts every corpus statement and its printed form.
  for (const auto& l : sqltest::corpus_lines(Dialect::DuckDb)) {
    auto ours = parse_statements(l.text, Dialect::DuckDb);
    ASSERT_TRUE(ours) << l.text;
    for (const std::string& sql : {l.text, print(ours->at(0), Dialect::DuckDb)}) {
      // Extraction parses without looking up names, so the tables in the corpus need not exist
      // here.
      duckdb_extracted_statements extracted = nullptr;
      duckdb_extract_statements(con, sql.c_str(), &extracted);
      const char* err = duckdb_extract_statements_error(extracted);
      EXPECT_EQ(err, nullptr) << sql << "\n" << (err ? err : "");
      duckdb_destroy_extracted(&extracted);
    }
  }
  // The connection goes before the database it belongs to.
  duckdb_disconnect(&con);
  duckdb_close(&db);
}

// The statement-end table's counts are the engines' own: PostgreSQL's parser, SQLite's prepare and
// DuckDB's statement extraction read each text as the table says.
TEST(SqlDifferentialStatementEnds, EnginesEndStatementsWhereTheTableSays) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> lite(raw, sqlite3_close);
  duckdb_database db = nullptr;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  duckdb_connection con = nullptr;
  ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
  for (const auto& c : sqltest::statement_end_cases()) {
    // A case gives one expected count per engine; kNotAsked leaves that engine out.
    if (c.postgres != sqltest::kNotAsked) {
      PgSplit theirs(c.text);
      ASSERT_EQ(theirs.r.error, nullptr) << c.text << "\n" << theirs.r.error->message;
      EXPECT_EQ(theirs.r.n_stmts, c.postgres) << "postgres: " << c.text;
    }
    if (c.sqlite != sqltest::kNotAsked) {
      int statements = 0;
      const char* p = c.text.c_str();
      const char* end = p + c.text.size();
      while (p < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(lite.get(), p, static_cast<int>(end - p), &stmt, &tail), SQLITE_OK)
            << c.text << "\n" << sqlite3_errmsg(lite.get());
        // A stretch of noise gives a null statement and must not add to the count.
        if (stmt != nullptr) ++statements;
        sqlite3_finalize(stmt);
        if (tail == p) break;
        p = tail;
      }
      EXPECT_EQ(statements, c.sqlite) << "sqlite: " << c.text;
    }
    if (c.duckdb != sqltest::kNotAsked) {
      duckdb_extracted_statements extracted = nullptr;
      idx_t count = duckdb_extract_statements(con, c.text.c_str(), &extracted);
      const char* err = duckdb_extract_statements_error(extracted);
      // EXPECT lets control go on to the destroy call, which is needed after a failed extraction
      // too.
      EXPECT_EQ(err, nullptr) << c.text << "\n" << (err ? err : "");
      EXPECT_EQ(static_cast<int>(count), c.duckdb) << "duckdb: " << c.text;
      duckdb_destroy_extracted(&extracted);
    }
  }
  duckdb_disconnect(&con);
  duckdb_close(&db);
}
