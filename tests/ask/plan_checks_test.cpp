// The pure checks of an ask's plan, as tables of cases: the plan's format and limits, SQL or a
// clarification, the count columns derived from the SQL, the reporting period proven from the
// query's predicates (SQLite's julianday forms in a named zone too), currencies, ratios and
// coverage, the coverage gate against the discovered NOT NULL fields, the plan retry turns and
// the model's table selection.
#include <gtest/gtest.h>

#include "ai_context/ai_context.hpp"
#include "ask/ask_plans.hpp"
#include "wire/value.hpp"

namespace ask = tessary::ask;
namespace ac = tessary::ai_context;
using tessary::wire::Row;
using tessary::wire::Source;
using tessary::wire::Value;

namespace {

// A malformed literal is reported with its text, and the default Value returned in its place lets
// the remaining cases run.
Value parse(std::string_view text) {
  auto v = tessary::wire::parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Used for SQL and for table names, so quotes inside them are escaped before they are placed in
// JSON text.
std::string quoted(std::string_view s) { return tessary::wire::to_json(Value::string(std::string(s))); }

// A plan object around `sql` (JSON text or null) with `rest` appended as further members.
std::string plan_text(std::string_view sql, std::string_view rest = "") {
  // `sql` goes in as it stands, so a query must first pass through quoted(), while "null" is given
  // bare. plan_text("null") yields {"sql":null,"explanation":"e","assumptions":[]}.
  std::string out = "{\"sql\":" + std::string(sql) + ",\"explanation\":\"e\",\"assumptions\":[]";
  if (!rest.empty()) out += "," + std::string(rest);
  return out + "}";
}

// Turns a parse into one comparable string: "ok" or the error sentence. The SQL rules depend on
// the source, which is PostgreSQL unless a case says otherwise.
std::string outcome(std::string_view json, Source kind = Source::kPostgres) {
  auto p = ask::parse_model_plan(parse(json), kind);
  return p ? "ok" : p.error();
}

// `analytics` is raw JSON for the member's value, so a case can also pass malformed or oversized
// metadata.
std::string analytics_outcome(std::string_view sql, std::string_view analytics, Source kind = Source::kPostgres) {
  return outcome(plan_text(quoted(sql), "\"analytics\":" + std::string(analytics)), kind);
}

// These sentences are compared whole, so a change of wording in the checks has to be repeated
// here.
constexpr std::string_view kFormat = "Model did not return the required query-plan format.";
constexpr std::string_view kExclusive = "Model must return SQL or a clarification, exclusively.";
constexpr std::string_view kPeriod =
    "Reporting dates must match inclusive start and exclusive end predicates on the same SQL date field.";
constexpr std::string_view kCoverageShape =
    "Coverage metadata requires distinct result columns backed by COUNT(field) expressions.";
constexpr std::string_view kNonNull =
    "Coverage record count must use a known non-null fact field; otherwise omit coverage metadata and state the "
    "limitation.";

// The zone is inserted as raw JSON: the default is a bare null, and a named zone must bring its
// own quotes, as in march("\"UTC\""). The end is exclusive, so the period covers March 1 to March
// 31.
std::string march(std::string_view zone = "null") {
  return R"({"reportingPeriod":{"start":"2024-03-01","endExclusive":"2024-04-01","timeZone":)" + std::string(zone) + "}}";
}

}  // namespace

TEST(PlanParsing, FormatLimitsAndExclusivity) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const std::string ok_sql = quoted("SELECT id FROM orders");
  // Sixteen assumptions are at the limit and seventeen one past it, so the pair fixes the exact
  // boundary.
  std::string seventeen = "[", sixteen = "[";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"a\"";
  for (int i = 0; i < 16; ++i) sixteen += std::string(i ? "," : "") + "\"a\"";
  seventeen += "]";
  sixteen += "]";
  // The limits are tried from both sides where it matters: an explanation of 8000 characters
  // passes and 8001 fails. SQL and a clarification exclude each other, and one of them must be
  // there. A clarification of three blanks counts as none, so with a null sql it gets the same
  // refusal as a plan with neither. The array form may have four elements but not seven, and a
  // bare JSON string is no plan. The line chart fails because its x and y are null.
  const std::vector<Case> cases = {
      {plan_text(ok_sql), "ok"},
      {plan_text(ok_sql, "\"extra\":1"), std::string(kFormat)},
      {plan_text(ok_sql, R"("analytics":{"currencies":[],"notes":1})"), std::string(kFormat)},
      {R"({"sql":"SELECT 1","explanation":"e"})", std::string(kFormat)},
      {R"({"sql":"SELECT 1","explanation":null,"assumptions":[]})", std::string(kFormat)},
      {R"(["SELECT id FROM orders","e",[],null])", "ok"},
      {R"(["SELECT id FROM orders","e",[],null,null,null,null])", std::string(kFormat)},
      {"\"SELECT 1\"", std::string(kFormat)},
      // The model's own count and supporting columns are dropped, not refused.
      {plan_text(ok_sql, R"("analytics":{"countColumns":["x"],"supportingColumns":[]})"), "ok"},
      {plan_text(ok_sql, "\"clarification\":\"Which year?\""), std::string(kExclusive)},
      {plan_text("null", "\"clarification\":\"   \""), std::string(kExclusive)},
      {plan_text("null", "\"clarification\":\"Which year?\""), "ok"},
      {plan_text("null"), std::string(kExclusive)},
      {R"({"sql":"SELECT 1","explanation":")" + std::string(8000, 'e') + R"(","assumptions":[]})", "ok"},
      {R"({"sql":"SELECT 1","explanation":")" + std::string(8001, 'e') + R"(","assumptions":[]})", "Model plan exceeds limits."},
      {R"({"sql":"SELECT 1","explanation":"e","assumptions":)" + sixteen + "}", "ok"},
      {R"({"sql":"SELECT 1","explanation":"e","assumptions":)" + seventeen + "}", "Model plan exceeds limits."},
      {plan_text("null", "\"clarification\":\"" + std::string(2001, 'c') + "\""), "Model plan exceeds limits."},
      // The read-only gate decides every SQL text.
      {plan_text(quoted("DELETE FROM orders")), "ok?"},
      {plan_text(quoted("SELECT 1; SELECT 2")), "ok?"},
      {plan_text(ok_sql, R"("visualization":{"kind":"line","title":"t","x":null,"y":null})"),
       "Chart bindings do not match the chart type."},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.json);
    // "ok?" marks the cases where a refusal is required but its wording is left open, since the
    // text comes from the read-only gate.
    if (c.expected == "ok?") {
      EXPECT_NE(got, "ok") << c.json;
    } else {
      // The cut to 160 characters keeps the 8001-character case from flooding the failure output.
      EXPECT_EQ(got, c.expected) << c.json.substr(0, 160);
    }
  }
}

