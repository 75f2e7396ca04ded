/*
 * Runs texts through the read gate and compares the sentence it gives back, so both the decision
 * and its wording are held fixed. Most tests are tables of text, source kind and expected
 * sentence, walked by a loop that calls verdict(), which flattens the gate's result into one
 * string. The tables share the sentence constants below, and tests that cover the SQL kinds as a
 * whole loop over one shared list. Later tests go past verdict(): they vary who is asking, call
 * the catalog scope check and the any-source check, and run the gate on a thread with a small
 * stack. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <pthread.h>

#include "query_analysis/query_analysis.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

using namespace tessary::query_analysis;
using tessary::wire::Source;

namespace {

// What verdict() gives for an accepted text, so acceptance and refusal can sit in the same
// expected column of a table.
constexpr const char* kPass = "";
// The tests compare whole sentences, so a change to the gate's wording has to be made here as
// well. The parser must have read a statement for this one to appear; text it cannot read gets
// kUnparsable instead.
constexpr const char* kBlocked = "Writes, DDL, administration and unknown statements are blocked.";
// One sentence serves two rules: reads that take locks, such as FOR UPDATE or the UPDLOCK hint,
// and ClickHouse's trailing SETTINGS and FORMAT clauses.
constexpr const char* kLocking = "Locking reads and query settings are blocked.";
// Stands for more than broken syntax. The tests also expect it for nesting that is too deep, for
// MySQL's executable comments, and for a T-SQL statement that follows a read without a semicolon.
constexpr const char* kUnparsable =
    "SQL could not be classified safely. Only supported read queries are allowed.";
// Trino and Databricks answer with this where other kinds say kBlocked. The same WITH ... INSERT
// text gives kBlocked on PostgreSQL and this sentence on those two. A plain DELETE on Trino still
// gives kBlocked, as the catalog scope test shows.
constexpr const char* kPreviewSelect =
    "Only reviewed SELECT queries are available in this source preview.";
// Also specific to Trino and Databricks in these tables. It covers LATERAL, UNNEST, TABLESAMPLE
// and table functions such as range(10), while a plain derived table in FROM passes.
constexpr const char* kPreviewModifiers =
    "Table functions, external data, time travel and table modifiers are unavailable in this "
    "read-only preview.";

// Leaves out the asker, so the gate's default applies; a later test pins that default to
// ReadAsker::kAssistant. That is why the function refusals in most tables say "AI read queries".
std::string verdict(std::string_view sql, Source kind) {
  auto r = check_read_query(sql, kind);
  return r ? std::string() : r.error();
}

// The kinds whose queries are SQL text. The loops that claim something for every dialect walk this
// array, so a new SQL kind is covered by them only once it is added here. Redis, MongoDB, DynamoDB
// and the search engines are left out because their texts go to other validators.
constexpr Source kSqlKinds[] = {Source::kPostgres,   Source::kMysql,    Source::kMariadb,
                                Source::kSqlite,     Source::kLibsql,   Source::kOracle,
                                Source::kSqlserver,  Source::kDuckdb,   Source::kClickhouse,
                                Source::kSnowflake,  Source::kBigquery, Source::kRedshift,
                                Source::kDatabricks, Source::kTrino};

// A table row. Both strings are plain pointers, which suits the literals and constants used here;
// a row that has to build its text at run time needs std::string members, as the comment test
// further down uses.
struct Case {
  const char* sql;
  Source kind;
  const char* expected;
};

}  // namespace

TEST(ReadGate, SizeLimitIsCheckedBeforeParsing) {
  // The filler goes inside a block comment so that the text can be any length and still be one
  // valid statement. The head has 11 bytes and the tail 2, so at a limit of 65536 the filler is
  // 65523 bytes.
  std::string head = "SELECT 1 /*";
  std::string tail = "*/";
  std::string exact = head + std::string(kMaxSqlBytes - head.size() - tail.size(), 'x') + tail;
  // Ties kMaxSqlBytes to the 64 KiB named in the refusal. If the constant changed, this stops the
  // test here, before the literal sizes below could give misleading failures.
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(verdict(exact, Source::kPostgres), kPass);
  // Unparsable texts show which step answered: at the limit the parser does, above it not.
  EXPECT_EQ(verdict(std::string(65536, '('), Source::kPostgres), kUnparsable);
  // One byte over the limit gives the size sentence although the text is also unparsable, which
  // shows that the size check comes first. The next line adds a single space to a valid text and
  // is refused too, so trailing white space counts towards the size.
  EXPECT_EQ(verdict(std::string(65537, '('), Source::kPostgres), "SQL exceeds the 64 KiB limit.");
  EXPECT_EQ(verdict(exact + " ", Source::kPostgres), "SQL exceeds the 64 KiB limit.");
}

TEST(ReadGate, StatementCountAndKinds) {
  // The count rule refuses zero statements as well as two: an empty text and one holding only a
  // semicolon and a comment get the same sentence as "SELECT 1; SELECT 2", while one trailing
  // semicolon is allowed. A write inside a CTE is judged as a write although the outer statement
  // is a SELECT, and a lock inside a derived table counts like one at the top. FOR JSON on SQL
  // Server shapes the output and takes no lock, so it passes.
  const Case cases[] = {
      {"SELECT 1; SELECT 2", Source::kPostgres, "Run exactly one read query at a time."},
      {"", Source::kPostgres, "Run exactly one read query at a time."},
      {" ; -- nothing", Source::kMysql, "Run exactly one read query at a time."},
      {"SELECT 1;", Source::kPostgres, kPass},
      {"EXPLAIN SELECT 1", Source::kPostgres, kBlocked},
      {"SHOW TABLES", Source::kMysql, kBlocked},
      {"SET x = 1", Source::kPostgres, kBlocked},
      {"BEGIN", Source::kPostgres, kBlocked},
      {"PRAGMA table_info(t)", Source::kSqlite, kBlocked},
      {"DELETE FROM t", Source::kSqlite, kBlocked},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", Source::kPostgres, kBlocked},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", Source::kPostgres, kBlocked},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", Source::kTrino, kPreviewSelect},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", Source::kDatabricks, kPreviewSelect},
      {"SELECT (", Source::kPostgres, kUnparsable},
      {"SELECT * FROM t FOR UPDATE", Source::kPostgres, kLocking},
      {"SELECT * FROM t FOR SHARE", Source::kPostgres, kLocking},
      {"SELECT * FROM t LOCK IN SHARE MODE", Source::kMysql, kLocking},
      {"SELECT * FROM t SETTINGS max_threads = 1", Source::kClickhouse, kLocking},
      {"SELECT * FROM t FORMAT JSON", Source::kClickhouse, kLocking},
      {"SELECT * FROM t FOR JSON PATH", Source::kSqlserver, kPass},
      {"SELECT a INTO b FROM t", Source::kPostgres, "SELECT INTO is a write and is blocked."},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", Source::kMysql,
       "SELECT INTO is a write and is blocked."},
      {"SELECT * FROM (SELECT * FROM t FOR UPDATE) s", Source::kPostgres, kLocking},
  };
  // The failure message adds the SQL and the kind because the same text appears in several rows
  // with different kinds, and the expected sentence alone would not show which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.sql, c.kind), c.expected)
        << c.sql << " on " << tessary::wire::source_name(c.kind);
  }
}

