// Runs the read-only gate on a 64 KiB read on every SQL kind and prints each time beside
// libpg_query's parse of the same text (the PostgreSQL text is the same on every kind), with the
// ratio. The gate parses the text and walks the whole tree, so the ratio is the price of the
// gate over a bare parse.
// Then inspect_manual_query of a 60 KiB SELECT beside libpg_query's grammar-only parse
// (pg_query_split_with_parser: the raw parse, no output tree) in interleaved batches, per KB; the
// first call after start beside the tenth (the process prepared as the application prepares it at
// start: its memory and the gate's first check); and the same first and tenth call as commands of
// a freshly started tessary-bridge (once it answers).
#include <pg_query.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "lib/connectors.hpp"
#include "query_analysis/query_analysis.hpp"
#include "runtime/process_memory.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"
#include "support/timing.hpp"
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

using tessary::bench::best_ns;

double elapsed_us(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  namespace qa = tessary::query_analysis;
  // First calls after start: the process is prepared as the application prepares it at start
  // (its memory, the gate's short first check); the 60 KiB read is new to it.
  if (auto warming = tessary::runtime::prepare_process_memory(8 << 20); warming.joinable()) {
    warming.join();
  }
  tessary::lib::register_connectors();  // each kind's statement rules, as at start-up
  qa::prepare_on_this_thread();
  const std::string manual = make_read(60 * 1024);
  double calls[10];
  for (double& c : calls) {
    c = elapsed_us([&] {
      auto r = qa::inspect_manual_query(manual, Source::kPostgres);
      if (!r || *r != qa::ManualReview::kRead) std::exit(2);
    });
  }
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
  // Interleaved batches, so that the machine's changes of speed fall on both.
  const auto rounds = tessary::bench::paired_ns(
      15, [&] { (void)qa::inspect_manual_query(manual, Source::kPostgres); },
      [&] {
        PgQuerySplitResult r = pg_query_split_with_parser(manual.c_str());
        if (r.error) std::exit(2);
        pg_query_free_split_result(r);
      });
  const double inspect = rounds.min_first();
  const double grammar = rounds.min_second();
  const double kb = static_cast<double>(manual.size()) / 1024;
  std::printf("\ninspect_manual_query of a %zu-byte SELECT (postgres), 15 interleaved rounds\n",
              manual.size());
  std::printf("  inspect_manual_query: %.1f us (%.2f us per KB)\n", inspect / 1000, inspect / 1000 / kb);
  std::printf("  libpg_query grammar-only parse: %.1f us (%.2f us per KB)\n", grammar / 1000,
              grammar / 1000 / kb);
  std::printf("  ratio: min %.2f, median %.2f\n", inspect / grammar, rounds.median_ratio());
  std::printf("  first call after start %.1f us, tenth %.1f us: %.2fx\n", calls[0], calls[9],
              calls[0] / calls[9]);

  tessary::testing::TempDir dir;
  tessary::testing::BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {}});
  // The process start is not the parser's: a command that parses no SQL answers first, so the
  // timed first call is the first one a running application makes.
  if (!bridge.call("app_info").contains("ok")) std::exit(2);
  double bridge_calls[10];
  for (double& c : bridge_calls) {
    c = elapsed_us([&] {
      auto r = bridge.call("inspect_manual_query", {{"sql", manual}});
      if (!r.contains("ok") || r["ok"] != "read") std::exit(2);
    });
  }
  std::printf("  tessary-bridge command: first %.1f us, tenth %.1f us: %.2fx\n", bridge_calls[0],
              bridge_calls[9], bridge_calls[0] / bridge_calls[9]);
  bridge.finish();
  return 0;
}