TEST(PlanParsing, CountColumnsAreDerivedFromTheSql) {
  struct Case {
    std::string sql;
    Source kind;
    std::vector<std::string> counts;
  };
  // An empty list means that no output is claimed to be a count. One doubtful output clears the
  // whole list: a second column named n, or the unnamed price * 2 beside a good COUNT. A filtered
  // or windowed COUNT and a UNION yield nothing either. The function name is judged by source:
  // pg_catalog.count is a count in PostgreSQL but not in MySQL, and count_big is one in SQL
  // Server. A plain column such as t.region does no harm.
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) AS orders, COUNT(DISTINCT customer_id) AS customers FROM o", Source::kPostgres,
       {"orders", "customers"}},
      {"SELECT COUNT(*) AS n, n FROM o", Source::kPostgres, {}},
      {"SELECT COUNT(*) AS n, price * 2 FROM o", Source::kPostgres, {}},
      {"SELECT pg_catalog.count(*) AS n FROM o", Source::kPostgres, {"n"}},
      {"SELECT pg_catalog.count(*) AS n FROM o", Source::kMysql, {}},
      {"SELECT COUNT(x) FILTER (WHERE x > 1) AS n FROM o", Source::kPostgres, {}},
      {"SELECT COUNT(x) OVER () AS n FROM o", Source::kPostgres, {}},
      {"SELECT count_big(*) AS n, t.region FROM o t", Source::kSqlserver, {"n"}},
      {"SELECT COUNT(*) AS n FROM a UNION SELECT COUNT(*) AS n FROM b", Source::kPostgres, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask::derive_count_columns(c.kind, c.sql), c.counts) << c.sql;

  // The answer has no analytics member; the parser creates one because the SQL has a count to
  // report.
  auto p = ask::parse_model_plan(parse(plan_text(quoted("SELECT COUNT(*) AS n FROM orders"))), Source::kPostgres);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->analytics);
  EXPECT_EQ(p->analytics->count_columns, (std::vector<std::string>{"n"}));
  // The written form includes the derived countColumns, while the empty ratios and supporting
  // columns do not appear at all.
  EXPECT_EQ(ask::write_plan(*p),
            R"({"sql":"SELECT COUNT(*) AS n FROM orders","explanation":"e","assumptions":[],"clarification":null,)"
            R"("visualization":null,"analytics":{"reportingPeriod":null,"currencies":[],"coverage":[],"countColumns":["n"]}})");
  // Read back, the written count columns are derived again, not trusted.
  auto again = ask::parse_model_plan(parse(ask::write_plan(*p)), Source::kPostgres);
  ASSERT_TRUE(again);
  // Writing and reading must round-trip to an equal plan, even though the reader discards the
  // countColumns it is given.
  EXPECT_EQ(*again, *p);
  // The alias exists and EUR is a valid code, so the refusal comes purely from n being a COUNT
  // output.
  EXPECT_EQ(analytics_outcome("SELECT COUNT(*) AS n FROM orders", R"({"currencies":[{"column":"n","currency":"EUR"}]})"),
            "COUNT columns measure cardinality, not currency. Remove currency metadata from count outputs.");
  EXPECT_EQ(analytics_outcome("SELECT COUNT(*) AS n FROM orders", R"({"ratios":["n"]})"),
            "COUNT columns measure cardinality, not ratios. Remove ratio metadata from count outputs.");
}

