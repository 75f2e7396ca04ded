// A dashboard widget's date-filtered refresh beside psql. One warm tessary-bridge runs
// execute_dashboard_query on a 1,000,000-row PostgreSQL table grouped by month with a six-month
// range (saved query and connection checks, the date filter's parse, change and print, the gate
// twice, a fresh session, history and retention, the JSON reply), interleaved with psql running
// the same statement with the WHERE bounds written in; prints min and median and the ratio.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/dashboard_refresh_bench [ROUNDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/uuid.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/libpq_peer.hpp"
#include "support/psql.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string ca_path = service_env("TEST_CA_CERT");
  setenv("PGPASSWORD", service_env("PG_PASSWORD").c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(
      service_env("PG_HOST"), service_env("PG_PORT"), service_env("PG_USER"), service_env("PG_DATABASE"), ca_path);

  // 1,000,000 orders two minutes apart from 2022-01-01 (about 3.8 years), dropped at the end.
  const std::string table = "bench_dashboard_" + std::to_string(::getpid());
  if (tessary::bench::libpq_fresh_read(
          conninfo, "CREATE TABLE " + table + " AS SELECT g AS id, timestamp '2022-01-01' + g * interval "
                    "'2 minutes' AS created_at, g % 97 AS amount FROM generate_series(1, 1000000) AS g; "
                    "ANALYZE " + table + "; SELECT 1") != 1) {
    return 1;
  }

  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto connection = tessary::bench::open_bridge_postgres(bridge, tessary::bench::test_postgres_input());
  if (!connection) return 1;
  Json saved = bridge.call("save_postgres_connection", {{"name", "Bench"}, {"connectionId", *connection}});
  const std::string sql = "SELECT date_trunc('month', o.created_at) AS month, count(*) AS orders, sum(o.amount) "
                          "AS amount FROM " + table + " o GROUP BY 1 ORDER BY 1";
  Json query = bridge.call("saved_query_save", {{"input", {{"id", nullptr}, {"expectedVersion", nullptr},
                                                           {"name", "Monthly orders"}, {"sql", sql},
                                                           {"connectionLabel", nullptr}, {"source", "postgres"}}}});
  if (!saved.contains("ok") || !query.contains("ok")) {
    std::fprintf(stderr, "set-up failed: %s %s\n", saved.dump().c_str(), query.dump().c_str());
    return 1;
  }
  const Json request = {{"savedConnectionId", saved["ok"]["id"]}, {"savedQueryId", query["ok"]["id"]},
                        {"queryVersion", query["ok"]["version"]}, {"sql", sql},
                        {"filter", {{"column", "month"}, {"since", "2024-01-01"}, {"until", "2024-07-01"}}}};
  const std::string bounded = "SELECT date_trunc('month', o.created_at) AS month, count(*) AS orders, "
                              "sum(o.amount) AS amount FROM " + table + " o WHERE o.created_at >= '2024-01-01' "
                              "AND o.created_at < '2024-07-01' GROUP BY 1 ORDER BY 1";

  std::vector<TimedPath> paths = {
      {"tessary execute_dashboard_query",
       [&] {
         Json r = bridge.call("execute_dashboard_query", {{"connectionId", *connection},
                                                          {"queryId", tessary::runtime::new_uuid_v4()},
                                                          {"request", request}});
         const bool ok = r.contains("ok") && r["ok"]["rows"].size() == 6;
         if (!ok) std::fprintf(stderr, "%s\n", r.dump().substr(0, 400).c_str());
         return ok;
       },
       {},
       [&bridge] { return bridge.last_reply_arrival(); }},
      {"psql -c (WHERE-bounded)", [&] { return tessary::bench::run_psql({"-X", "-q", "-A", "-t", "-d", conninfo, "-c", bounded}); }},
  };
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("Dashboard refresh: 1,000,000 rows by month, six months", rounds, paths);
  tessary::bench::libpq_fresh_read(conninfo, "DROP TABLE " + table + "; SELECT 1");
  bridge.finish();
  return 0;
}