// The lists differ by kind, so a function is only accepted where that kind's own list has it:
// date() passes on SQLite and is refused on PostgreSQL, split_part() the other way round between
// PostgreSQL and DuckDB.
TEST(ReadGate, FunctionAllowLists) {
  // Refusals repeat the name as the query wrote it, with quotes, case and qualifier: "Md5" keeps
  // its quotes and s.substring its prefix. Matching is looser than the wording: Max passes like
  // max, and pg_catalog.lower like lower. Quoting matters for the forms built into SQL: trim(a) is
  // syntax and passes, while the quoted "trim"(a) is an ordinary call and has to be on the list.
  // Redshift, Databricks and Trino have sentences of their own, also for qualified names.
  const Case cases[] = {
      {"SELECT md5(x) FROM t", Source::kPostgres,
       "Function md5 is not supported in AI read queries. Review the generated SQL."},
      {"SELECT pg_catalog.lower(x) FROM t", Source::kPostgres, kPass},
      {"SELECT date(x) FROM t", Source::kPostgres,
       "Function date is not supported in AI read queries. Review the generated SQL."},
      {"SELECT date(x) FROM t", Source::kSqlite, kPass},
      {"SELECT date(x) FROM t", Source::kLibsql, kPass},
      {"SELECT typeof(x) FROM t", Source::kLibsql, kPass},
      {"SELECT split_part(a, ',', 1) FROM t", Source::kDuckdb,
       "Function split_part is not supported in AI read queries. Review the generated SQL."},
      {"SELECT split_part(a, ',', 1) FROM t", Source::kPostgres, kPass},
      {"SELECT COUNT(*), Max(a) FROM t", Source::kDuckdb, kPass},
      {"SELECT \"Md5\"(x) FROM t", Source::kPostgres,
       "Function \"Md5\" is not supported in AI read queries. Review the generated SQL."},
      // Calls are found wherever they are: subqueries, windows, CTEs, ORDER BY.
      {"SELECT (SELECT pg_sleep(1)) FROM t", Source::kPostgres,
       "Function pg_sleep is not supported in AI read queries. Review the generated SQL."},
      {"WITH c AS (SELECT sleep(5)) SELECT * FROM c", Source::kMysql,
       "Function sleep is not supported in AI read queries. Review the generated SQL."},
      {"SELECT a FROM t ORDER BY load_file('/etc/passwd')", Source::kMysql,
       "Function load_file is not supported in AI read queries. Review the generated SQL."},
      {"SELECT row_number() OVER (ORDER BY a) FROM t", Source::kSqlserver, kPass},
      {"SELECT a, count(*) FROM t GROUP BY ROLLUP(a)", Source::kPostgres, kPass},
      // GROUPING is a grouping operation and float8(...) a cast where PostgreSQL reads them so;
      // what they hold is still checked.
      {"SELECT a, b, GROUPING(a, b), sum(c) FROM t GROUP BY CUBE(a, b)", Source::kPostgres, kPass},
      {"SELECT grouping(a) FROM t GROUP BY ROLLUP(a)", Source::kDuckdb, kPass},
      {"SELECT GROUPING(md5(a)) FROM t GROUP BY ROLLUP(md5(a))", Source::kPostgres,
       "Function md5 is not supported in AI read queries. Review the generated SQL."},
      {"SELECT grouping(a) FROM t GROUP BY a WITH ROLLUP", Source::kMariadb,
       "Function grouping is not supported in AI read queries. Review the generated SQL."},
      {"SELECT float8(count(*)) / 2, int4(a), pg_catalog.text(b) FROM t", Source::kPostgres, kPass},
      {"SELECT float8(pg_sleep(1)) FROM t", Source::kPostgres,
       "Function pg_sleep is not supported in AI read queries. Review the generated SQL."},
      {"SELECT float8(a, b) FROM t", Source::kPostgres,
       "Function float8 is not supported in AI read queries. Review the generated SQL."},
      // SQL's own forms are no function calls, whichever way they are written.
      {"SELECT trim(a), substring(a, 1, 2), substring(a FROM 2) FROM t", Source::kPostgres, kPass},
      {"SELECT \"trim\"(a) FROM t", Source::kPostgres,
       "Function \"trim\" is not supported in AI read queries. Review the generated SQL."},
      {"SELECT s.substring(a, 1) FROM t", Source::kPostgres,
       "Function s.substring is not supported in AI read queries. Review the generated SQL."},
      {"SELECT getdate(), isnull(a, 0) FROM t", Source::kSqlserver, kPass},
      {"SELECT nvl(a, 0) FROM t", Source::kOracle, kPass},
      {"SELECT if(a, 1, 0), countIf(a) FROM t", Source::kClickhouse, kPass},
      {"SELECT iff(a, 1, 0) FROM t", Source::kSnowflake, kPass},
      {"SELECT safe_divide(a, b) FROM t", Source::kBigquery, kPass},
      {"SELECT * FROM db.s.t", Source::kRedshift,
       "Redshift preview queries must stay in the selected database; use schema.table names."},
      {"SELECT public.f(1)", Source::kRedshift,
       "Qualified functions and UDFs are unavailable in the Redshift read-only preview."},
      {"SELECT now() FROM t", Source::kRedshift,
       "Function now is not supported in the Redshift read-only preview."},
      {"SELECT getdate(), median(a) FROM s.t", Source::kRedshift, kPass},
      {"SELECT count_if(a), `size`(b) FROM t", Source::kDatabricks, kPass},
      {"SELECT sys.f(a) FROM t", Source::kDatabricks,
       "Qualified functions, UDFs and unreviewed functions are unavailable in the Databricks "
       "read-only preview."},
      {"SELECT md5(a) FROM t", Source::kTrino,
       "Qualified functions, UDFs and unreviewed functions are unavailable in the Trino "
       "read-only preview."},
      {"SELECT min_by(a, b) FROM t", Source::kTrino, kPass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.sql, c.kind), c.expected)
        << c.sql << " on " << tessary::wire::source_name(c.kind);
  }
}

