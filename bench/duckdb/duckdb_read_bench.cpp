// execute_read_query of a 1,000-row, 20-column result from a DuckDB file through tessary-bridge
// (lease, read-only transaction, watchdog, bounded collection, the JSON reply written, piped and
// parsed) beside a program on DuckDB's C API running the same query on the same file, open to
// close, and rendering every cell as text.
//   build-dev/bench/duckdb_read_bench [N]
#include <duckdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;

namespace {

constexpr const char* kSql = "SELECT * FROM wide ORDER BY c0";

bool make_file(const std::string& path) {
  std::string create = "CREATE TABLE wide AS SELECT ";
  for (int c = 0; c < 20; ++c) {
    if (c) create += ", ";
    switch (c % 4) {
      case 0: create += "i + " + std::to_string(c) + " AS c" + std::to_string(c); break;
      case 1: create += "(i * 1.25)::DOUBLE AS c" + std::to_string(c); break;
      case 2: create += "'text ' || i AS c" + std::to_string(c); break;
      default: create += "TIMESTAMP '2024-01-01' + to_seconds(i) AS c" + std::to_string(c); break;
    }
  }
  create += " FROM range(1000) r(i)";
  duckdb_database db;
  duckdb_connection c;
  if (duckdb_open(path.c_str(), &db) != DuckDBSuccess) return false;
  duckdb_connect(db, &c);
  duckdb_result r;
  bool ok = duckdb_query(c, create.c_str(), &r) == DuckDBSuccess;
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
  duckdb_close(&db);
  return ok;
}

// The C API program: open, query, render every cell as text, close.
bool c_api_read(const std::string& path) {
  duckdb_database db;
  duckdb_connection c;
  duckdb_config config;
  duckdb_create_config(&config);
  duckdb_set_config(config, "access_mode", "READ_ONLY");
  if (duckdb_open_ext(path.c_str(), &db, config, nullptr) != DuckDBSuccess) return false;
  duckdb_destroy_config(&config);
  duckdb_connect(db, &c);
  duckdb_result r;
  bool ok = duckdb_query(c, kSql, &r) == DuckDBSuccess;
  size_t bytes = 0;
  if (ok) {
    const idx_t rows = duckdb_row_count(&r), cols = duckdb_column_count(&r);
    for (idx_t row = 0; row < rows; ++row) {
      for (idx_t col = 0; col < cols; ++col) {
        char* text = duckdb_value_varchar(&r, col, row);
        if (text) {
          bytes += std::char_traits<char>::length(text);
          duckdb_free(text);
        }
      }
    }
    ok = rows == 1000 && cols == 20 && bytes > 0;
  }
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
  duckdb_close(&db);
  return ok;
}

template <class Fn>
double median_ms(int n, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!fn()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  tessary::testing::TempDir dir;
  const std::string file = (dir.path() / "wide.duckdb").string();
  if (!make_file(file)) return 1;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto opened = tessary::bench::open_bridge_connection(
      bridge, {{"source", "duckdb"}, {"host", ""}, {"port", 0}, {"database", file}, {"user", ""}, {"password", ""},
               {"tls", false}, {"readOnly", true}});
  if (!opened) return 1;
  const std::string connection = *opened;
  auto ours = [&] { return tessary::bench::bridge_read(bridge, connection, kSql, 1000, 20); };
  ours();  // warm the file cache on both sides
  c_api_read(file);
  const double bridge_ms = median_ms(n, ours);
  const double c_api_ms = median_ms(n, [&] { return c_api_read(file); });
  std::printf("1,000 rows x 20 columns from a DuckDB file, median of %d runs\n", n);
  std::printf("  tessary-bridge execute_read_query (JSON): %8.2f ms\n", bridge_ms);
  std::printf("  DuckDB C API, open to close, cells as text: %8.2f ms\n", c_api_ms);
  std::printf("  ratio: %.2f\n", bridge_ms / c_api_ms);
  bridge.finish();
  return 0;
}