// A claimed period passes when the WHERE or JOIN conditions hold one inclusive lower bound and one
// exclusive upper bound on the same expression, equal to the claimed dates. An OR beside the
// bounds, or a second lower bound on the field, breaks the proof. So does `<= '2024-03-31'`,
// because the end has to be exclusive.
TEST(PlanAnalytics, ReportingPeriodIsProvenFromThePredicates) {
  struct Case {
    std::string sql;
    std::string analytics;
    // Selects which date forms count as proof. SQLite needs julianday() or date() around the
    // field, and a bare text comparison is refused there.
    Source kind;
    std::string expected;
  };
  // Most cases append just their predicates to this prefix, so what differs between them is the
  // date logic.
  const std::string sel = "SELECT SUM(total) AS revenue FROM orders WHERE ";
  // Literals ending in Z are instants, so they must fall on midnight in the claimed zone. Berlin's
  // March 1 begins at 2024-02-29T23:00Z, which is why the Z bounds fit UTC and fail for Berlin;
  // literals without an offset pass. Kolkata is 5:30 ahead, so its March 1 begins at
  // 2024-02-29T18:30Z. SQLite may compare with that instant directly, or shift the field by
  // '+05:30' and compare with 00:00Z. A shift of '+05:00' misses midnight by half an hour, and an
  // unknown zone proves nothing.
  const std::vector<Case> cases = {
      {sel + "order_date >= '2024-03-01' AND order_date < '2024-04-01'", march(), Source::kPostgres, "ok"},
      {sel + "order_date >= '2024-03-01' AND order_date <= '2024-03-31'", march(), Source::kPostgres, std::string(kPeriod)},
      {sel + "(order_date >= '2024-03-01' AND order_date < '2024-04-01') OR status = 'x'", march(), Source::kPostgres,
       std::string(kPeriod)},
      {sel + "'2024-03-01' <= d AND '2024-04-01' > d", march(), Source::kPostgres, "ok"},
      {sel + "d >= '2024-03-01' AND d < '2024-04-01' AND d >= '2024-01-01'", march(), Source::kPostgres,
       std::string(kPeriod)},
      {sel + "date(d) >= '2024-03-01' AND d < '2024-04-01'", march(), Source::kMysql, std::string(kPeriod)},
      {sel + "date(d) >= '2024-03-01' AND date(d) < '2024-04-01'", march(), Source::kMysql, "ok"},
      {sel + "d >= DATE '2024-03-01' AND d < CAST('2024-04-01' AS date)", march(), Source::kPostgres, "ok"},
      {sel + "d >= '2024-03-01T00:00:00Z' AND d < '2024-04-01T00:00:00Z'", march("\"UTC\""), Source::kPostgres, "ok"},
      {sel + "d >= '2024-03-01T00:00:00Z' AND d < '2024-04-01T00:00:00Z'", march("\"Europe/Berlin\""), Source::kPostgres,
       std::string(kPeriod)},
      {sel + "d >= '2024-03-01 00:00:00' AND d < '2024-04-01 00:00:00'", march("\"Europe/Berlin\""), Source::kPostgres, "ok"},
      {sel + "d >= '2024-03-01 00:00:01' AND d < '2024-04-01'", march("\"UTC\""), Source::kPostgres, std::string(kPeriod)},
      {"SELECT SUM(o.total) AS revenue FROM orders o JOIN days c ON c.d >= '2024-03-01' AND c.d < '2024-04-01'", march(),
       Source::kPostgres, "ok"},
      // SQLite keeps dates as text: julianday with the zone's offset, or date() in UTC.
      {sel + "julianday(created_at, '+05:30') >= julianday('2024-03-01T00:00:00Z') AND "
             "julianday(created_at, '+05:30') < julianday('2024-04-01T00:00:00Z')",
       march("\"Asia/Kolkata\""), Source::kSqlite, "ok"},
      {sel + "julianday(created_at, '+05:00') >= julianday('2024-03-01T00:00:00Z') AND "
             "julianday(created_at, '+05:00') < julianday('2024-04-01T00:00:00Z')",
       march("\"Asia/Kolkata\""), Source::kSqlite, std::string(kPeriod)},
      {sel + "julianday(created_at) >= julianday('2024-02-29T18:30:00Z') AND "
             "julianday(created_at) < julianday('2024-03-31T18:30:00Z')",
       march("\"Asia/Kolkata\""), Source::kSqlite, "ok"},
      {sel + "julianday(created_at, '+05:30') >= julianday('2024-03-01T00:00:00Z') AND "
             "julianday(created_at, '+05:30') < julianday('2024-04-01T00:00:00Z')",
       march("\"Nowhere/Atlantis\""), Source::kSqlite, std::string(kPeriod)},
      {sel + "date(created_at) >= '2024-03-01' AND date(created_at) < '2024-04-01'", march("\"UTC\""), Source::kSqlite, "ok"},
      {sel + "created_at >= '2024-03-01' AND created_at < '2024-04-01'", march("\"UTC\""), Source::kSqlite,
       std::string(kPeriod)},
      // The period itself.
      {sel + "d >= '2024-03-01'", R"({"reportingPeriod":{"start":"2024-03-01","endExclusive":"2024-03-01"}})",
       Source::kPostgres, "Analytics reporting period must use valid start and exclusive end dates."},
      {sel + "d >= '2024-03-01'", R"({"reportingPeriod":{"start":"2024-02-30","endExclusive":"2024-03-01"}})",
       Source::kPostgres, "Analytics reporting period must use valid start and exclusive end dates."},
      {sel + "d >= '2024-03-01'", march("\"Europe Berlin\""), Source::kPostgres,
       "Analytics reporting period must use valid start and exclusive end dates."},
      {sel + "d >= '2024-03-01'", R"({"currencies":[],"coverage":[],"ratios":[]})", Source::kPostgres, "ok"},
      {"SELECT 1 AS a UNION SELECT 2", march(), Source::kPostgres, "Analytics columns require an explicit SELECT projection."},
      {"SELECT o.total FROM orders o RIGHT JOIN c ON c.id = o.id WHERE o.d >= '2024-03-01' AND o.d < '2024-04-01'", march(),
       Source::kPostgres, "Coverage metadata for RIGHT/FULL joins requires a simpler fact-side aggregate."},
  };
  // Three cases share a WHERE clause with no upper bound and still get the message about the
  // dates, not the one about predicates: the period is validated first. Equal start and end make
  // an empty period, February 30 is not a date even in the leap year 2024, and "Europe Berlin" is
  // not a zone name. With no period claimed, the same open-ended clause passes.
  for (const auto& c : cases) EXPECT_EQ(analytics_outcome(c.sql, c.analytics, c.kind), c.expected) << c.sql;
  // With sql null there are no predicates to prove the period from, so analytics beside a
  // clarification are refused.
  EXPECT_EQ(outcome(plan_text("null", "\"clarification\":\"q\",\"analytics\":" + march())), "Analytics columns require a query.");
}