// A refused function is named as part of whoever's query it is: the model's (with its review
// hint), the user's own read, or the user's export. Every other refusal reads the same for all.
TEST(ReadGate, FunctionRefusalsNameWhoseQueryItIs) {
  // The third field is only the start of the expected sentence. The rest depends on who asks and
  // is added in the loop, so one row covers three wordings.
  struct Asked {
    const char* sql;
    Source kind;
    const char* function;  // "Function x" or "Table function x"
  };
  // The rows take in both kinds of refusal, a scalar call and a table function, because their
  // sentences end differently. The Oracle row has no parentheses at all, yet the sequence step is
  // reported as a function.
  const Asked asked[] = {
      {"SELECT md5(x) FROM t", Source::kPostgres, "Function md5"},
      {"SELECT repeat('a', 3)", Source::kDuckdb, "Function repeat"},
      {"SELECT seq1.nextval FROM dual", Source::kOracle, "Function seq1.nextval"},
      {"SELECT * FROM json_each('{}')", Source::kPostgres, "Table function json_each"},
  };
  for (const auto& a : asked) {
    // Calls the gate directly because verdict() has no asker argument. It captures the row by
    // reference and is used only within the same turn of the loop.
    auto refusal = [&](ReadAsker asker) {
      auto r = check_read_query(a.sql, a.kind, asker);
      return r ? std::string(kPass) : r.error();
    };
    const std::string function = a.function;
    // Only scalar functions asked for by the assistant get the review hint. So md5 ends in "AI
    // read queries. Review the generated SQL.", while json_each in FROM stops after "AI read
    // queries."
    const std::string ai_hint = function.starts_with("Table") ? "" : " Review the generated SQL.";
    EXPECT_EQ(refusal(ReadAsker::kAssistant), function + " is not supported in AI read queries." + ai_hint);
    // Pins the default: leaving the asker out must read exactly as if the assistant had asked. The
    // other tables rely on this through verdict().
    EXPECT_EQ(verdict(a.sql, a.kind), refusal(ReadAsker::kAssistant));
    EXPECT_EQ(refusal(ReadAsker::kUser), function + " is not supported in read-only queries.");
    EXPECT_EQ(refusal(ReadAsker::kExport), function + " is not supported in exported queries.");
  }
  // These two refusals do not depend on the asker. The second one does name a function, but it
  // comes from the Redshift preview's own rule, whose sentence is the same for all three.
  for (ReadAsker asker : {ReadAsker::kAssistant, ReadAsker::kUser, ReadAsker::kExport}) {
    EXPECT_EQ(check_read_query("DELETE FROM t", Source::kPostgres, asker).error(),
              "Writes, DDL, administration and unknown statements are blocked.");
    EXPECT_EQ(check_read_query("SELECT now() FROM t", Source::kRedshift, asker).error(),
              "Function now is not supported in the Redshift read-only preview.");
  }
}

// A sequence read through its pseudo-column steps the sequence: on the kinds whose engines have
// that form it is refused like the call, whatever its qualifier, quotes or letter case; a table
// alias with a column of that name is refused too, since the gate cannot tell the two apart.
TEST(ReadGate, SequencePseudoColumnsAreRefusedLikeTheirCalls) {
  auto refusal = [](std::string_view name) {
    return "Function " + std::string(name) + " is not supported in AI read queries. Review the generated SQL.";
  };
  struct Planted {
    const char* sql;
    const char* name;
  };
  // The name column is the full dotted path as written, because the refusal quotes it unchanged:
  // db.sch.seq1.NEXTVAL keeps every part and its capitals. The rows place the form in the select
  // list, in WHERE and in a subquery inside an aggregate, so a check of only the outer select list
  // would fail here.
  const Planted planted[] = {
      {"SELECT seq1.nextval", "seq1.nextval"},
      {"SELECT id, seq1.nextval FROM items", "seq1.nextval"},
      {"SELECT id FROM items WHERE id < seq1.nextval", "seq1.nextval"},
      {"SELECT seq1.currval", "seq1.currval"},
      {"SELECT seq1.NextVal", "seq1.NextVal"},
      {"SELECT db.sch.seq1.NEXTVAL", "db.sch.seq1.NEXTVAL"},
      {"SELECT \"seq1\".nextval", "\"seq1\".nextval"},
      {"SELECT \"SEQ1\".\"NEXTVAL\"", "\"SEQ1\".\"NEXTVAL\""},
      {"SELECT (SELECT max(s.currval) FROM dual) AS x", "s.currval"},
      {"SELECT t.nextval FROM t", "t.nextval"},
  };
  for (Source k : {Source::kSnowflake, Source::kOracle, Source::kMysql, Source::kMariadb}) {
    for (const auto& p : planted) {
      // Fresh copies for each kind, since the quotes may be rewritten below and the table has to
      // stay as it is for the kinds that follow.
      std::string sql = p.sql, name = p.name;
      // The text and the expected name have to change together, because the refusal repeats the
      // quotes. For MySQL, the row "seq1".nextval becomes `seq1`.nextval in both; rows without
      // quotes stay the same.
      if (k == Source::kMysql || k == Source::kMariadb) {
        // Double quotes are strings there; the same names in backticks.
        for (auto& text : {&sql, &name}) std::replace(text->begin(), text->end(), '"', '`');
      }
      EXPECT_EQ(verdict(sql, k), refusal(name)) << sql << " on " << tessary::wire::source_name(k);
    }
  }
  EXPECT_EQ(verdict("SELECT seq.NEXTVAL FROM dual", Source::kOracle), refusal("seq.NEXTVAL"));
  // A column merely named like the pseudo-column, and kinds without the form, pass.
  EXPECT_EQ(verdict("SELECT nextval, t.nextvalue FROM t", Source::kSnowflake), kPass);
  // The same text that is refused for the four kinds above passes here, so the rule has to depend
  // on the kind. Refusing the name everywhere would block ordinary columns called nextval.
  for (Source k : {Source::kPostgres, Source::kSqlite, Source::kDuckdb, Source::kBigquery, Source::kClickhouse}) {
    EXPECT_EQ(verdict("SELECT t.nextval FROM t", k), kPass) << tessary::wire::source_name(k);
  }
  // The call forms and the standard NEXT VALUE FOR stay refused.
  EXPECT_EQ(verdict("SELECT nextval('seq1')", Source::kSnowflake), refusal("nextval"));
  // Only the refusal matters here, not its wording, so the check is that the result differs from a
  // pass.
  for (Source k : {Source::kSqlserver, Source::kMariadb}) {
    EXPECT_NE(verdict("SELECT NEXT VALUE FOR seq1", k), kPass) << tessary::wire::source_name(k);
  }
  EXPECT_NE(verdict("SELECT NEXTVAL(seq1), LASTVAL(seq1)", Source::kMariadb), kPass);
}

