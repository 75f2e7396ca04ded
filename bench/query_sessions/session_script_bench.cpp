// 1,000 small statements in one query session: ten query_session_execute calls of 100
// statements each through tessary-bridge (preparation, the statement time-out, the prepared
// statement and its text projection per statement, history rows, the JSON reply), beside psql
// running the same 1,000 statements from a file (one process: connect, run, close).
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/session_script_bench [N]
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "runtime/uuid.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string ca_path = service_env("TEST_CA_CERT");
  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto opened = tessary::bench::open_bridge_postgres(bridge, tessary::bench::test_postgres_input());
  if (!opened) return 1;
  const std::string connection = *opened;
  Json session = bridge.call("query_session_open", {{"connectionId", connection}, {"ownerId", "bench"}});
  if (!session.contains("ok")) {
    std::fprintf(stderr, "open failed: %s\n", session.dump().c_str());
    return 1;
  }
  const std::string session_id = session["ok"]["sessionId"];

  std::vector<Json> scripts;
  std::string file_text;
  for (int call = 0; call < 10; ++call) {
    Json statements = Json::array();
    for (int i = 0; i < 100; ++i) {
      std::string sql = "SELECT " + std::to_string(call * 100 + i) + " AS n";
      statements.push_back({{"sql", sql}});
      file_text += sql + ";\n";
    }
    scripts.push_back(std::move(statements));
  }
  const auto file = dir.path() / "script.sql";
  std::ofstream(file) << file_text;

  auto ours = [&] {
    for (const auto& statements : scripts) {
      Json r = bridge.call("query_session_execute",
                           {{"sessionId", session_id}, {"ownerId", "bench"}, {"connectionId", connection},
                            {"queryId", tessary::runtime::new_uuid_v4()}, {"allowWrite", false},
                            {"statements", statements}, {"limits", nullptr}});
      if (!r.contains("ok") || r["ok"].contains("error") || r["ok"]["statements"].size() != 100) return false;
    }
    return true;
  };
  setenv("PGPASSWORD", service_env("PG_PASSWORD").c_str(), 1);
  std::string conninfo = tessary::bench::verified_conninfo(
      service_env("PG_HOST"), service_env("PG_PORT"), service_env("PG_USER"),
      service_env("PG_DATABASE"), ca_path);
  tessary::bench::compare_with_psql(
      n, "1,000 small SELECT statements over verified TLS", "tessary-bridge 10 x query_session_execute(100)",
      ours, "psql -f (connect, 1,000 statements, close)",
      [&] { return tessary::bench::run_psql({"-X", "-q", "-A", "-t", "-d", conninfo, "-f", file.string()}); });
  bridge.finish();
  return 0;
}
