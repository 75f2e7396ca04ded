// execute_read_query of 1,000 rows x 20 columns on an Oracle connection through tessary-bridge,
// answered by the scripted stand-in of the access layer (no Oracle server runs here), beside the
// same rows read from a SQLite file through the same bridge. Both paths share the command, the
// tracked query and the reply; the ratio is what the Oracle worker, its watchdog and its cell
// texts cost over SQLite's read job.
//   build/bench/oracle_read_bench [N]
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/temp_dir.hpp"
#include "support/wide_sqlite.hpp"
#include "support/psql.hpp"

using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  tessary::testing::TempDir dir;
  const std::string path = (dir / "wide.sqlite").string();
  Json columns = Json::array();
  Json rows = Json::array();
  for (int c = 0; c < 20; ++c) {
    columns.push_back(c % 2 ? Json::array({"C" + std::to_string(c), "VARCHAR2", 0, 0})
                            : Json::array({"C" + std::to_string(c), "NUMBER", 10, 0}));
  }
  for (int x = 1; x <= 1000; ++x) {
    Json row = Json::array();
    for (int c = 0; c < 20; ++c) row.push_back(c % 2 ? "v" + std::to_string(x + c) : std::to_string(x + c));
    rows.push_back(std::move(row));
  }
  if (!tessary::bench::write_wide_sqlite(path)) return 1;
  const auto script = dir / "oracle-script.json";
  std::ofstream(script) << Json{{"log", ""},
                                {"answers", Json::array({{{"when", "FROM wide"}, {"columns", columns}, {"rows", rows}}})}}
                               .dump();

  BridgeProcess bridge({dir.path() / "home", dir.path() / "data",
                        {{"TESSARY_VAULT", "file"}, {"TESSARY_TEST_ORACLE_DOUBLE", script.string()}}});
  Json oracle = {{"source", "oracle"}, {"host", "127.0.0.1"}, {"port", 1521}, {"database", "ORCL"},
                 {"user", "app"},      {"password", "secret"},  {"tls", false},  {"caCertificate", nullptr},
                 {"ssh", nullptr},     {"clientIdentity", nullptr}, {"readOnly", true}, {"managedProfile", nullptr}};
  Json sqlite = {{"source", "sqlite"}, {"host", ""}, {"port", 0}, {"database", path}, {"user", ""}, {"password", ""},
                 {"tls", false}, {"readOnly", true}};
  const auto o = tessary::bench::open_bridge_connection(bridge, oracle);
  const auto s = tessary::bench::open_bridge_connection(bridge, sqlite);
  if (!o || !s) return 1;
  auto ours = [&] { return tessary::bench::bridge_read(bridge, *o, "SELECT * FROM wide", 1000, 20); };
  auto theirs = [&] { return tessary::bench::bridge_read(bridge, *s, "SELECT * FROM wide", 1000, 20); };
  ours();
  theirs();
  const double t_ours = tessary::bench::mean_ms(n, ours);
  const double t_theirs = tessary::bench::mean_ms(n, theirs);
  std::printf("1,000 rows x 20 columns through tessary-bridge, mean of %d\n", n);
  std::printf("%-48s %10.2f ms\n", "Oracle (scripted access layer, worker, watchdog)", t_ours);
  std::printf("%-48s %10.2f ms\n", "SQLite file (read job)", t_theirs);
  std::printf("ratio oracle/sqlite: %.2f (target <= 1.5)\n", t_ours / t_theirs);
  bridge.finish();
  return 0;
}