TEST(ReadGate, TableFactors) {
  // A table function is looked up by kind, like a scalar one, but its refusal says "Table
  // function" and has no review hint. The pg_catalog prefix is accepted in either letter case.
  // Oracle's TABLE(...) is looked through: TABLE(f(1)) is refused by the name f, while TABLE(x)
  // holds no call to name and gets a sentence of its own. With SQL Server hints one locking hint
  // anywhere is enough: ROWLOCK alone passes, ROWLOCK with XLOCK does not, and a TABLOCKX on the
  // second table of a join refuses the whole query.
  const Case cases[] = {
      {"SELECT * FROM generate_series(1, 3)", Source::kPostgres, kPass},
      {"SELECT * FROM pg_catalog.generate_series(1, 3)", Source::kDuckdb, kPass},
      {"SELECT * FROM unnest(ARRAY[1])", Source::kPostgres, kPass},
      {"SELECT * FROM PG_CATALOG.UNNEST(ARRAY[1])", Source::kPostgres, kPass},
      {"SELECT * FROM json_each('{}')", Source::kPostgres,
       "Table function json_each is not supported in AI read queries."},
      {"SELECT * FROM pragma_foreign_key_list('t')", Source::kSqlite, kPass},
      {"SELECT * FROM pragma_foreign_key_list('t')", Source::kPostgres,
       "Table function pragma_foreign_key_list is not supported in AI read queries."},
      {"SELECT * FROM TABLE(f(1))", Source::kOracle,
       "Table function f is not supported in AI read queries."},
      {"SELECT * FROM TABLE(x)", Source::kOracle, "Unsupported table function expression."},
      {"SELECT * FROM generate_series(1, 3)", Source::kRedshift,
       "Table functions are unavailable in the Redshift read-only preview."},
      {"SELECT * FROM (SELECT 1) x", Source::kTrino, kPass},
      {"SELECT * FROM (SELECT 1) x", Source::kDatabricks, kPass},
      {"SELECT * FROM a JOIN (b JOIN c ON b.x = c.x) ON a.x = b.x", Source::kTrino, kPass},
      {"SELECT * FROM t, LATERAL (SELECT 1) x", Source::kTrino, kPreviewModifiers},
      {"SELECT * FROM UNNEST(ARRAY[1]) u", Source::kTrino, kPreviewModifiers},
      {"SELECT * FROM t TABLESAMPLE BERNOULLI (10)", Source::kTrino, kPreviewModifiers},
      {"SELECT * FROM t TABLESAMPLE (10 PERCENT)", Source::kDatabricks, kPreviewModifiers},
      {"SELECT * FROM t, LATERAL (SELECT 1) x", Source::kDatabricks, kPreviewModifiers},
      {"SELECT * FROM UNNEST(ARRAY(1)) u", Source::kDatabricks, kPreviewModifiers},
      {"SELECT * FROM range(10)", Source::kDatabricks, kPreviewModifiers},
      {"TABLE t", Source::kTrino, kPreviewSelect},
      // SQL Server hints that take locks are locking reads; NOLOCK and READPAST are not.
      {"SELECT * FROM t WITH (UPDLOCK)", Source::kSqlserver, kLocking},
      {"SELECT * FROM t WITH (ROWLOCK, XLOCK)", Source::kSqlserver, kLocking},
      {"SELECT * FROM t WITH (HOLDLOCK)", Source::kSqlserver, kLocking},
      {"SELECT * FROM t WITH (TABLOCK)", Source::kSqlserver, kLocking},
      {"SELECT * FROM t WITH (TABLOCKX)", Source::kSqlserver, kLocking},
      {"SELECT * FROM t WITH (PAGLOCK)", Source::kSqlserver, kLocking},
      {"SELECT * FROM t a JOIN u b WITH (nolock) ON a.x = b.x", Source::kSqlserver, kPass},
      {"SELECT * FROM t WITH (NOLOCK, READPAST)", Source::kSqlserver, kPass},
      {"SELECT * FROM t WITH (ROWLOCK)", Source::kSqlserver, kPass},
      {"SELECT * FROM t WITH (SERIALIZABLE)", Source::kSqlserver, kLocking},
      // The same hints written without WITH after an alias.
      {"SELECT * FROM t x (UPDLOCK)", Source::kSqlserver, kLocking},
      {"SELECT * FROM t AS x (NOLOCK) JOIN u AS y (TABLOCKX) ON x.a = y.a", Source::kSqlserver,
       kLocking},
      {"SELECT * FROM t x (NOLOCK)", Source::kSqlserver, kPass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.sql, c.kind), c.expected)
        << c.sql << " on " << tessary::wire::source_name(c.kind);
  }
}

