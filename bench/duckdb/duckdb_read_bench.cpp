// execute_read_query of a 1,000-row, 20-column result from a DuckDB file through tessary-bridge
// (lease, read-only transaction, watchdog, bounded collection, retention, the JSON reply written
// and piped, timed until it has arrived) interleaved with a program on DuckDB's C API running the
// same query on the same file, open to close, and rendering every cell as text; min and median of
// both and their ratio. Cases: 1,000 rows x 20 columns; a 2 MB result (1,000 rows of 2,090
// bytes). With TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, that build
// runs in the same rounds.
// Each bridge's query history is first filled to the 500 rows a workspace in use holds, so the
// timed reads' history rows go into a full table.
//   build-rel/bench/duckdb_read_bench [ROUNDS]
#include <duckdb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;

namespace {

constexpr const char* kSql = "SELECT * FROM wide ORDER BY c0";
constexpr const char* kPadSql = "SELECT seq, pad FROM pad ORDER BY seq";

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
  create += " FROM range(1000) r(i); CREATE TABLE pad AS SELECT i AS seq, lpad(i::VARCHAR, 2090, 'x') AS pad "
            "FROM range(1000) r(i)";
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
bool c_api_read(const std::string& path, const char* sql, idx_t columns) {
  duckdb_database db;
  duckdb_connection c;
  duckdb_config config;
  duckdb_create_config(&config);
  duckdb_set_config(config, "access_mode", "READ_ONLY");
  if (duckdb_open_ext(path.c_str(), &db, config, nullptr) != DuckDBSuccess) return false;
  duckdb_destroy_config(&config);
  duckdb_connect(db, &c);
  duckdb_result r;
  bool ok = duckdb_query(c, sql, &r) == DuckDBSuccess;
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
    ok = rows == 1000 && cols == columns && bytes > 0;
  }
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
  duckdb_close(&db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  tessary::testing::TempDir dir;
  const std::string file = (dir.path() / "wide.duckdb").string();
  if (!make_file(file)) return 1;
  const nlohmann::ordered_json input = {{"source", "duckdb"}, {"host", ""},      {"port", 0},
                                        {"database", file},   {"user", ""},      {"password", ""},
                                        {"tls", false},       {"readOnly", true}};
  auto opened = tessary::bench::open_compared_bridges(dir.path(), input, "SELECT 1");
  if (!opened) return 1;
  BridgeProcess& bridge = *opened->bridge;
  const std::string& connection = opened->connection;
  BridgeProcess* const baseline = opened->baseline.get();
  const std::string& baseline_connection = opened->baseline_connection;

  auto compare = [&](const std::string& title, const char* sql, size_t columns) {
    std::vector<tessary::bench::TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary execute_read_query", bridge, [&, sql, columns] {
      return tessary::bench::bridge_read(bridge, connection, sql, 1000, columns);
    }));
    paths.push_back({"DuckDB C API, open to close, cells as text",
                     [&, sql, columns] { return c_api_read(file, sql, columns); }});
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary", *baseline, [&, sql, columns] {
        return tessary::bench::bridge_read(*baseline, baseline_connection, sql, 1000, columns);
      }));
    }
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
  };
  compare("1,000 rows x 20 columns from a DuckDB file", kSql, 20);
  compare("DuckDB 2 MB result (1,000 rows of 2,090 bytes)", kPadSql, 2);
  if (baseline) baseline->finish();
  bridge.finish();
  return 0;
}
