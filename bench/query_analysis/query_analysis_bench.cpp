// Runs the read-only gate on a 64 KiB read on every SQL kind and prints each time beside
// libpg_query's parse of the same text (the PostgreSQL text is the same on every kind), with the
// ratio. The gate parses the text and walks the whole tree, so the ratio is the price of the
// gate over a bare parse.
#include <pg_query.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "query_analysis/query_analysis.hpp"
#include "wire/source.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessary::wire::Source;

// A wide read of at most `target` bytes that every SQL kind accepts: many select items, joins,
// CASE expressions and calls from the functions every kind allows.
std::string make_read(std::size_t target) {
  std::string head = "SELECT ";
  std::string tail =
      " FROM sales.orders o JOIN sales.customers c ON c.id = o.customer_id "
      "LEFT JOIN sales.regions r ON r.id = c.region_id WHERE o.status IN ('open', 'paid') "
      "AND o.id > (SELECT min(id) FROM sales.archive) GROUP BY o.region ORDER BY 1 DESC";
  std::string items;
  for (int i = 0;; ++i) {
    std::string n = std::to_string(i);
    std::string item = (i ? ", " : "") + std::string("CASE WHEN o.amount_") + n + " > " + n +
                       " THEN coalesce(sum(o.qty_" + n + "), 0) * 1.5 ELSE round(abs(max(o.v_" + n +
                       ")), 2) END AS col_" + n;
    if (head.size() + items.size() + item.size() + tail.size() > target) break;
    items += item;
  }
  std::string sql = head + items + tail;
  if (sql.size() < target) sql += std::string(target - sql.size(), ' ');
  return sql;
}

// Best time per call in nanoseconds over batches that each run for at least 20 ms.
double best_ns(const std::function<void()>& fn) {
  double best = 1e300;
  for (int batch = 0; batch < 7; ++batch) {
    int iterations = 0;
    auto start = Clock::now();
    auto now = start;
    do {
      fn();
      ++iterations;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(20));
    best =
        std::min(best, std::chrono::duration<double, std::nano>(now - start).count() / iterations);
  }
  return best;
}

}  // namespace

int main() {
  std::string sql = make_read(tessary::query_analysis::kMaxSqlBytes);
  double pg = best_ns([&] {
    PgQueryParseResult r = pg_query_parse(sql.c_str());
    if (r.error) {
      std::fprintf(stderr, "libpg_query failed: %s\n", r.error->message);
      std::exit(2);
    }
    pg_query_free_parse_result(r);
  });
  std::printf("read of %zu bytes; libpg_query parse: %.1f us\n", sql.size(), pg / 1000);
  std::printf("%-12s %12s %10s\n", "kind", "gate (us)", "ratio");
  constexpr Source kinds[] = {Source::kPostgres,   Source::kMysql,    Source::kMariadb,
                              Source::kSqlite,     Source::kLibsql,   Source::kOracle,
                              Source::kSqlserver,  Source::kDuckdb,   Source::kClickhouse,
                              Source::kSnowflake,  Source::kBigquery, Source::kRedshift,
                              Source::kDatabricks, Source::kTrino};
  for (Source k : kinds) {
    if (auto r = tessary::query_analysis::check_read_query(sql, k); !r) {
      std::fprintf(stderr, "the gate refused the read on %s: %s\n",
                   std::string(tessary::wire::source_name(k)).c_str(), r.error().c_str());
      return 2;
    }
    double ns = best_ns([&] { (void)tessary::query_analysis::check_read_query(sql, k); });
    std::printf("%-12s %12.1f %10.2f\n", std::string(tessary::wire::source_name(k)).c_str(),
                ns / 1000, ns / pg);
  }
  return 0;
}
