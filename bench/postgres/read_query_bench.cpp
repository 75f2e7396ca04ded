// execute_read_query of a 1,000-row, 20-column result through tessary-bridge (fresh session,
// read-only prologue, bounded collection, the JSON reply written, piped and parsed) beside psql
// fetching the same rows as unaligned text (one process per run, over verified TLS).
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-dev/bench/read_query_bench [N]
#include <cstdio>
#include <cstdlib>

#include "runtime/uuid.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;


namespace {

std::string twenty_columns() {
  std::string sql = "SELECT ";
  for (int c = 0; c < 20; ++c) {
    if (c) sql += ", ";
    sql += "g + " + std::to_string(c) + " AS c" + std::to_string(c);
  }
  return sql + " FROM generate_series(1, 1000) AS g";
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string sql = twenty_columns();
  const std::string ca_path = service_env("TEST_CA_CERT");

  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto opened = tessary::bench::open_bridge_postgres(bridge, tessary::bench::test_postgres_input());
  if (!opened) return 1;
  const std::string connection = *opened;

  auto ours = [&] {
    Json r = bridge.call("execute_read_query", {{"connectionId", connection},
                                                {"queryId", tessary::runtime::new_uuid_v4()},
                                                {"sql", sql}});
    return r.contains("ok") && r["ok"]["rows"].size() == 1000 && r["ok"]["columns"].size() == 20;
  };

  setenv("PGPASSWORD", service_env("PG_PASSWORD").c_str(), 1);
  std::string conninfo = tessary::bench::verified_conninfo(
      service_env("PG_HOST"), service_env("PG_PORT"), service_env("PG_USER"),
      service_env("PG_DATABASE"), ca_path);
  tessary::bench::compare_with_psql(
      n, "1,000 rows x 20 columns over verified TLS, connect to close",
      "tessary-bridge execute_read_query (JSON)", ours, "psql -A -t -c",
      [&] { return tessary::bench::run_psql({"-X", "-q", "-A", "-t", "-d", conninfo, "-c", sql}); });
  bridge.finish();
  return 0;
}