// A write that hides inside a read shape is refused on every dialect that can reach it.
TEST(ReadGate, HiddenWritesAreRefusedEverywhere) {
  // The list mixes writes inside CTEs and derived tables with a second statement placed after a
  // comment. The line break in the last two ends the comment, so the DROP after it is live code; a
  // gate that ran the comment on to the end of the text would see only SELECT 1.
  const char* hidden[] = {
      "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
      "WITH d AS (UPDATE t SET a = 1 RETURNING a) SELECT * FROM (SELECT * FROM d) s",
      "SELECT * FROM t WHERE a IN (SELECT a FROM (DELETE FROM u RETURNING a) x)",
      "SELECT * FROM (SELECT 1) x; DROP TABLE t",
      "SELECT 1 --x\n; DROP TABLE t",
      "SELECT 1 #\n; DROP TABLE t",
  };
  for (const char* sql : hidden) {
    for (Source k : kSqlKinds) {
      // Dialects refuse these for different reasons, some as a write, some as unparsable, some as
      // two statements. Only the fact of refusal is common to all kinds, so the sentence is not
      // compared.
      EXPECT_NE(verdict(sql, k), kPass) << sql << " on " << tessary::wire::source_name(k);
    }
  }
  // Where block comments nest, the DROP stays inside the comment for the engine too; where
  // they do not, the first "*/" ends the comment and the DROP is a second statement.
  // Where the servers of a kind disagree on nesting, the text is refused.
  const char* nested = "SELECT 1 /* /* */ ; DROP TABLE t; -- */";
  for (Source k : kSqlKinds) {
    // The expected result comes from the same dialect rules the parser is configured with, so this
    // loop checks that gate and rules agree. It cannot show that a flag itself is right for its
    // kind.
    const auto& rules = tessary::sql::rules(tessary::query_analysis::sql_dialect_for_source(k));
    EXPECT_EQ(verdict(nested, k), rules.nested_comment_refused  ? kUnparsable
                                  : rules.nested_block_comments ? kPass
                                                                : "Run exactly one read query at a time.")
        << tessary::wire::source_name(k);
  }
  // These two lines do not use the flags, so they catch a wrong flag for PostgreSQL or MySQL,
  // which the loop above would simply follow.
  EXPECT_EQ(verdict(nested, Source::kPostgres), kPass);
  EXPECT_NE(verdict(nested, Source::kMysql), kPass);
  // MySQL's executable comments run their body; the gate refuses them outright. Elsewhere the
  // same text is a comment: nothing in it runs.
  const char* executable[] = {"/*! DROP TABLE t */ SELECT 1",
                              "SELECT 1 /*!50000 , (SELECT 1) INTO OUTFILE '/tmp/x' */",
                              "SELECT 1 /*M! , sleep(5) */"};
  for (const char* sql : executable) {
    for (Source k : kSqlKinds) {
      bool mysql = k == Source::kMysql || k == Source::kMariadb;
      EXPECT_EQ(verdict(sql, k), mysql ? kUnparsable : kPass)
          << sql << " on " << tessary::wire::source_name(k);
    }
  }
}

// A comment ends where the kind's server ends it, so that nothing the server runs after the end
// hides from the gate inside what it took for a comment, and nothing it skips hides code.
TEST(ReadGate, CommentsEndWhereTheServerEndsThem) {
  const std::string version = "Function version is not supported in AI read queries. Review the generated SQL.";
  const std::string md5 = "Function md5 is not supported in AI read queries. Review the generated SQL.";
  const std::string two = "Run exactly one read query at a time.";
  // The quotes in the ClickHouse rows are there to expose a missed comment. In "# '" followed by a
  // new line and "version() -- '", a reader that does not know "#" as a comment would take
  // everything between the two quotes for a string and miss the call. In the MySQL row "--1" is
  // two minus signs before a number, so the semicolon after it is live and the DELETE counts as a
  // second statement.
  const struct {
    std::string sql;
    Source kind;
    std::string expected;
  } cases[] = {
      // A lone carriage return ends "--" on PostgreSQL and DuckDB, not elsewhere.
      {"SELECT 1 -- x\r; DELETE FROM t", Source::kPostgres, two},
      {"SELECT 1 -- x\r; DELETE FROM t", Source::kDuckdb, two},
      {"SELECT 1 -- x\r, md5('a')", Source::kPostgres, md5},
      {"SELECT 1 -- x\r; DELETE FROM t", Source::kMysql, kPass},
      {"SELECT 1 -- x\r; DELETE FROM t", Source::kSqlite, kPass},
      {"SELECT 1 -- x\r; DELETE FROM t", Source::kClickhouse, kPass},
      // MySQL: "#" to the line's end, "--" only before white space.
      {"SELECT 1 # x ; DELETE FROM t", Source::kMariadb, kPass},
      {"SELECT 1 --1 ; DELETE FROM t", Source::kMysql, two},
      // ClickHouse: "# ", "#!" and "//" are comments; what follows the line's end is code.
      {"SELECT 1 # '\n, version() -- '", Source::kClickhouse, version},
      {"SELECT 1 #! '\n, version() -- '", Source::kClickhouse, version},
      {"SELECT 1 // '\n, version() -- '", Source::kClickhouse, version},
      {"SELECT 1 /* /* */ , version() -- */", Source::kClickhouse, kUnparsable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.sql, c.kind), c.expected) << c.sql << " on " << tessary::wire::source_name(c.kind);
  }
}

// The PostgreSQL forms the parser reads are judged by the gate's rules like any other: allowed
// when every part is on the lists, refused with the rule's own sentence otherwise, a write or a
// lock hidden in the new syntax refused as anywhere else.
TEST(ReadGate, PostgresFormsAreJudgedByTheRules) {
  // Builds the whole refusal from the bare name, so a row only says which function must be found.
  // Table functions read differently and are written out in full in the rows.
  auto function = [](const char* name) {
    return "Function " + std::string(name) + " is not supported in AI read queries. Review the generated SQL.";
  };
  // Several rows pair an accepted form with the same form holding something forbidden, to show
  // that the gate looks inside it. In ROWS FROM each member is checked by itself: dblink in second
  // place is refused as a table function, while pg_sleep inside an argument is refused as a plain
  // function. The CREATE INDEX and UPDATE rows expect kBlocked, not kUnparsable, so the parser has
  // to read those forms in full before the gate refuses them.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT * FROM t ORDER BY x USING >, y USING OPERATOR(pg_catalog.<)", kPass},
      {"SELECT * FROM person* p", kPass},
      {"SELECT U&'d\\0061t', U&'d!0061t' UESCAPE '!'", kPass},
      {"SELECT name 'x', char(20) 'x', double precision '1.5', timestamp(3) with time zone '2020-01-01'", kPass},
      {"SELECT numeric(pg_sleep(1)) '1'", kUnparsable},
      {"SELECT a FROM t GROUP BY GROUPING SETS ((a), ROLLUP (a, b), GROUPING SETS ((b), ()))", kPass},
      {"SELECT a FROM t GROUP BY DISTINCT ROLLUP (a, b), CUBE (a)", kPass},
      {"SELECT a FROM t GROUP BY GROUPING SETS ((a), GROUPING SETS (ROLLUP (md5(a))))", function("md5")},
      {"SELECT concat_ws(',', VARIADIC ARRAY['a', 'b'])", kPass},
      {"SELECT format('%s', VARIADIC ARRAY['x'])", function("format")},
      {"SELECT concat(VARIADIC ARRAY[pg_sleep(1)::text])", function("pg_sleep")},
      {"SELECT * FROM ROWS FROM (generate_series(1, 3), generate_series(1, 2)) WITH ORDINALITY AS x(a, b, n)", kPass},
      {"SELECT * FROM ROWS FROM (generate_series(1, 3), dblink('x', 'DELETE FROM t'))",
       "Table function dblink is not supported in AI read queries."},
      {"SELECT * FROM ROWS FROM (generate_series(1, pg_sleep(1)::int))", function("pg_sleep")},
      {"SELECT * FROM generate_series(1, 3) AS t1(fooid int, foosubid int)", kPass},
      {"SELECT * FROM json_to_record('{}') AS (a int, b text)",
       "Table function json_to_record is not supported in AI read queries."},
      {"SELECT x FROM t WHERE x IN ((SELECT 1) UNION (SELECT 2))", kPass},
      {"SELECT x FROM t WHERE x IN ((SELECT 1) UNION (SELECT a FROM u FOR UPDATE))", kLocking},
      {"SELECT x FROM t WHERE x IN ((SELECT 1) UNION (WITH d AS (DELETE FROM u RETURNING a) SELECT a FROM d))",
       kBlocked},
      {"SELECT (a.*)::text, ROW(a.*) FROM t a", kPass},
      {"SELECT (a.*)::text FROM t a FOR SHARE", kLocking},
      {"SELECT (DATE '2001-02-16', DATE '2001-12-21') OVERLAPS (DATE '2001-10-30', DATE '2002-10-30')", kPass},
      {"SELECT (f(x)).* FROM t", function("f")},
      {"WITH RECURSIVE s(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM s WHERE id < 3) SEARCH DEPTH FIRST BY "
       "id SET ord CYCLE id SET seen USING path SELECT * FROM s",
       kPass},
      {"CREATE INDEX i ON t (c bpchar_ops)", kBlocked},
      {"UPDATE t SET (a, b) = ROW(v.*) FROM v WHERE t.id = v.id", kBlocked},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(verdict(sql, Source::kPostgres), expected) << sql;
  }
}