// The LEFT JOIN cases turn on customers without orders. Such a customer still produces one joined
// row, in which the order columns are NULL: COUNT(*) and COUNT(c.id) give 1, COUNT(o.id) gives 0.
// The first two would report a matched order that does not exist, so just the count on the orders
// side is accepted.
TEST(PlanAnalytics, CurrenciesRatiosAndCoverage) {
  struct Case {
    std::string sql;
    std::string analytics;
    std::string expected;
  };
  const std::string currency = "Currency metadata requires an explicit result column and a three-letter ISO currency.";
  const std::string ratio = "Ratio metadata requires a unique explicit result column that is not a currency output.";
  // Gives the cases a sum, a count of rows, a count of non-null amounts and an average, all from
  // the same rows, so that a refusal comes from the metadata and not from the query.
  const std::string sums = "SELECT SUM(amount) AS revenue, COUNT(*) AS matched, COUNT(amount) AS known, AVG(x) AS share FROM orders";
  // The nine entries are valid one by one, so it is their number that is refused.
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"column":"revenue","currency":"EUR"})";
  nine += "]";
  // XAU has the right shape and is still refused, so three capital letters are not enough for a
  // currency. A ratio may be named once and may not also be a currency. For coverage, matched has
  // to count rows and known has to count the summed field: swapping them fails, and so does using
  // revenue itself as a count. Once revenue has a currency, the non-null count becomes mandatory.
  // A SUM over CASE skips rows that COUNT(*) includes, so it cannot be covered, while rounding and
  // scaling the amount keeps the same rows.
  const std::vector<Case> cases = {
      {sums, R"({"currencies":[{"column":"revenue","currency":"EUR"}]})", "ok"},
      {sums, R"({"currencies":[{"column":"revenue","currency":"usd"}]})", currency},
      {sums, R"({"currencies":[{"column":"revenue","currency":"XAU"}]})", currency},
      {sums, R"({"currencies":[{"column":"price","currency":"EUR"}]})", currency},
      {sums, R"({"currencies":)" + nine + "}", "Analytics metadata exceeds limits."},
      {sums, R"({"ratios":["share"]})", "ok"},
      {sums, R"({"ratios":["share","share"]})", ratio},
      {sums, R"({"currencies":[{"column":"revenue","currency":"EUR"}],"ratios":["revenue"]})", ratio},
      {"SELECT a AS x, b AS x FROM t", R"({"ratios":["x"]})", "Analytics require unique result column names."},
      {sums, R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched","nonNullRowsColumn":"known"}]})", "ok"},
      {sums, R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"revenue"}]})", std::string(kCoverageShape)},
      {sums, R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"known","nonNullRowsColumn":"matched"}]})",
       std::string(kCoverageShape)},
      {sums, R"({"currencies":[{"column":"revenue","currency":"EUR"}],"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched"}]})",
       "Monetary coverage requires the COUNT(raw metric) column to distinguish NULL costs."},
      {"SELECT SUM(CASE WHEN paid THEN amount END) AS revenue, COUNT(*) AS matched FROM orders",
       R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched"}]})",
       "Coverage requires the metric and raw COUNT columns to share the same WHERE/JOIN/GROUP BY rows. Conditional, "
       "filtered or windowed aggregates need independently proven coverage; omit unproven coverage or return grouped "
       "rows instead."},
      {"SELECT SUM(ROUND(amount * 1.2, 2)) AS revenue, COUNT(*) AS matched FROM orders",
       R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched"}]})", "ok"},
      // Over a LEFT JOIN only the optional (fact) side's counts prove coverage.
      {"SELECT c.name, SUM(o.total) AS revenue, COUNT(o.id) AS matched FROM customers c LEFT JOIN orders o ON o.cid = c.id GROUP BY c.name",
       R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched"}]})", "ok"},
      {"SELECT c.name, SUM(o.total) AS revenue, COUNT(c.id) AS matched FROM customers c LEFT JOIN orders o ON o.cid = c.id GROUP BY c.name",
       R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched"}]})", std::string(kCoverageShape)},
      {"SELECT c.name, SUM(o.total) AS revenue, COUNT(*) AS matched FROM customers c LEFT JOIN orders o ON o.cid = c.id GROUP BY c.name",
       R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched"}]})", std::string(kCoverageShape)},
      {"SELECT SUM(o.total) AS revenue, COUNT(o.id) AS matched, COUNT(c.total) AS known FROM customers c LEFT JOIN orders o ON o.cid = c.id LEFT JOIN credits c2 ON c2.id = c.id",
       R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched","nonNullRowsColumn":"known"}]})",
       std::string(kCoverageShape)},
  };
  // The analytics are printed with the SQL because many cases share the text in `sums` and could
  // not be told apart without them.
  for (const auto& c : cases) EXPECT_EQ(analytics_outcome(c.sql, c.analytics), c.expected) << c.sql << " " << c.analytics;
}

