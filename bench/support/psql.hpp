// Helpers of the benchmarks that compare a Tessary path with psql doing the same work.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <algorithm>
#include <vector>

#include "platform/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "support/usage.hpp"
#include "wire/connection.hpp"

namespace tessary::bench {

// Mean wall time of one step in milliseconds over n runs; a failed step ends the benchmark.
template <class F>
double mean_ms(int n, F&& step) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!step()) {
      std::fprintf(stderr, "step failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

// The test server's database as `user_key`/`password_key` of the services file name them, over
// TLS verified against the test CA.
inline wire::ConnectionInput test_postgres_input(const char* user_key = "PG_USER",
                                                 const char* password_key = "PG_PASSWORD") {
  using testing::service_env;
  wire::ConnectionInput in;
  in.source = wire::Source::kPostgres;
  in.host = service_env("PG_HOST");
  in.port = static_cast<uint16_t>(std::stoi(service_env("PG_PORT")));
  in.database = service_env("PG_DATABASE");
  in.user = service_env(user_key);
  in.password = service_env(password_key);
  in.tls = true;
  in.ca_certificate = testing::read_file(service_env("TEST_CA_CERT"));
  return in;
}

// A libpq connection string that verifies the server against root_file.
inline std::string verified_conninfo(const std::string& host, const std::string& port,
                                     const std::string& user, const std::string& database,
                                     const std::string& root_file) {
  return "host=" + host + " port=" + port + " user=" + user + " dbname=" + database +
         " sslmode=verify-full sslrootcert=" + root_file;
}

// One psql process, as a user would start it; true when it exits with status 0. Its CPU and
// peak memory count for the path that runs it (usage.hpp).
inline bool run_psql(const std::vector<std::string>& args) { return run_measured_child("psql", args); }

// Warms both paths up once, times them and prints the two means and their ratio.
template <class Ours, class Psql>
void compare_with_psql(int n, const std::string& title, const std::string& ours_label, Ours&& ours,
                       const std::string& psql_label, Psql&& psql) {
  ours();
  psql();
  double t_ours = mean_ms(n, ours);
  double t_psql = mean_ms(n, psql);
  int width = static_cast<int>(std::max(ours_label.size(), psql_label.size()));
  std::printf("%s, mean of %d\n", title.c_str(), n);
  std::printf("%-*s %10s\n", width, "path", "ms");
  std::printf("%-*s %10.2f\n", width, ours_label.c_str(), t_ours);
  std::printf("%-*s %10.2f\n", width, psql_label.c_str(), t_psql);
  std::printf("ratio tessary/psql: %.2f\n", t_ours / t_psql);
}

}  // namespace tessary::bench