// SQLite's IN t, IN f(args), INDEXED BY and postfix NOT NULL: a table function after IN is
// judged as one in FROM.
TEST(ReadGate, SqliteFormsAreJudgedByTheRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT a FROM t WHERE b IN t1 AND c NOT IN main.t1", kPass},
      {"SELECT a FROM t WHERE b IN pragma_foreign_key_list('t')", kPass},
      {"SELECT a FROM t WHERE b IN json_each('[1]')", "Table function json_each is not supported in AI read queries."},
      {"SELECT a FROM t WHERE b IN pragma_foreign_key_list(load_extension('x'))",
       "Function load_extension is not supported in AI read queries. Review the generated SQL."},
      {"SELECT a FROM t1 INDEXED BY i1 JOIN t2 NOT INDEXED ON t2.a = t1.a", kPass},
      {"SELECT a NOT NULL FROM t WHERE b NOT NULL", kPass},
  };
  for (const auto& [sql, expected] : cases) {
    // Both kinds have to give the same answer for every row, so a form or list entry added for one
    // has to be added for the other too.
    EXPECT_EQ(verdict(sql, Source::kSqlite), expected) << sql;
    EXPECT_EQ(verdict(sql, Source::kLibsql), expected) << sql;
  }
}

// DuckDB's COLUMNS(...) is a star expression and v.lower() is lower(v): judged by the same list
// as the call written the other way.
TEST(ReadGate, DuckdbFormsAreJudgedByTheRules) {
  auto function = [](const char* name) {
    return "Function " + std::string(name) + " is not supported in AI read queries. Review the generated SQL.";
  };
  // In a method chain each link is a call of its own, so v.lower().md5() is refused for md5
  // although lower is allowed. The refusal for main.getenv names getenv without its prefix. A
  // lambda body inside COLUMNS and a value after a prefix alias such as "j:" are searched as well.
  // The last row guards the difference from ClickHouse: here "//" is division, and what follows it
  // stays code.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT j: 42, k: a + 1, FROM b: t", kPass},
      {"VALUES (42,), (43,)", kPass},
      {"SELECT [1, 2,], {'a': 1,}", kPass},
      {"SELECT v.lower().upper(), (v).lower(), t.v.lower() FROM t", kPass},
      {"SELECT v.md5() FROM t", function("md5")},
      {"SELECT v.lower().md5() FROM t", function("md5")},
      {"SELECT main.getenv('HOME')", function("getenv")},
      {"SELECT #1, #2 FROM t ORDER BY *", kPass},
      {"SELECT COLUMNS(*), COLUMNS(* EXCLUDE (j)), min(COLUMNS('a.*')) FROM t", kPass},
      {"SELECT COLUMNS(c -> getenv(c)) FROM t", function("getenv")},
      {"SELECT j: read_text('/etc/passwd')", function("read_text")},
      {"SELECT * FROM b: read_csv('/etc/passwd')", "Table function read_csv is not supported in AI read queries."},
      {"SELECT 7 // 2, a // b FROM t", kPass},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(verdict(sql, Source::kDuckdb), expected) << sql;
  }
}

// ClickHouse's ARRAY JOIN expressions are expressions, judged as any other; a table after IN is
// judged as one in FROM.
TEST(ReadGate, ClickhouseFormsAreJudgedByTheRules) {
  auto function = [](const char* name) {
    return "Function " + std::string(name) + " is not supported in AI read queries. Review the generated SQL.";
  };
  // The position decides the wording: url(...) inside an ARRAY JOIN list is an expression and
  // reads "Function url", while url(...) in FROM reads "Table function url", even within a GLOBAL
  // IN subquery. SETTINGS is still found after LIMIT ... BY and a second LIMIT.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT s, a FROM t ARRAY JOIN arr AS a LEFT ARRAY JOIN [1, 3] AS ts", kPass},
      {"SELECT s, n FROM t ARRAY JOIN arrayEnumerate(arr) AS n", function("arrayEnumerate")},
      {"SELECT s FROM t ARRAY JOIN [url('http://x')] AS u", function("url")},
      {"SELECT argMin(x.1, x.2), (1, 'a').2, t.x.1 FROM t", kPass},
      {"SELECT * FROM t1 JOIN t2 USING k, l WHERE (i, j) IN pairs", kPass},
      {"SELECT * FROM t WHERE a IN numbers(10)", "Table function numbers is not supported in AI read queries."},
      {"SELECT * FROM t WHERE a GLOBAL IN (SELECT a FROM u) AND b GLOBAL NOT IN (1, 2)", kPass},
      {"SELECT * FROM t WHERE a GLOBAL IN (SELECT a FROM url('http://x', CSV))",
       "Table function url is not supported in AI read queries."},
      {"SELECT * FROM t LIMIT 2 BY x LIMIT 3", kPass},
      {"SELECT * FROM t LIMIT 2 BY x LIMIT 3 SETTINGS max_threads = 1", kLocking},
      {"SELECT * FROM t WHERE a = {p:String} AND b IN {ids:Array(UInt32)}", kPass},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(verdict(sql, Source::kClickhouse), expected) << sql;
  }
}

