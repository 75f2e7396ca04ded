// A MariaDB full export beside the server's own client: transfer_export_start of a 200,000-row x
// 10-column MariaDB table as CSV over verified TLS through one warm tessary-bridge (the save
// dialog answered, the job's status polled every 10 ms until it has completed), interleaved with
// `mariadb --batch --quick` writing the same SELECT to a file over the same TLS. Prints min and
// median of both and the ratio; the two files are also compared in size.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/transfer_export_mariadb_bench [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_export.hpp"
#include "support/bridge_process.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTable = "tessary_bench_export_200k";

// The mariadb client with `args`, its standard output written to `out` (none: /dev/null).
bool run_mariadb(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
  const std::string ca = service_env("TEST_CA_CERT");
  std::vector<std::string> all = {"mariadb", "--no-defaults", "--protocol=TCP", "-h", service_env("MARIADB_HOST"),
                                  "-P", service_env("MARIADB_PORT"), "-u", service_env("MARIADB_USER"), "-D",
                                  service_env("MARIADB_DATABASE"), "--ssl", "--ssl-ca=" + ca,
                                  "--ssl-verify-server-cert"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "mariadb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The table, made once and kept between runs: integers, decimals, texts, a datetime, a date, a
// boolean, a double and NULLs, ten columns in all.
bool ensure_table() {
  return run_mariadb({"-e", std::string("CREATE TABLE IF NOT EXISTS ") + kTable +
                                " ENGINE=InnoDB AS SELECT seq AS id, seq * 1000003 AS big, "
                                "CAST(seq * 1.25 AS DECIMAL(12,2)) AS amount, CONCAT('k', LPAD(seq * 7919, 10, '0')) AS code, "
                                "CONCAT('customer ', seq) AS name, TIMESTAMP('2024-01-01') + INTERVAL seq MINUTE AS at, "
                                "seq % 2 = 0 AS even, IF(seq % 5 = 0, NULL, seq) AS sometimes, seq / 7e0 AS ratio, "
                                "DATE('2024-01-01') + INTERVAL (seq % 3650) DAY AS day FROM seq_1_to_200000"});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  setenv("MYSQL_PWD", service_env("MARIADB_PASSWORD").c_str(), 1);
  if (!ensure_table()) {
    std::fprintf(stderr, "the MariaDB table could not be made\n");
    return 1;
  }
  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json opened = bridge.call(
      "connect_postgres",
      {{"input", {{"source", "mariadb"}, {"host", service_env("MARIADB_HOST")},
                  {"port", std::stoi(service_env("MARIADB_PORT"))}, {"database", service_env("MARIADB_DATABASE")},
                  {"user", service_env("MARIADB_USER")}, {"password", service_env("MARIADB_PASSWORD")},
                  {"tls", true}, {"caCertificate", tessary::testing::read_file(service_env("TEST_CA_CERT"))},
                  {"ssh", nullptr}, {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}}}});
  if (!opened.contains("ok")) {
    std::fprintf(stderr, "%s\n", opened.dump().c_str());
    return 1;
  }
  const std::string connection = opened["ok"]["id"];
  const std::string sql = std::string("SELECT * FROM ") + kTable;
  const fs::path ours_file = dir / "tessary.csv";
  const fs::path client_file = dir / "mariadb.tsv";

  auto ours = [&] { return tessary::bench::bridge_csv_export(bridge, connection, sql, ours_file, "200000"); };
  auto client = [&] { return run_mariadb({"--batch", "--quick", "-e", sql}, client_file.string()); };

  std::vector<TimedPath> paths = {{"tessary transfer_export_start (CSV)", ours},
                                  {"mariadb --batch --quick > file", client}};
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("MariaDB full export of 200,000 rows x 10 columns over TLS", rounds, paths);
  std::printf("  file sizes: tessary %ju bytes, mariadb %ju bytes\n",
              static_cast<uintmax_t>(fs::file_size(ours_file)), static_cast<uintmax_t>(fs::file_size(client_file)));
  return 0;
}
