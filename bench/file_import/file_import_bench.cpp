// A 100 MiB CSV file (1,000,000 rows of 8 text columns) made a file connection through
// tessary-bridge (import_file_connection, with the fingerprint of one untimed preview), beside a
// program that loads the same file into a new DuckDB database with DuckDB's read_csv
// (all_varchar, threads=1, memory_limit 512MB). The import's own work on top of that load: the
// copy with its SHA-256, the UTF-8 check, the strict shape pass, the count and sample, and
// publication with its saved connection. Rounds alternate the two paths.
//   build/bench/file_import_bench [rounds]
#include <duckdb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/bridge_process.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kRows = 1000000;
constexpr int kColumns = 8;
constexpr std::size_t kBytes = 104857600;

std::string make_csv() {
  std::string csv = "c1,c2,c3,c4,c5,c6,c7,c8\n";
  const std::size_t field = ((kBytes - csv.size()) / kRows - kColumns) / kColumns;
  csv.reserve(kBytes + kRows);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      std::string v = std::to_string(r) + ":" + std::to_string(c) + ":";
      v.resize(field, static_cast<char>('a' + (r + c) % 26));
      csv += v;
      csv += c + 1 < kColumns ? ',' : '\n';
    }
  }
  return csv;
}

// DuckDB's own load into a new database file, removed afterwards.
bool duckdb_load(const std::string& csv, const std::string& db_path) {
  std::filesystem::remove(db_path);
  duckdb_database db;
  if (duckdb_open(db_path.c_str(), &db) != DuckDBSuccess) return false;
  duckdb_connection c;
  if (duckdb_connect(db, &c) != DuckDBSuccess) {
    duckdb_close(&db);
    return false;
  }
  const std::string sql = "SET threads=1; SET memory_limit='512MB'; CREATE TABLE t AS SELECT * FROM read_csv('" + csv +
                          "', all_varchar=true)";
  duckdb_result r;
  const bool ok = duckdb_query(c, sql.c_str(), &r) == DuckDBSuccess;
  if (!ok) std::fprintf(stderr, "duckdb: %s\n", duckdb_result_error(&r));
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
  duckdb_close(&db);
  std::filesystem::remove(db_path);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  tessary::testing::TempDir dir;
  const std::string csv_path = (dir.path() / "wide.csv").string();
  tessary::testing::write_file(csv_path, make_csv());
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json request{{"path", csv_path}, {"format", "csv"}};
  Json preview = bridge.call("preview_file_connection", {{"request", request}}, std::chrono::seconds(120));
  if (!preview.contains("ok")) {
    std::fprintf(stderr, "preview: %s\n", preview.dump().substr(0, 300).c_str());
    return 1;
  }
  request["expectedSha256"] = preview["ok"]["sha256"];
  int imported = 0;
  std::vector<tessary::bench::TimedPath> paths;
  paths.push_back({"tessary-bridge import_file_connection", [&] {
                     Json r = bridge.call("import_file_connection",
                                          {{"request", request}, {"name", "wide " + std::to_string(++imported)}},
                                          std::chrono::seconds(120));
                     if (!r.contains("ok") || r["ok"]["fileImport"]["rowCount"] != std::to_string(kRows)) {
                       std::fprintf(stderr, "import: %s\n", r.dump().substr(0, 300).c_str());
                       return false;
                     }
                     // Snapshot files are never rewritten; drop this one so the disk holds one at a time.
                     std::filesystem::remove(r["ok"]["database"].get<std::string>());
                     return true;
                   },
                   {}, [&] { return bridge.last_reply_arrival(); }});
  paths.push_back({"duckdb read_csv into a new database",
                   [&] { return duckdb_load(csv_path, (dir.path() / "plain.duckdb").string()); }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("100 MiB CSV (1,000,000 rows x 8 text columns) as a file connection", rounds, paths);
  bridge.finish();
  return 0;
}
