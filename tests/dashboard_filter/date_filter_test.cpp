// The dashboard date filter: the changed tree of each dialect (printed, then parsed back and
// compared with the tree of the expected statement), the refusals, and the checks of the column
// and the dates.
#include <gtest/gtest.h>

#include <string>

#include "dashboard_filter/dashboard_filter.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

using namespace tessary;
using dashboard_filter::apply_dashboard_date_filter;
using dashboard_filter::DateFilter;
using wire::Source;

namespace {

// Feeds statements, kinds and date ranges to apply_dashboard_date_filter and checks what comes
// back in two ways. Accepted statements in the dialect table go through expect_narrowed, which
// compares parsed trees, so the printed layout may differ from the expected text. Refusals go
// through outcome, which folds the result into one string that a single comparison can check. The
// tests also pin which refusal wins when several apply: the kind before the column, the column
// before the dates, and the gate's sentence before the general one kept here.
const std::string kMsg(dashboard_filter::kCannotNarrow);

// The default range is half open, with since included and until excluded: it covers January to
// March 2024, and 1 April itself falls outside.
DateFilter range(std::string column, std::string since = "2024-01-01", std::string until = "2024-04-01") {
  return DateFilter{std::move(column), std::move(since), std::move(until)};
}

// An accepted statement starts with "SELECT " and a refusal with "error: ", both seven characters
// long, so a check that cares only about acceptance compares substr(0, 7).
std::string outcome(std::string_view sql, Source kind, const DateFilter& f) {
  auto r = apply_dashboard_date_filter(sql, kind, f);
  return r ? *r : "error: " + r.error();
}

// The narrowed text parses, in the kind's dialect, to the same tree as `expected`.
void expect_narrowed(Source kind, std::string_view sql, const DateFilter& f, std::string_view expected) {
  auto r = apply_dashboard_date_filter(sql, kind, f);
  // A failed ASSERT leaves only this helper, not the test that called it, so the later rows of the
  // caller's table still run.
  ASSERT_TRUE(r) << wire::source_name(kind) << ": " << r.error();
  const sql::Dialect d = query_analysis::sql_dialect_for_source(kind);
  // Parsing the returned text again shows that the printed SQL can be read back in the kind's
  // dialect, which a look at the filter's own tree would not.
  auto got = sql::parse_statements(*r, d);
  auto want = sql::parse_statements(expected, d);
  ASSERT_TRUE(got) << *r;
  ASSERT_TRUE(want) << expected;
  // The message prints only the first expected statement, and it is built only on a mismatch.
  EXPECT_EQ(*got, *want) << wire::source_name(kind) << "\n got: " << *r << "\nwant: " << sql::print((*want)[0], d);
  // Equal trees do not show that the gate accepts the new text, so the text goes through the gate
  // as well.
  EXPECT_TRUE(query_analysis::check_read_query(*r, kind)) << *r;
}

}  // namespace

