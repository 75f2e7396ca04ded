// Runs the coverage gate (plan format, the read-only gate, the analytics proofs, the names held to
// the discovered schema, the coverage counts held to its NOT NULL fields) on a plan with a
// reporting period, a currency and coverage over an analytic PostgreSQL SELECT, and prints each
// time beside libpg_query's parse of the same SQL, with the ratio: the price of every check over
// one bare parse of the query.
#include <pg_query.h>

#include <cstdio>
#include <string>

#include "ask/ask_plans.hpp"
#include "lib/connectors.hpp"
#include "query_analysis/query_analysis.hpp"
#include "support/timing.hpp"
#include "wire/source.hpp"
#include "wire/value.hpp"

namespace {

using tessary::wire::Row;
using tessary::wire::Source;
using tessary::wire::Value;

// An analytic read with `extra` further grouped columns, its period in WHERE.
std::string make_sql(int extra) {
  std::string items = "SELECT c.region";
  std::string groups = " GROUP BY c.region";
  for (int i = 0; i < extra; ++i) {
    items += ", c.attr" + std::to_string(i);
    groups += ", c.attr" + std::to_string(i);
  }
  items += ", SUM(o.total) AS revenue, COUNT(o.id) AS matched, COUNT(o.total) AS known";
  return items +
         " FROM sales.orders o JOIN sales.customers c ON c.id = o.customer_id"
         " WHERE o.ordered_at >= '2024-03-01' AND o.ordered_at < '2024-04-01' AND o.status IN ('open', 'paid')" +
         groups + " ORDER BY revenue DESC";
}

}  // namespace

int main() {
  tessary::lib::register_connectors();
  tessary::query_analysis::prepare_on_this_thread();
  std::vector<Row> rows;
  auto row = [&](std::string table, std::string column, std::string nullable) {
    rows.push_back(Row{std::string("sales"), table, column, std::string("integer"), nullable});
  };
  for (const char* c : {"id", "customer_id", "total", "ordered_at", "status"}) row("orders", c, "NO");
  for (int i = 0; i < 40; ++i) row("customers", "attr" + std::to_string(i), "YES");
  row("customers", "id", "NO");
  row("customers", "region", "YES");
  const tessary::ask::CoverageContext context{Source::kPostgres, &rows, std::nullopt};
  std::printf("%-10s %10s %14s %16s %8s\n", "sql bytes", "checks", "gate (us)", "libpg_query (us)", "ratio");
  for (int extra : {0, 10, 40}) {
    const std::string sql = make_sql(extra);
    auto plan = Value::object();
    plan.add("sql", Value::string(sql));
    plan.add("explanation", Value::string("Revenue per region in March 2024."));
    plan.add("assumptions", Value::array());
    auto analytics = tessary::wire::parse_json(
        R"({"reportingPeriod":{"start":"2024-03-01","endExclusive":"2024-04-01","timeZone":"UTC"},)"
        R"("currencies":[{"column":"revenue","currency":"EUR"}],)"
        R"("coverage":[{"valueColumn":"revenue","matchedRowsColumn":"matched","nonNullRowsColumn":"known"}]})");
    plan.add("analytics", std::move(*analytics));
    if (auto r = tessary::ask::validate_plan_coverage(plan, context); !r) {
      std::fprintf(stderr, "the gate refused the plan: %s\n", r.error().c_str());
      return 2;
    }
    auto rounds = tessary::bench::paired_ns(
        15, [&] { (void)tessary::ask::validate_plan_coverage(plan, context); },
        [&] {
          PgQueryParseResult r = pg_query_parse(sql.c_str());
          pg_query_free_parse_result(r);
        });
    std::printf("%-10zu %10s %14.1f %16.1f %8.2f\n", sql.size(), "all", rounds.min_first() / 1000,
                rounds.min_second() / 1000, rounds.median_ratio());
  }
  return 0;
}
