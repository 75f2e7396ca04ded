// execute_read_query of a 1,000-row, 20-column result on MariaDB through tessary-bridge (a fresh
// connection, the read-only transaction, prepared statement and typed rows, the JSON reply
// written, piped and parsed) beside the mariadb client fetching the same rows in batch mode
// (one process per run, over TLS verified against the test CA).
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/mysql_read_bench [N]
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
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
    sql += "seq + " + std::to_string(c) + " AS c" + std::to_string(c);
  }
  return sql + " FROM seq_1_to_1000";
}

bool run_mariadb(const std::vector<std::string>& args) {
  auto child = tessary::platform::ChildProcess::spawn("mariadb", args, {});
  if (!child) return false;
  int status = child->wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string sql = twenty_columns();
  const std::string ca_path = service_env("TEST_CA_CERT");

  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json input = {{"source", "mariadb"},
                {"host", service_env("MARIADB_HOST")},
                {"port", std::stoi(service_env("MARIADB_PORT"))},
                {"database", service_env("MARIADB_DATABASE")},
                {"user", service_env("MARIADB_USER")},
                {"password", service_env("MARIADB_PASSWORD")},
                {"tls", true},
                {"caCertificate", tessary::testing::read_file(ca_path)},
                {"ssh", nullptr},
                {"clientIdentity", nullptr},
                {"readOnly", false},
                {"managedProfile", nullptr}};
  const auto opened = tessary::bench::open_bridge_connection(bridge, input);
  if (!opened) return 1;
  const std::string connection = *opened;

  auto ours = [&] { return tessary::bench::bridge_read(bridge, connection, sql, 1000, 20); };

  setenv("MYSQL_PWD", service_env("MARIADB_PASSWORD").c_str(), 1);
  const std::vector<std::string> client = {
      "--no-defaults", "--batch", "--skip-column-names", "--protocol=TCP",
      "-h", service_env("MARIADB_HOST"), "-P", service_env("MARIADB_PORT"),
      "-u", service_env("MARIADB_USER"), "-D", service_env("MARIADB_DATABASE"),
      "--ssl", "--ssl-ca=" + ca_path, "--ssl-verify-server-cert", "-e", sql};
  tessary::bench::compare_with_psql(
      n, "MariaDB 1,000 rows x 20 columns over verified TLS, connect to close",
      "tessary-bridge execute_read_query (JSON)", ours, "mariadb --batch -e",
      [&] { return run_mariadb(client); });
  bridge.finish();
  return 0;
}