// The bounds go on the expression behind the chosen output column. A truncation is stripped, so
// month, made by date_trunc('month', o.created_at), is bounded on o.created_at, while a cast to a
// date stays: CAST(created_at AS date) is compared whole. A bare column gains its table's name or
// alias. An existing WHERE is put in parentheses before the AND, so that an OR inside it could not
// let rows past the bounds.
TEST(DateFilter, NarrowsEachDialect) {
  struct Case {
    Source kind;
    const char* sql;
    // The name of the output column, which is the alias where there is one, and not the name of
    // the table's column. The rows asking for DAY and M find day and m.
    const char* column;
    // The form of the bounds depends on the kind: SQLite and libSQL wrap both sides in julianday,
    // Oracle and Trino take DATE literals, and the other kinds here compare with a plain quoted
    // date. Null means that the loop below checks only how the outcome starts.
    const char* expected;
  } cases[] = {
      {Source::kPostgres, "SELECT date_trunc('month', o.created_at) AS month, count(*) FROM orders o GROUP BY 1",
       "month",
       "SELECT date_trunc('month', o.created_at) AS month, count(*) FROM orders o WHERE o.created_at >= "
       "'2024-01-01' AND o.created_at < '2024-04-01' GROUP BY 1"},
      {Source::kPostgres,
       "SELECT date_trunc('month', o.created_at) AS month, count(*) FROM orders o WHERE o.status = 'paid' "
       "GROUP BY 1 ORDER BY 1 LIMIT 10 -- latest",
       "month",
       "SELECT date_trunc('month', o.created_at) AS month, count(*) FROM orders o WHERE (o.status = 'paid') "
       "AND (o.created_at >= '2024-01-01' AND o.created_at < '2024-04-01') GROUP BY 1 ORDER BY 1 LIMIT 10"},
      {Source::kPostgres, "SELECT pg_catalog.date_trunc('day', created_at) AS day, count(*) FROM public.orders GROUP BY 1",
       "DAY",
       "SELECT pg_catalog.date_trunc('day', created_at) AS day, count(*) FROM public.orders WHERE "
       "public.orders.created_at >= '2024-01-01' AND public.orders.created_at < '2024-04-01' GROUP BY 1"},
      {Source::kPostgres, "SELECT created_at, total FROM orders o JOIN customers c ON c.id = o.customer_id",
       "created_at", nullptr},  // two tables, unqualified column: refused below
      {Source::kPostgres, "SELECT o.day, c.name FROM orders o JOIN customers c ON c.id = o.customer_id", "day",
       "SELECT o.day, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.day >= '2024-01-01' "
       "AND o.day < '2024-04-01'"},
      {Source::kPostgres, "SELECT CAST(created_at AS date) AS d, count(*) FROM orders GROUP BY 1", "d",
       "SELECT CAST(created_at AS date) AS d, count(*) FROM orders WHERE CAST(orders.created_at AS date) >= "
       "'2024-01-01' AND CAST(orders.created_at AS date) < '2024-04-01' GROUP BY 1"},
      {Source::kSqlite, "SELECT strftime('%Y-%m', created_at) AS m, count(*) FROM orders GROUP BY m", "m",
       "SELECT strftime('%Y-%m', created_at) AS m, count(*) FROM orders WHERE julianday(orders.created_at) >= "
       "julianday('2024-01-01') AND julianday(orders.created_at) < julianday('2024-04-01') GROUP BY m"},
      {Source::kSqlite, "SELECT date(created_at, 'start of month') AS m, count(*) FROM orders GROUP BY m", "m",
       "SELECT date(created_at, 'start of month') AS m, count(*) FROM orders WHERE "
       "julianday(date(orders.created_at)) >= julianday('2024-01-01') AND julianday(date(orders.created_at)) < "
       "julianday('2024-04-01') GROUP BY m"},
      {Source::kLibsql, "SELECT datetime(created_at) AS t FROM orders", "t",
       "SELECT datetime(created_at) AS t FROM orders WHERE julianday(datetime(orders.created_at)) >= "
       "julianday('2024-01-01') AND julianday(datetime(orders.created_at)) < julianday('2024-04-01')"},
      {Source::kMariadb, "SELECT date_format(created_at, '%Y-%m') AS m, count(*) FROM orders GROUP BY m", "m",
       "SELECT date_format(created_at, '%Y-%m') AS m, count(*) FROM orders WHERE orders.created_at >= "
       "'2024-01-01' AND orders.created_at < '2024-04-01' GROUP BY m"},
      {Source::kMysql, "SELECT DATE(`o`.`created_at`) AS d FROM `orders` AS `o`", "d",
       "SELECT DATE(`o`.`created_at`) AS d FROM `orders` AS `o` WHERE DATE(`o`.`created_at`) >= '2024-01-01' "
       "AND DATE(`o`.`created_at`) < '2024-04-01'"},
      {Source::kDuckdb, "SELECT date_trunc('month', created_at) AS m, count(*) FROM orders GROUP BY ALL", "m",
       "SELECT date_trunc('month', created_at) AS m, count(*) FROM orders WHERE orders.created_at >= "
       "'2024-01-01' AND orders.created_at < '2024-04-01' GROUP BY ALL"},
      {Source::kClickhouse, "SELECT toStartOfMonth(created_at) AS m, count() FROM orders GROUP BY m ORDER BY m",
       "m",
       "SELECT toStartOfMonth(created_at) AS m, count() FROM orders WHERE orders.created_at >= '2024-01-01' AND "
       "orders.created_at < '2024-04-01' GROUP BY m ORDER BY m"},
      {Source::kOracle, "SELECT TO_CHAR(o.created_at, 'YYYY-MM') AS m, COUNT(*) FROM orders o GROUP BY TO_CHAR(o.created_at, 'YYYY-MM')",
       "M",
       "SELECT TO_CHAR(o.created_at, 'YYYY-MM') AS m, COUNT(*) FROM orders o WHERE o.created_at >= DATE "
       "'2024-01-01' AND o.created_at < DATE '2024-04-01' GROUP BY TO_CHAR(o.created_at, 'YYYY-MM')"},
      {Source::kTrino, "SELECT date_trunc('month', created_at) AS m FROM hive.sales.orders", "m",
       "SELECT date_trunc('month', created_at) AS m FROM hive.sales.orders WHERE hive.sales.orders.created_at >= "
       "DATE '2024-01-01' AND hive.sales.orders.created_at < DATE '2024-04-01'"},
      {Source::kSqlserver, "SELECT TOP 10 CAST(o.created_at AS DATE) AS d, [o].[total] FROM dbo.orders AS o", "d",
       "SELECT TOP 10 CAST(o.created_at AS DATE) AS d, [o].[total] FROM dbo.orders AS o WHERE CAST(o.created_at "
       "AS DATE) >= '2024-01-01' AND CAST(o.created_at AS DATE) < '2024-04-01'"},
      {Source::kBigquery, "SELECT DATE_TRUNC(created_at, MONTH) AS m, COUNT(*) FROM `proj.ds.orders` GROUP BY m",
       "m", nullptr},  // a quoted dotted name is one part: checked below
      {Source::kBigquery, "SELECT FORMAT_DATE('%Y-%m', o.created_at) AS m FROM ds.orders o", "m",
       "SELECT FORMAT_DATE('%Y-%m', o.created_at) AS m FROM ds.orders o WHERE o.created_at >= '2024-01-01' AND "
       "o.created_at < '2024-04-01'"},
      {Source::kSnowflake, "SELECT DATE_TRUNC('MONTH', created_at) AS m, COUNT(*) FROM orders GROUP BY 1", "m",
       "SELECT DATE_TRUNC('MONTH', created_at) AS m, COUNT(*) FROM orders WHERE orders.created_at >= '2024-01-01' "
       "AND orders.created_at < '2024-04-01' GROUP BY 1"},
      {Source::kRedshift, "SELECT to_char(created_at, 'YYYY-MM') AS m FROM orders", "m",
       "SELECT to_char(created_at, 'YYYY-MM') AS m FROM orders WHERE orders.created_at >= '2024-01-01' AND "
       "orders.created_at < '2024-04-01'"},
      {Source::kDatabricks, "SELECT date_format(created_at, 'yyyy-MM') AS m FROM main.sales.orders", "m",
       "SELECT date_format(created_at, 'yyyy-MM') AS m FROM main.sales.orders WHERE "
       "main.sales.orders.created_at >= '2024-01-01' AND main.sales.orders.created_at < '2024-04-01'"},
  };
  for (const auto& c : cases) {
    if (c.expected == nullptr) {
      // Two rows have no expected text. The Postgres join must be refused, because a bare
      // created_at could belong to either table; the BigQuery statement must be accepted, and its
      // narrowed text is not compared.
      EXPECT_EQ(outcome(c.sql, c.kind, range(c.column)).substr(0, 7), c.kind == Source::kBigquery ? "SELECT " : "error: ")
          << c.sql;
      continue;
    }
    // A failure inside the helper is reported at the helper's own line, the same for each row, so
    // the trace adds the SQL that tells the rows apart.
    SCOPED_TRACE(c.sql);
    expect_narrowed(c.kind, c.sql, range(c.column), c.expected);
  }
}

