#include <gtest/gtest.h>
#include <sqlite3.h>

#include "query_analysis/query_analysis.hpp"
#include "wire/source.hpp"

using namespace tessary::query_analysis;
using tessary::wire::Source;

namespace {

std::string answer(std::string_view sql, Source k = Source::kSqlite) {
  auto r = expand_sql_functions(k, sql);
  return r ? *r : r.error();
}

// Runs a one-row, one-column query in an in-memory database; the text of the value, "NULL",
// or "error: <message>".
std::string run_sqlite(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db,
               "CREATE TABLE orders (id INTEGER, amount_cents, prev);"
               "INSERT INTO orders VALUES (1, -5, 0), (2, 1234, 1000), (3, NULL, 5), (4, 1.5, 1);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string expanded_value(const std::string& sql) {
  auto r = expand_sql_functions(Source::kSqlite, sql);
  if (!r) return "refused: " + r.error();
  return run_sqlite(*r);
}

std::string calls(int n) {
  std::string sql = "SELECT ";
  for (int i = 0; i < n; ++i)
    sql += (i ? ", " : "") + std::string("tessary_decimal_from_minor(a, 2)");
  return sql + " FROM t";
}

}  // namespace

TEST(Shorthand, ExpandedSqlRunsInSqlite) {
  const std::string q =
      "SELECT tessary_decimal_from_minor(amount_cents, 2) AS amount FROM orders WHERE id = ";
  EXPECT_EQ(expanded_value(q + "1"), "-0.05");
  EXPECT_EQ(expanded_value(q + "2"), "12.34");
  EXPECT_EQ(expanded_value(q + "3"), "NULL");
  EXPECT_EQ(expanded_value(q + "4"), "error: integer overflow");
  EXPECT_EQ(expanded_value("SELECT TESSARY_DECIMAL_FROM_MINOR(coalesce(amount_cents, 0) + 1, 2) "
                           "FROM orders WHERE id = 3"),
            "0.01");
  EXPECT_EQ(expanded_value("SELECT tessary_percentage_change(120, 100)"), "20.0");
  EXPECT_EQ(expanded_value("SELECT tessary_percentage_change(5, 0)"), "NULL");
  EXPECT_EQ(expanded_value(
                "SELECT tessary_percentage_change(amount_cents, prev) FROM orders WHERE id = 2"),
            "23.4");
  // The expansion is one SELECT over the wrapped argument; the gate can read it as SQLite.
  auto sql = expand_sql_functions(Source::kLibsql, q + "1");
  ASSERT_TRUE(sql);
  EXPECT_TRUE(sql->starts_with("SELECT (CASE WHEN (amount_cents) IS NULL THEN NULL")) << *sql;
  EXPECT_TRUE(check_read_query(*sql, Source::kSqlite)) << *sql;
}

TEST(Shorthand, UnchangedAndRefused) {
  const std::string plain = "select  1 -- tessary\n";
  EXPECT_EQ(answer(plain, Source::kPostgres), plain);
  const std::string commented = "SELECT 1 /* tessary_decimal_from_minor(a, 2) */";
  EXPECT_EQ(answer(commented, Source::kPostgres), commented);
  EXPECT_EQ(answer("SELECT 'tessary_percentage_change(1, 2)'"),
            "SELECT 'tessary_percentage_change(1, 2)'");

  struct {
    const char* sql;
    Source kind;
    const char* reason;
  } cases[] = {
      {"SELECT tessary_decimal_from_minor(a, 2) FROM t", Source::kPostgres,
       "is supported only for SQLite."},
      {"SELECT tessary_decimal_from_minor(a, 3) FROM t", Source::kSqlite,
       "requires exactly two positional scalar arguments and literal scale 2."},
      {"SELECT tessary_decimal_from_minor(a, 2.0) FROM t", Source::kSqlite,
       "requires exactly two positional scalar arguments and literal scale 2."},
      {"SELECT tessary_decimal_from_minor(a) FROM t", Source::kSqlite,
       "requires exactly two positional scalar arguments and literal scale 2."},
      {"SELECT tessary_percentage_change(a) FROM t", Source::kSqlite,
       "percentage change requires exactly two positional scalar integer inputs."},
      {"SELECT tessary_percentage_change(DISTINCT a, b) FROM t", Source::kSqlite,
       "does not support DISTINCT or argument clauses."},
      {"SELECT s.tessary_percentage_change(a, b) FROM t", Source::kSqlite,
       "requires an unqualified scalar call without modifiers."},
      {"SELECT tessary_percentage_change(tessary_decimal_from_minor(a, 2), b) FROM t",
       Source::kSqlite, "cannot be nested."},
      {"SELECT tessary_decimal_from_minor((SELECT max(a) FROM t), 2)", Source::kSqlite,
       "requires a deterministic scalar integer input."},
      {"SELECT tessary_decimal_from_minor(strftime('%s', 'now'), 2)", Source::kSqlite,
       "does not support clock-dependent date modifiers."},
      {"SELECT tessary_decimal_from_minor(random(), 2)", Source::kSqlite,
       "input must use supported deterministic scalar or aggregate expressions."},
      {"SELECT tessary_decimal_from_minor(a, 2); SELECT 1", Source::kSqlite,
       "requires exactly one SELECT query."},
      {"INSERT INTO t VALUES (tessary_decimal_from_minor(a, 2))", Source::kSqlite,
       "requires exactly one SELECT query."},
      {"SELECT tessary_decimal_from_minor(a, 2) FROM (", Source::kSqlite,
       "requires valid SQLite SELECT SQL."},
      {"SELECT * FROM tessary_decimal_from_minor(1, 2)", Source::kSqlite,
       "must be used as a scalar expression."},
      {"SELECT 'unterminated tessary_decimal_from_minor(", Source::kSqlite,
       "could not tokenize the SQL."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.sql, c.kind), std::string("Ask decimal shorthand ") + c.reason) << c.sql;
  }
  EXPECT_EQ(answer(std::string(65537, ' ')),
            "Ask decimal shorthand input exceeds the 64 KiB SQL limit.");
}

TEST(Shorthand, CallLimit) {
  EXPECT_TRUE(expand_sql_functions(Source::kSqlite, calls(16)));
  EXPECT_EQ(answer(calls(17)), "Ask decimal shorthand exceeds the 16-call limit.");
}