TEST(PlanCoverage, CountedFieldsMustBeDiscoveredNotNull) {
  // The cells are schema, table, column, type and nullability, the last as the text "YES" or "NO".
  // The type is the same throughout because these cases turn on nullability and names.
  auto row = [](std::string s, std::string t, std::string c, std::string nullable) {
    return Row{s, t, c, std::string("integer"), nullable};
  };
  // id occurs in both orders and items on purpose, so an unqualified id becomes ambiguous once the
  // two are joined.
  const std::vector<Row> rows = {row("public", "orders", "id", "NO"), row("public", "orders", "total", "YES"),
                                 row("public", "items", "id", "NO")};
  // The context stores the address of rows, which therefore has to stay alive for every call of
  // gate.
  ask::CoverageContext context{Source::kPostgres, &rows, std::nullopt};
  // Runs the full path from plan text to coverage check. The analytics name no currency, because a
  // monetary metric would also need a non-null count column and be refused for that reason first.
  auto gate = [&](std::string_view sql, std::string_view matched = "matched") {
    const std::string analytics =
        R"({"coverage":[{"valueColumn":"revenue","matchedRowsColumn":")" + std::string(matched) + "\"}]}";
    auto p = ask::validate_plan_coverage(parse(plan_text(quoted(sql), "\"analytics\":" + analytics)), context);
    return p ? std::string("ok") : p.error();
  };
  const std::string fact = "Coverage record count must use a discovered fact field.";
  // The alias o has to be resolved to orders before id can be found and seen to be NOT NULL.
  EXPECT_EQ(gate("SELECT SUM(o.total) AS revenue, COUNT(o.id) AS matched FROM orders o"), "ok");
  EXPECT_EQ(gate("SELECT SUM(total) AS revenue, COUNT(id) AS matched FROM public.orders"), "ok");
  // total may be NULL, so counting it would miss rows: with 10 orders, 2 of them without a total,
  // it gives 8 and hides the gap that coverage is meant to show.
  EXPECT_EQ(gate("SELECT SUM(o.total) AS revenue, COUNT(o.total) AS matched FROM orders o"), kNonNull);
  // COUNT(*) names no field, so there is no nullability to look up.
  EXPECT_EQ(gate("SELECT SUM(total) AS revenue, COUNT(*) AS matched FROM orders"), "ok");
  // Both joined tables have an id, so the counted field cannot be tied to one fact table, although
  // it is NOT NULL in each.
  EXPECT_EQ(gate("SELECT SUM(o.total) AS revenue, COUNT(id) AS matched FROM orders o JOIN items i ON i.id = o.id"), fact);
  // x is not an alias of this query, which is a fault of shape and gets a different sentence from
  // a field that discovery cannot place.
  EXPECT_EQ(gate("SELECT SUM(o.total) AS revenue, COUNT(x.id) AS matched FROM orders o"), kCoverageShape);
  // A name the discovery never showed is refused before the coverage rules.
  EXPECT_EQ(gate("SELECT SUM(total) AS revenue, COUNT(id) AS matched FROM invoices"),
            "AI proposed a table outside the captured schema: invoices. Refresh the schema or clarify the selected tables.");
  // A clarification passes with no discovery at all; the plan keeps the model's own SQL.
  ask::CoverageContext empty{Source::kPostgres, nullptr, std::nullopt};
  // The rows pointer is null here. That is accepted because a clarification has no SQL whose names
  // would need looking up.
  EXPECT_TRUE(ask::validate_plan_coverage(parse(plan_text("null", "\"clarification\":\"Which?\"")), empty));
  auto kept = ask::validate_plan_coverage(parse(plan_text(quoted("select id from ORDERS"))), context);
  ASSERT_TRUE(kept);
  // ORDERS is matched to the discovered orders regardless of case, yet the plan must return the
  // text exactly as given.
  EXPECT_EQ(*kept->sql, "select id from ORDERS");
}