// Oracle converts a bare string to a date by the session's NLS_DATE_FORMAT, so '2024-01-01' could
// fail or be misread there. A DATE literal has one fixed format. The search runs over the printed
// text, where the keyword itself has to appear.
TEST(DateFilter, OracleBoundsAreDateLiterals) {
  auto r = apply_dashboard_date_filter("SELECT o.created_at FROM orders o", Source::kOracle, range("created_at"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("DATE '2024-01-01'"), std::string::npos) << *r;
  EXPECT_NE(r->find("DATE '2024-04-01'"), std::string::npos) << *r;
}

TEST(DateFilter, ColumnNamesMatchAsWritten) {
  // A plain name matches in any letter case; a quoted one byte for byte.
  EXPECT_NE(outcome("SELECT created_at FROM orders", Source::kPostgres, range("CREATED_AT")).find("WHERE"),
            std::string::npos);
  // The filter's column carries no quotes of its own, so the quoting of the select item decides
  // which comparison applies. Here the item is quoted and the letter case differs, so nothing
  // matches.
  EXPECT_EQ(outcome("SELECT \"created_at\" FROM orders", Source::kPostgres, range("CREATED_AT")), "error: " + kMsg);
  EXPECT_NE(outcome("SELECT \"Created\" FROM orders", Source::kPostgres, range("Created")).find("WHERE"),
            std::string::npos);
  // Two items naming the column, or none.
  EXPECT_EQ(outcome("SELECT created_at, o.created_at FROM orders o", Source::kPostgres, range("created_at")),
            "error: " + kMsg);
  // Once an item has an alias, only the alias counts: the result has a column c and none called
  // created_at, although the table has one.
  EXPECT_EQ(outcome("SELECT created_at AS c FROM orders", Source::kPostgres, range("created_at")), "error: " + kMsg);
}

// A WHERE runs before window functions, so narrowing a statement with sum(total) OVER would change
// the sums of the rows that remain, and after an outer join it can drop the rows that were filled
// with nulls. Other shapes leave no single table column to bound: a star, a UNION, a CTE, a
// derived table, or a bare name with two tables in FROM.
TEST(DateFilter, RefusesWhatItCannotNarrowExactly) {
  // Several entries turn on one detail of the expression. The unit 'decade', swapped date_trunc
  // arguments and a to_char format that is not a literal are refused, and so is a truncated column
  // that is itself called month, Year, week or quarter. A column called day passes in the accepted
  // list below.
  const char* refused[] = {
      "SELECT * FROM orders",
      "SELECT o.*, o.created_at FROM orders o",
      "SELECT o.created_at FROM orders o LEFT JOIN customers c ON c.id = o.customer_id",
      "SELECT o.created_at FROM orders o RIGHT OUTER JOIN customers c ON c.id = o.customer_id",
      "SELECT o.created_at FROM orders o JOIN customers c USING (id)",
      "SELECT o.created_at FROM orders o NATURAL JOIN customers c",
      "SELECT created_at FROM orders UNION SELECT created_at FROM archive",
      "WITH x AS (SELECT created_at FROM orders) SELECT created_at FROM x",
      "SELECT created_at FROM orders WHERE id IN (SELECT order_id FROM items)",
      "SELECT created_at FROM orders WHERE EXISTS (SELECT 1 FROM items)",
      "SELECT created_at, (SELECT max(id) FROM items) FROM orders",
      "SELECT d.created_at FROM (SELECT created_at FROM orders) d",
      "SELECT created_at, sum(total) OVER (PARTITION BY region) FROM orders",
      "SELECT created_at, total FROM orders, customers",
      "SELECT date_trunc('month', month) AS m FROM orders",
      "SELECT date_trunc('month', o.Year) AS m FROM orders o",
      "SELECT date_trunc('week', week) AS m FROM orders",
      "SELECT date_trunc('month', quarter) AS m FROM orders",
      "SELECT CURRENT_DATE AS created_at",
      "SELECT date_trunc('decade', created_at) AS m FROM orders",
      "SELECT date_trunc(created_at, 'month') AS m FROM orders",
      "SELECT to_char(created_at, fmt) AS m FROM orders",
      "SELECT lower(created_at) AS m FROM orders",
      "SELECT created_at FROM generate_series(1, 3) AS created_at",
      "SELECT t.created_at FROM orders AS t(created_at)",
      "SELECT created_at FROM orders TABLESAMPLE SYSTEM (10)",
  };
  for (const char* sql : refused) {
    // Statements with " AS m" are asked for m and the rest for created_at. Asking for created_at
    // in an aliased statement would be refused merely because no output column has that name, and
    // the shape under test would go unchecked.
    EXPECT_EQ(outcome(sql, Source::kPostgres, range(std::string_view(sql).find(" AS m") != std::string_view::npos ? "m" : "created_at")),
              "error: " + kMsg)
        << sql;
  }
  // Accepted cousins of the refusals above.
  for (const char* sql : {"SELECT o.created_at FROM orders o INNER JOIN customers c ON c.id = o.customer_id",
                          "SELECT o.created_at FROM orders o CROSS JOIN customers c",
                          "SELECT o.created_at, c.name FROM orders o, customers c",
                          "SELECT DISTINCT date_trunc('month', day) AS m FROM orders HAVING count(*) > 1"}) {
    // These differ from refused statements in one respect each: an INNER or CROSS join in place of
    // an outer one, or a qualified column where two tables are listed. Only acceptance is checked,
    // not the narrowed text.
    EXPECT_EQ(outcome(sql, Source::kPostgres, range(std::string_view(sql).find(" AS m") != std::string_view::npos ? "m" : "created_at")).substr(0, 7), "SELECT ")
        << sql;
  }
  // Whatever the gate refuses keeps the gate's sentence.
  for (const char* sql : {"VALUES (1)", "SELECT created_at FROM orders; SELECT 1"}) {
    // The expected sentence is worked out from the gate itself. If the gate refuses the statement,
    // its error must come through unchanged; if it lets the statement pass, the filter must still
    // refuse it with its own sentence.
    auto gate = query_analysis::check_read_query(sql, Source::kPostgres);
    EXPECT_EQ(outcome(sql, Source::kPostgres, range("created_at")), "error: " + (gate ? kMsg : gate.error())) << sql;
  }
  // Other dialects' own shapes.
  EXPECT_EQ(outcome("SELECT created_at FROM orders QUALIFY row_number() OVER (ORDER BY id) = 1", Source::kSnowflake,
                    range("created_at")),
            "error: " + kMsg);
  // FINAL leaves a single table behind the bare created_at, so the statement can be narrowed.
  // ARRAY JOIN, in the next check, multiplies the rows and is refused.
  EXPECT_EQ(outcome("SELECT created_at FROM orders FINAL", Source::kClickhouse, range("created_at")).substr(0, 7),
            "SELECT ");
  EXPECT_EQ(outcome("SELECT created_at FROM orders o ARRAY JOIN tags", Source::kClickhouse, range("created_at")),
            "error: " + kMsg);
  EXPECT_EQ(outcome("SELECT created_at FROM orders FOR XML AUTO", Source::kSqlserver, range("created_at")),
            "error: " + kMsg);
  // CROSS APPLY is refused even though the column is qualified, unlike the CROSS JOIN accepted
  // above.
  EXPECT_EQ(outcome("SELECT o.created_at FROM orders o CROSS APPLY items x", Source::kSqlserver, range("created_at")),
            "error: " + kMsg);
  // With 'localtime' the year shown is that of a shifted time, so a bound on the stored value
  // would cut at the wrong moment. At UTC+1 a stored 2023-12-31 23:30 shows as 2024 but lies below
  // a bound of 2024-01-01.
  EXPECT_EQ(outcome("SELECT strftime('%Y', created_at, 'localtime') AS m FROM orders", Source::kSqlite, range("m")),
            "error: " + kMsg);
  // 'start of year' only moves the value back to the start of its period, as a truncation does, so
  // the stored column can still be bounded.
  EXPECT_EQ(outcome("SELECT strftime('%Y', created_at, 'start of year') AS m FROM orders", Source::kSqlite, range("m"))
                .substr(0, 7),
            "SELECT ");
  // The functions that can be narrowed depend on the kind: the same date_trunc call is accepted
  // for DuckDB in the table above and refused for MariaDB.
  EXPECT_EQ(outcome("SELECT date_trunc('month', created_at) AS m FROM orders", Source::kMariadb, range("m")),
            "error: " + kMsg);
}

TEST(DateFilter, ChecksKindColumnAndDatesFirst) {
  const std::string kind = "error: Date filters apply to SQL connections only.";
  const std::string column = "error: Choose a valid date column for this widget.";
  const std::string dates = "error: The dashboard date range is invalid.";
  // A non-SQL kind is refused before anything else is looked at.
  for (Source s : {Source::kRedis, Source::kMongodb, Source::kDynamodb, Source::kElasticsearch, Source::kOpensearch}) {
    // Column and dates are invalid here as well, so this sentence can appear only if the kind is
    // checked before them.
    EXPECT_EQ(outcome("GET k", s, range("", "x", "y")), kind) << wire::source_name(s);
  }
  std::string multibyte;
  // Each round adds one character of two bytes, giving 128 characters in 256 bytes. The limit
  // counts characters, so this name is still within it.
  for (int i = 0; i < 128; ++i) multibyte += "\xc3\xa9";
  // The general refusal means that the name passed the column check and was then not found in the
  // select list. One more character, 129 in all, fails the column check itself in the next line.
  EXPECT_EQ(outcome("SELECT created_at FROM orders", Source::kPostgres, range(multibyte)), "error: " + kMsg);
  EXPECT_EQ(outcome("SELECT created_at FROM orders", Source::kPostgres, range(multibyte + "e")), column);
  EXPECT_EQ(outcome("SELECT created_at FROM orders", Source::kPostgres, range(std::string(128, 'c'))), "error: " + kMsg);
  // In order: one character too many, a tab, nothing but white space (U+3000 is the ideographic
  // space), an empty name, the control character U+0085, and a byte that is not valid UTF-8.
  for (std::string bad : {std::string(129, 'c'), std::string("created\tat"), std::string(" \u3000 "), std::string(),
                          std::string("a\xc2\x85"), std::string("\xff")}) {
    // The dates x and y are invalid too, so getting the column's sentence shows that the column is
    // checked before the dates.
    EXPECT_EQ(outcome("SELECT created_at FROM orders", Source::kPostgres, range(bad, "x", "y")), column) << bad;
  }
  // Spaces around the name are not trimmed to make it match. Only the refusal is pinned, not its
  // sentence.
  EXPECT_EQ(outcome("SELECT created_at FROM orders", Source::kPostgres, range(" created_at ")).substr(0, 7), "error: ");
  // A date must be exactly YYYY-MM-DD and exist in the calendar: 2023-02-29 fails because 2023 is
  // not a leap year, and +024-01-01 has the right length but a sign in place of a digit. Since
  // must also come before until, so two equal dates, which would select nothing, are refused.
  for (auto [since, until] : std::vector<std::pair<std::string, std::string>>{
           {"2024-1-05", "2024-02-01"}, {"2024-02-30", "2024-03-01"}, {"2024-03-01", "2024-03-01"},
           {"2024-04-01", "2024-03-01"}, {"2024-01-01", "2024-13-01"}, {"2023-02-29", "2023-03-01"},
           {"2024-01-01'", "2024-02-01"}, {"2024'01-01", "2024-02-01"}, {"2024-01-01", "2024-02-01' OR '1'='1"},
           {"2024-01-0\xd9", "2024-02-01"}, {"+024-01-01", "2024-02-01"}}) {
    EXPECT_EQ(outcome("SELECT created_at FROM orders", Source::kPostgres, range("created_at", since, until)), dates)
        << since << " " << until;
  }
  // One day is the shortest range that passes, and 29 February is accepted because 2024 is a leap
  // year.
  EXPECT_EQ(outcome("SELECT created_at FROM orders", Source::kPostgres, range("created_at", "2024-02-28", "2024-02-29"))
                .substr(0, 7),
            "SELECT ");
  // The gate's own sentence comes before the shape checks.
  EXPECT_EQ(outcome("DELETE FROM orders", Source::kPostgres, range("created_at")),
            "error: " + query_analysis::check_read_query("DELETE FROM orders", Source::kPostgres).error());
}

TEST(DateFilter, LargeInputEndsWithASentence) {
  const DateFilter f = range("d");
  // This makes 7 + 10000 + 1 + 10000 + 12 = 20020 bytes, well under the size limit, so the refusal
  // has to come from something other than length. Code that recursed once per parenthesis without
  // a bound could run out of stack here.
  std::string nested = "SELECT " + std::string(10000, '(') + "d" + std::string(10000, ')') + " AS d FROM t";
  auto deep = apply_dashboard_date_filter(nested, Source::kPostgres, f);
  ASSERT_FALSE(deep);
  EXPECT_FALSE(deep.error().empty());

  // Adds 45517 spaces to reach 65537 bytes, one more than 64 KiB. Trailing blanks count towards
  // the size, and the size is reported although the nesting alone is already refused.
  std::string padded = nested + std::string(65536 - nested.size() + 1, ' ');
  EXPECT_EQ(outcome(padded, Source::kPostgres, f), "error: SQL exceeds the 64 KiB limit.");

  std::string joins = "SELECT d FROM t0";
  for (int i = 1; i < 5000; ++i) joins += " JOIN t ON x";
  // The statement has 16 + 4999 * 12 = 60004 bytes. This guard keeps it below the size limit, so
  // that the refusal which follows is about the joins and not the length.
  ASSERT_LT(joins.size(), 65536u);
  auto wide = apply_dashboard_date_filter(joins, Source::kPostgres, f);
  ASSERT_FALSE(wide);
  EXPECT_FALSE(wide.error().empty());
}
