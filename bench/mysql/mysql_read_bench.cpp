// MariaDB reads through tessary-bridge (a fresh connection, the read-only transaction, the
// prepared statement and typed rows, retention, the JSON reply written and piped, timed until it
// has arrived) interleaved with a small libmariadb program doing the same read on a fresh
// connection (over TLS verified against the test CA, like ours); min and median of every path and
// Tessary's ratio to each. With TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, that
// build runs in the same rounds.
// Cases: 1,000 rows x 20 mixed columns; a 2 MB result (1,000 rows of 2,090 bytes).
// Each bridge's query history is first filled to the 500 rows a workspace in use holds, so the
// timed reads' history rows go into a full table.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/mysql_read_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/mariadb_peer.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

// 20 columns of the kinds a table has: integers, decimals, texts, date-times, dates, doubles,
// NULLs.
std::string mixed_columns() {
  const char* kinds[] = {
      "seq",
      "seq * 1000003",
      "CAST(seq * 1.25 AS DECIMAL(12,2))",
      "CONCAT('k', LPAD(seq * 7919, 9, '0'))",
      "CONCAT('customer ', seq)",
      "CAST('2024-01-01' AS DATETIME) + INTERVAL seq MINUTE",
      "seq % 2 = 0",
      "CASE WHEN seq % 5 = 0 THEN NULL ELSE seq END",
      "CAST(seq / 7 AS DOUBLE)",
      "CAST('2024-01-01' AS DATE) + INTERVAL seq DAY",
  };
  std::string sql = "SELECT ";
  for (int c = 0; c < 20; ++c) {
    if (c) sql += ", ";
    sql += std::string(kinds[c % 10]) + " AS c" + std::to_string(c);
  }
  return sql + " FROM seq_1_to_1000";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  const std::string ca_path = service_env("TEST_CA_CERT");
  const tessary::bench::MariadbTarget target{service_env("MARIADB_HOST"),
                                             static_cast<unsigned>(std::stoi(service_env("MARIADB_PORT"))),
                                             service_env("MARIADB_USER"), service_env("MARIADB_PASSWORD"),
                                             service_env("MARIADB_DATABASE"), ca_path};
  const Json input = {{"source", "mariadb"},
                      {"host", target.host},
                      {"port", target.port},
                      {"database", target.database},
                      {"user", target.user},
                      {"password", target.password},
                      {"tls", true},
                      {"caCertificate", tessary::testing::read_file(ca_path)},
                      {"ssh", nullptr},
                      {"clientIdentity", nullptr},
                      {"readOnly", false},
                      {"managedProfile", nullptr}};

  tessary::testing::TempDir dir;
  auto opened = tessary::bench::open_compared_bridges(dir.path(), input, "SELECT 1");
  if (!opened) return 1;
  BridgeProcess& bridge = *opened->bridge;
  const std::string& connection = opened->connection;
  BridgeProcess* const baseline = opened->baseline.get();
  const std::string& baseline_connection = opened->baseline_connection;

  auto compare = [&](const std::string& title, const std::string& sql, size_t rows, size_t columns) {
    std::vector<TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary execute_read_query", bridge, [&, sql] {
      return tessary::bench::bridge_read(bridge, connection, sql, rows, columns);
    }));
    paths.push_back({"libmariadb fresh connection",
                     [&, sql] { return tessary::bench::mariadb_fresh_read(target, sql) == static_cast<long>(rows); }});
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary", *baseline, [&, sql] {
        return tessary::bench::bridge_read(*baseline, baseline_connection, sql, rows, columns);
      }));
    }
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
  };

  compare("MariaDB 1,000 rows x 20 mixed columns over verified TLS", mixed_columns(), 1000, 20);
  compare("MariaDB 2 MB result (1,000 rows of 2,090 bytes) over verified TLS",
          "SELECT seq, LPAD(seq, 2090, 'x') AS pad FROM seq_1_to_1000", 1000, 2);
  if (baseline) baseline->finish();
  bridge.finish();
  return 0;
}