TEST(PlanRetry, AppendsThePreviousAnswerAndTheRetryTurn) {
  // The quote, backslash and newline test the escaping, since the reason ends up in JSON text that
  // is itself a string inside the JSON request.
  const std::string reason = "Bad \"quote\" \\ and\nnewline";
  Value chat = parse(R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],"max_tokens":2048})");
  // The request is changed in place; the return value just says whether that worked.
  ASSERT_TRUE(ask::build_plan_retry_request("openai", chat, "{\"sql\":null}", reason));
  // The expected text stops right before the content of the new user turn, so everything ahead of
  // it is fixed exactly, while the wording of the task stays free.
  const std::string start =
      R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant","content":"{\"sql\":null}"},{"role":"user","content":)";
  EXPECT_EQ(tessary::wire::to_json(chat).substr(0, start.size()), start);
  // Settings outside the message list must survive the retry, here the token limit with its number
  // text intact.
  EXPECT_EQ(chat.find("max_tokens")->number_text(), "2048");
  // Index 3 follows from the order: system, user, the assistant's previous answer, then the retry
  // turn.
  const Value& turn = chat.find("messages")->items()[3];
  // The turn's content is a string holding JSON, so a second parse is needed to reach its members.
  // The reason must come back unchanged after both layers of escaping.
  auto message = parse(turn.find("content")->as_string());
  ASSERT_EQ(message.members().size(), 2u);
  EXPECT_EQ(message.members()[0].key, "task");
  EXPECT_EQ(message.find("reason")->as_string(), reason);
  // Here the system text stands outside the messages, so the list starts with the user turn: the
  // previous answer lands at index 1 and the retry turn at 2. An empty reason is still written as
  // a member.
  Value claude = parse(R"({"model":"m","system":"s","messages":[{"role":"user","content":"u"}]})");
  ASSERT_TRUE(ask::build_plan_retry_request("claude", claude, "{}", ""));
  EXPECT_EQ(claude.find("messages")->items()[1].find("role")->as_string(), "assistant");
  EXPECT_EQ(parse(claude.find("messages")->items()[2].find("content")->as_string()).find("reason")->as_string(), "");
  // This provider keeps its turns under "contents" with the text inside "parts", and the previous
  // answer takes the role "model" instead of "assistant".
  Value gemini = parse(R"({"systemInstruction":{"parts":[{"text":"s"}]},"contents":[{"role":"user","parts":[{"text":"u"}]}],"generationConfig":{"maxOutputTokens":2048}})");
  ASSERT_TRUE(ask::build_plan_retry_request("gemini", gemini, "{}", "r"));
  EXPECT_EQ(tessary::wire::to_json(gemini).find(R"({"role":"model","parts":[{"text":"{}"}]})") != std::string::npos, true);
  // One original turn plus the previous answer and the retry turn.
  EXPECT_EQ(gemini.find("contents")->items().size(), 3u);
  EXPECT_EQ(tessary::wire::to_json(*gemini.find("generationConfig")), R"({"maxOutputTokens":2048})");
  // The three bodies have messages as an object, as a string, and not at all. None offers a list
  // to append to.
  for (std::string_view broken : {R"({"messages":{}})", R"({"messages":"x"})", R"({"contents":[]})"}) {
    Value body = parse(broken);
    auto r = ask::build_plan_retry_request("openai", body, "{}", "r");
    ASSERT_FALSE(r) << broken;
    EXPECT_EQ(r.error(), "Missing original payload.");
    // A refused request must be left exactly as it was, so a failure cannot leave half of the two
    // turns behind.
    EXPECT_EQ(tessary::wire::to_json(body), broken);
  }
}

