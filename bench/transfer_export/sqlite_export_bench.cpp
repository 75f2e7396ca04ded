// A full SQLite export beside the sqlite3 shell: transfer_export_start of a ROWS-row x 7-column
// table (default 300,000) as CSV through one warm tessary-bridge (the save dialog answered, the
// job's status polled every 10 ms until it has completed), interleaved with `sqlite3 -readonly
// -csv` writing the same SELECT to a file. Prints min and median wall time, CPU time and peak
// memory of each and the ratios; every file is removed after its round, untimed. With
// TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, that build exports in the same rounds.
//   build-rel/bench/transfer_export_sqlite_bench [ROUNDS] [ROWS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/bridge_export.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"
#include "support/usage.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> open_sqlite(BridgeProcess& bridge, const std::string& file) {
  return tessary::bench::open_bridge_connection(
      bridge, Json{{"source", "sqlite"}, {"host", ""}, {"port", 0}, {"database", file}, {"user", ""},
                   {"password", ""}, {"tls", false}, {"readOnly", true}});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const long row_count = argc > 2 ? std::atol(argv[2]) : 300000;
  tessary::testing::TempDir dir;
  const std::string file = (dir.path() / "items.sqlite").string();
  const std::string script =
      "PRAGMA journal_mode=OFF; CREATE TABLE items(id INTEGER PRIMARY KEY, sku TEXT, name TEXT, price REAL, "
      "qty INTEGER, created TEXT, note TEXT); WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s "
      "WHERE i < " + std::to_string(row_count) + ") INSERT INTO items SELECT i, 'SKU-' || i, 'item number ' || i, "
      "i * 0.25, i % 97, datetime(1700000000 + i, 'unixepoch'), CASE WHEN i % 5 = 0 THEN NULL ELSE 'note ' || i END FROM s;";
  if (!tessary::bench::run_measured_child("sqlite3", {file, script})) {
    std::fprintf(stderr, "could not build %s\n", file.c_str());
    return 1;
  }
  const std::string sql = "SELECT * FROM items";
  const std::string rows = std::to_string(row_count);

  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto connection = open_sqlite(bridge, file);
  if (!connection) return 1;
  std::unique_ptr<BridgeProcess> baseline = tessary::bench::baseline_bridge(dir.path());
  std::optional<std::string> baseline_connection;
  if (baseline) {
    baseline_connection = open_sqlite(*baseline, file);
    if (!baseline_connection) return 1;
  }

  auto out = [&](const char* name) { return dir.path() / name; };
  auto removing = [](fs::path path) {
    return [path] {
      std::error_code ec;
      fs::remove(path, ec);
    };
  };
  std::vector<TimedPath> paths;
  paths.push_back({"tessary transfer_export_start (CSV)",
                   [&] { return tessary::bench::bridge_csv_export(bridge, *connection, sql, out("tessary.csv"), rows); },
                   {}, {}, tessary::bench::bridge_meter(bridge), {}, removing(out("tessary.csv"))});
  if (baseline) {
    paths.push_back({"baseline tessary-bridge",
                     [&] {
                       return tessary::bench::bridge_csv_export(*baseline, *baseline_connection, sql,
                                                                out("baseline.csv"), rows);
                     },
                     {}, {}, tessary::bench::bridge_meter(*baseline), {}, removing(out("baseline.csv"))});
  }
  paths.push_back({"sqlite3 -readonly -csv",
                   [&] {
                     return tessary::bench::run_measured_child(
                         "sqlite3", {"-readonly", "-csv", "-header", "-cmd", ".output " + out("sqlite3.csv").string(),
                                     file, sql});
                   },
                   {}, {}, {}, {}, removing(out("sqlite3.csv"))});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("SQLite export of " + rows + " rows x 7 columns as CSV", rounds, paths);
  if (baseline) baseline->finish();
  bridge.finish();
  return 0;
}
