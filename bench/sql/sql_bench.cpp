// Parses a 64 KiB PostgreSQL statement with our parser and with libpg_query on the same text and
// prints the ratio; checks that our parse time grows linearly with the input (64 KiB within
// 1.5x of 16 times the 4 KiB time). Exit status 1 when the linearity check fails.
#include <pg_query.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "sql/sql.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A realistic wide query of about `target` bytes: many select items, joins, a long IN list and
// a CASE per item, with little nesting.
std::string make_statement(std::size_t target) {
  std::string head = "SELECT ";
  std::string tail =
      " FROM sales.orders AS o JOIN sales.customers c ON c.id = o.customer_id "
      "LEFT JOIN sales.regions r USING (region_id) WHERE o.created_at >= DATE '2024-01-01' "
      "AND o.status IN ('open', 'paid') GROUP BY 1 ORDER BY 1 DESC LIMIT 100";
  std::string items;
  for (int i = 0; head.size() + items.size() + tail.size() < target; ++i) {
    std::string n = std::to_string(i);
    std::string item = (i ? ", " : "") + std::string("CASE WHEN o.amount_") + n + " > " + n +
                       " THEN coalesce(sum(o.qty_" + n + "::numeric), 0) * 1.5 ELSE 'x''" + n +
                       "' END AS col_" + n;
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
    double ns = std::chrono::duration<double, std::nano>(now - start).count() / iterations;
    best = std::min(best, ns);
  }
  return best;
}

double ours(const std::string& sql) {
  return best_ns([&] {
    auto r = tessary::sql::parse_statements(sql, tessary::sql::Dialect::PostgreSql);
    if (!r) {
      std::fprintf(stderr, "our parser failed: %s\n", r.error().message.c_str());
      std::exit(2);
    }
  });
}

double libpg_query(const std::string& sql) {
  return best_ns([&] {
    PgQueryParseResult r = pg_query_parse(sql.c_str());
    if (r.error) {
      std::fprintf(stderr, "libpg_query failed: %s\n", r.error->message);
      std::exit(2);
    }
    pg_query_free_parse_result(r);
  });
}

}  // namespace

int main() {
  std::string small = make_statement(4 * 1024);
  std::string large = make_statement(64 * 1024);
  double ours_small = ours(small);
  double ours_large = ours(large);
  double pg_large = libpg_query(large);
  std::printf("statement sizes: %zu and %zu bytes\n", small.size(), large.size());
  std::printf("ours        4 KiB: %10.1f us\n", ours_small / 1000);
  std::printf("ours       64 KiB: %10.1f us\n", ours_large / 1000);
  std::printf("libpg_query 64 KiB: %9.1f us\n", pg_large / 1000);
  std::printf("ratio ours / libpg_query at 64 KiB: %.2f\n", ours_large / pg_large);
  double growth = ours_large / ours_small;
  bool linear = ours_large <= 1.5 * 16 * ours_small;
  std::printf("growth 4 KiB -> 64 KiB: %.1fx (linear bound 24x): %s\n", growth,
              linear ? "ok" : "NOT LINEAR");
  return linear ? 0 : 1;
}