TEST(SchemaSelection, ChoiceIsHeldToTheCatalogue) {
  std::vector<Row> rows;
  // Forty tables, main.t0 to main.t39, are enough to go past the limits on both the choice and the
  // combined list.
  for (int i = 0; i < 40; ++i) rows.push_back(Row{std::string("main"), "t" + std::to_string(i), std::string("id")});
  // A missing schema gives an ID with nothing before the dot, ".loose", which is the form the
  // answer has to use.
  rows.push_back(Row{std::nullopt, std::string("loose"), std::string("id")});
  // The range is half open: ids(0, 8) gives the eight IDs main.t0 to main.t7.
  auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("main.t" + std::to_string(i));
    return out;
  };
  auto list = [](const std::vector<std::string>& tables) {
    std::string out = "{\"tables\":[";
    // The leading :: switches off argument-dependent lookup, which could also find std::quoted for
    // a std::string argument.
    for (std::size_t i = 0; i < tables.size(); ++i) out += std::string(i ? "," : "") + ::quoted(tables[i]);
    return out + "]}";
  };
  // Joins the accepted IDs in order, with a blank after each, so one string shows both content and
  // order. `required` holds tables that must be in the result whatever the model chose.
  auto check = [&](std::string_view answer, const std::vector<std::string>& required = {}) {
    auto r = ac::validate_schema_selection(parse(answer), rows, required);
    if (!r) return r.error();
    std::string out;
    for (const auto& t : *r) out += t + " ";
    return out;
  };
  const std::string shape = "Schema selection did not return the required table list.";
  const std::string count = "Schema selection must choose between one and eight tables. Mention the relevant tables to narrow this request.";
  const std::string outside = "Schema selection referenced a table outside the captured catalog. Refresh or clarify the tables.";
  EXPECT_EQ(check(R"({"tables":["main.t1"]})"), "main.t1 ");
  // In the array form the table list is the first element of an outer array, hence the double
  // brackets.
  EXPECT_EQ(check(R"([["main.t1"]])"), "main.t1 ");
  EXPECT_EQ(check(R"({"tables":[]})"), count);
  // ids(0, 9) has nine entries, one above the stated maximum, and gets the same sentence as an
  // empty list.
  EXPECT_EQ(check(list(ids(0, 9))), count);
  EXPECT_EQ(check(R"({"tables":["main.t1"],"why":"x"})"), shape);
  EXPECT_EQ(check(R"({"tables":[1]})"), shape);
  // x.y is not in the catalogue either, so this also fixes the order: duplicates are reported
  // before unknown tables.
  EXPECT_EQ(check(R"({"tables":["x.y","x.y"]})"), "Schema selection contains duplicate table IDs.");
  // IDs are compared with case, so T1 does not stand for t1.
  EXPECT_EQ(check(R"({"tables":["main.T1"]})"), outside);
  EXPECT_EQ(check(R"({"tables":[".loose"]})"), ".loose ");
  // The model's order is kept and missing required tables are added at the end. main.t1 is in both
  // lists and appears once.
  EXPECT_EQ(check(R"({"tables":["main.t2","main.t1"]})", {"main.t1", "main.t3"}), "main.t2 main.t1 main.t3 ");
  // Required tables do not count towards the eight the model may choose, but the total is limited.
  // ids(8, 33) adds 25 to the 8 chosen, and 33 is too many.
  EXPECT_EQ(check(list(ids(0, 8)), ids(8, 33)), "Selected tables exceed the focused context limit. Mention fewer tables.");
  // With 24 required tables the total is 32, which still passes. The blank after main.t31 makes
  // the search match that whole ID.
  EXPECT_NE(check(list(ids(0, 8)), ids(8, 32)).find("main.t31 "), std::string::npos);
}