// The MySQL dialect's user variables, parenthesised derived tables, BINARY, introducers and
// select options in any order, judged by the rules; a system variable is never a target.
TEST(ReadGate, MysqlFormsAreJudgedByTheRules) {
  auto function = [](const char* name) {
    return "Function " + std::string(name) + " is not supported in AI read queries. Review the generated SQL.";
  };
  // The accepted forms come back with a forbidden part inside: sleep() as the value of an
  // assignment or in a doubly parenthesised derived table, load_file() after BINARY, a lock in an
  // assigned subquery, INTO OUTFILE after an introducer. Assigning to @@sql_mode does not parse,
  // so it gets kUnparsable and not kBlocked.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT (@a := @a + 1) AS n, a FROM t", kPass},
      {"SELECT @a := sleep(1)", function("sleep")},
      {"SELECT @@sql_mode := 'ANSI_QUOTES'", kUnparsable},
      {"SELECT @a := (SELECT a FROM t FOR UPDATE)", kLocking},
      {"SELECT * FROM ((SELECT a, sum(a) FROM t1 GROUP BY a) t)", kPass},
      {"SELECT * FROM ((SELECT sleep(1)) t)", function("sleep")},
      {"SELECT CASE BINARY \"b\" WHEN \"a\" THEN 1 END, BINARY 'a' = 'A'", kPass},
      {"SELECT BINARY load_file('/etc/passwd')", function("load_file")},
      {"SELECT _latin1'a', _binary X'41'", kPass},
      {"SELECT _latin1'a' INTO OUTFILE '/tmp/x'", "SELECT INTO is a write and is blocked."},
      {"SELECT SQL_CALC_FOUND_ROWS DISTINCT b FROM t", kPass},
      {"SELECT SQL_CALC_FOUND_ROWS DISTINCT b FROM t LOCK IN SHARE MODE", kLocking},
  };
  for (const auto& [sql, expected] : cases) {
    EXPECT_EQ(verdict(sql, Source::kMariadb), expected) << sql;
    EXPECT_EQ(verdict(sql, Source::kMysql), expected) << sql;
  }
}

// A T-SQL batch needs no ";" between its statements: a statement written right after a read
// runs as a second statement, so it is never taken for an alias or a FOR XML option.
TEST(ReadGate, SqlServerStatementsWithoutSemicolons) {
  // The expected sentence is kUnparsable and not the one about statement count, because the parser
  // does not split the batch here; it fails at the keyword left over after the read. In "SELECT 1
  // a, 2 SHUTDOWN" a looser parser would accept SHUTDOWN as the alias of 2 and let the query pass.
  for (const char* sql : {
           "SELECT 1 DELETE FROM t",
           "SELECT 1 DELETE FROM t WHERE a = 1",
           "SELECT 1 a, 2 SHUTDOWN",
           "SELECT * FROM t CHECKPOINT",
           "SELECT * FROM t TABLESAMPLE (10 PERCENT) RECONFIGURE",
           "SELECT CASE WHEN a = 1 THEN 1 END RETURN",
           "SELECT a FROM t FOR XML RAW DELETE FROM t",
           "SELECT a FROM t FOR XML PATH('r'), ELEMENTS DELETE FROM t",
           "SELECT a FROM t FOR JSON AUTO, ROOT('r') SHUTDOWN",
           "SELECT a FROM t FOR BROWSE DELETE FROM t",
       }) {
    EXPECT_EQ(verdict(sql, Source::kSqlserver), kUnparsable) << sql;
  }
  // The counterpart: the same words are fine as aliases once they are bracketed or quoted, and the
  // complete option lists of FOR XML and FOR JSON still pass. Tightening the rule above must not
  // break these.
  for (const char* sql : {
           "SELECT 1 [delete], 2 \"shutdown\" FROM t",
           "SELECT a FROM t FOR XML RAW('r'), ELEMENTS XSINIL, BINARY BASE64, ROOT('x'), TYPE",
           "SELECT (SELECT a FROM t FOR XML PATH(''), TYPE) AS x",
           "SELECT a FROM t FOR JSON PATH, INCLUDE_NULL_VALUES, WITHOUT_ARRAY_WRAPPER",
           "SELECT a FROM t FOR BROWSE",
       }) {
    EXPECT_EQ(verdict(sql, Source::kSqlserver), kPass) << sql;
  }
}

TEST(ReadGate, NonSqlKindsGoToTheirValidators) {
  // A DynamoDB text passes exactly when the read request reader accepts it.
  {
    auto r = check_read_query("SELECT 1", Source::kDynamodb);
    // Stops the test if the text was accepted, since error() on the next line has meaning only for
    // a refusal.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "DynamoDB JSON must be valid and must not repeat object keys.");
  }
  // A search text passes exactly when the search request parser accepts it.
  for (Source k : {Source::kElasticsearch, Source::kOpensearch}) {
    EXPECT_EQ(verdict("SELECT 1", k), "Search JSON must be valid and must not repeat object keys.");
    // Valid JSON with one key that is not accepted, "from", so this reaches the check of the keys
    // and not the JSON error above it. The next text swaps that key for a query and passes.
    EXPECT_EQ(verdict(R"({"index":"logs-*","from":1})", k),
              "Search preview accepts index, query, size, aggs, sort and _source only; pagination, "
              "scripts and write operations are unavailable.");
    EXPECT_EQ(verdict(R"({"index":"logs-*","query":{"match_all":{}}})", k), kPass);
  }
  // No size check on these kinds: the validator answers.
  EXPECT_EQ(verdict("SELECT 1", Source::kRedis),
            "Use a valid source query JSON object; unknown fields are not supported.");
  // The wording differs from the gate's own "SQL exceeds the 64 KiB limit.", which shows that the
  // limit is applied by the validator. At 70000 bytes the text is past 65536 and is not JSON
  // either, so the size is judged before the JSON.
  EXPECT_EQ(verdict(std::string(70000, 'x'), Source::kRedis), "Query exceeds 64 KiB.");
  EXPECT_EQ(verdict("SELECT 1", Source::kMongodb),
            "Use a valid source query JSON object; unknown fields are not supported.");
}

TEST(ReadGate, AnySourceAndCatalogScope) {
  // Acceptance by a single kind is enough. date(x) is refused for PostgreSQL, and the NOLOCK hint
  // is SQL Server syntax, yet both texts are accepted as stored queries.
  EXPECT_TRUE(is_read_query_for_any_source("SELECT 1"));
  EXPECT_TRUE(is_read_query_for_any_source("SELECT date(x) FROM t"));  // sqlite accepts it
  EXPECT_TRUE(is_read_query_for_any_source("SELECT * FROM t WITH (NOLOCK)"));
  // When no kind accepts the text there is no single reason to report, so the four different
  // failures share one general sentence. "GET k" shows that a Redis command does not count as a
  // read query here.
  for (const char* sql : {"DROP TABLE t", "SELECT 1; SELECT 2", "SELECT f(x)", "GET k"}) {
    auto r = is_read_query_for_any_source(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error(), "Stored query must be a supported single read query.");
  }

  const char* kScope =
      "Preview queries must stay in the selected catalog and schema; external data paths are "
      "unavailable.";
  // The selected scope is catalog main, schema sales. One part is a table in that scope, two are
  // schema.table, three are catalog.schema.table, and four are refused even when the first two
  // match. Case does not matter, so SALES.orders passes. A slash or colon inside a quoted table
  // name is refused although catalog and schema match, and names in subqueries are checked too.
  // The DELETE row names a table in scope and still gets the write refusal.
  const Case cases[] = {
      {"SELECT * FROM orders", Source::kTrino, kPass},
      {"SELECT * FROM SALES.orders", Source::kTrino, kPass},
      {"SELECT * FROM Main.sales.orders", Source::kDatabricks, kPass},
      {"SELECT * FROM other.orders", Source::kTrino, kScope},
      {"SELECT * FROM main.other.orders", Source::kDatabricks, kScope},
      {"SELECT * FROM main.sales.orders.x", Source::kTrino, kScope},
      {"SELECT * FROM main.sales.\"a/b\"", Source::kTrino, kScope},
      {"SELECT * FROM main.sales.`a:b`", Source::kDatabricks, kScope},
      {"SELECT * FROM orders o JOIN (SELECT * FROM x.y) s ON o.a = s.a", Source::kTrino, kScope},
      {"SELECT * FROM IDENTIFIER('t')", Source::kDatabricks,
       "Dynamic table identifiers are unavailable in this source preview."},
      {"DELETE FROM orders", Source::kTrino, kBlocked},
  };
  for (const auto& c : cases) {
    auto r = check_catalog_schema_scope(c.sql, "main", "sales", c.kind);
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.sql;
  }
}

// Long runs of one operator are flat, not nesting: generated filters with hundreds or
// thousands of OR terms pass on every kind, while deep parentheses stay refused.
TEST(ReadGate, LongOperatorRunsPassAndDeepParenthesesDoNot) {
  // Term 0 gets no operator, so run_of(2, " OR ", "id = ") gives "SELECT id FROM orders WHERE id =
  // 0 OR id = 1".
  auto run_of = [](int terms, const char* op, const char* term) {
    std::string sql = "SELECT id FROM orders WHERE ";
    for (int i = 0; i < terms; ++i) sql += (i ? op : "") + std::string(term) + std::to_string(i);
    return sql;
  };
  for (Source k : kSqlKinds) {
    // The largest run has to stay below the gate's size limit or it would be refused for its
    // length. With 4000 terms the OR text has 50914 bytes and the AND text 58913, both under
    // 65536; 5000 AND terms would take 73913.
    for (int n : {197, 198, 1000, 4000}) {
      EXPECT_EQ(verdict(run_of(n, " OR ", "id = "), k), kPass) << n;
      EXPECT_EQ(verdict(run_of(n, " AND ", "id <> "), k), kPass) << n;
    }
    std::string sum = "SELECT 1";
    for (int i = 0; i < 200; ++i) sum += "+1";
    EXPECT_EQ(verdict(sum, k), kPass);
    // 10000 pairs of parentheses make 20008 bytes, well within the size limit, so the refusal
    // comes from the nesting depth.
    std::string parens = "SELECT " + std::string(10000, '(') + "1" + std::string(10000, ')');
    EXPECT_EQ(verdict(parens, k), kUnparsable);
  }
  // A write hidden after a long run is still found.
  EXPECT_EQ(verdict(run_of(1000, " OR ", "id = ") + "; DELETE FROM orders", Source::kPostgres),
            "Run exactly one read query at a time.");
}

// Deep nesting is refused like any unparsable text, also on a thread with a small stack.
TEST(ReadGate, DeepNestingOnASmallStack) {
  // Carries the inputs to the thread and the results back through one pointer. The texts are built
  // by the member initialisers on the test's own thread, so only the calls under test and their
  // results use the small stack.
  struct Run {
    std::string deep = "SELECT " + std::string(5000, '(') + "1" + std::string(5000, ')');
    std::string nested_ok = "SELECT ((((((((1))))))))";
    // The same 4000-term text that run_of() builds in the test above, made by a lambda that is
    // called on the spot. It shows that a long flat run does not use stack in proportion to its
    // length.
    std::string long_run = [] {
      std::string sql = "SELECT id FROM orders WHERE id = 0";
      for (int i = 1; i < 4000; ++i) sql += " OR id = " + std::to_string(i);
      return sql;
    }();
    std::string deep_verdict, ok_verdict, long_run_verdict;
    bool deep_label = false;
  } run;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KiB is far less than the usual default for a thread. Five thousand nested parentheses
  // followed by plain recursion would be likely to overrun it, which would end the whole test
  // program and not just fail one check.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  // If the thread cannot be created, the assertion leaves the test before pthread_join could use a
  // thread handle that was never set. The lambda captures nothing because only then does it
  // convert to the plain function pointer this call takes; its data comes in through the void
  // pointer.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* r = static_cast<Run*>(p);
                  r->deep_verdict = verdict(r->deep, Source::kPostgres);
                  r->ok_verdict = verdict(r->nested_ok, Source::kPostgres);
                  r->long_run_verdict = verdict(r->long_run, Source::kPostgres);
                  // The write classifier gets the same deep text, since it must survive the small
                  // stack as well. A text that cannot be parsed is expected to get the label
                  // "destructive", not a milder one.
                  r->deep_label =
                      classify_write_statement(r->deep, Source::kMysql) == "destructive";
                  return nullptr;
                },
                &run),
            0);
  // Has to come before the results are read and before run goes out of scope: the thread writes
  // into that local object, and the join makes its writes visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(run.deep_verdict, kUnparsable);
  EXPECT_EQ(run.ok_verdict, kPass);
  EXPECT_EQ(run.long_run_verdict, kPass);
  // The flag starts as false, so this holds only if the thread got as far as its last call and the
  // label matched.
  EXPECT_TRUE(run.deep_label);
}
