// "SELECT 1" the way every PostgreSQL read of Tessary runs it (open a verified session, the
// read-only prologue and its check, prepare and run the statement, ROLLBACK, close) beside psql
// running the same statement on the same server over verified TLS (one process per run, as a
// user would type it).
// Needs the test services: TESSARY_SERVICES_ENV=<dir>/services.env bench/postgres_client_bench [N]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"
#include "postgres/postgres_client.hpp"
#include "postgres/transactions.hpp"
#include "postgres_tls/postgres_tls.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace pg = tessary::postgres;
namespace pt = tessary::postgres_tls;
using tessary::testing::service_env;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double mean_ms(int n, F&& step) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!step()) {
      std::fprintf(stderr, "step failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  tessary::wire::ConnectionInput in;
  in.source = tessary::wire::Source::kPostgres;
  in.host = service_env("PG_HOST");
  in.port = static_cast<uint16_t>(std::stoi(service_env("PG_PORT")));
  in.database = service_env("PG_DATABASE");
  in.user = service_env("PG_USER");
  in.password = service_env("PG_PASSWORD");
  in.tls = true;
  in.ca_certificate = tessary::testing::read_file(service_env("TEST_CA_CERT"));

  auto ours = [&] {
    auto client = pg::connect_postgres_client(in);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().c_str());
      return false;
    }
    auto r = pg::run_postgres_transaction(tessary::runtime::steady_now(), **client, "SELECT 1", "read",
                                          1000, 2097152, false);
    return r && r->rows.size() == 1 && r->rows[0][0] == "1";
  };

  auto kept = pt::load_ca_bundle(in);  // its combined root file serves psql
  std::string root_file;
  for (const auto& [k, v] : kept->libpq_params()) {
    if (k == "sslrootcert") root_file = v;
  }
  setenv("PGPASSWORD", in.password.c_str(), 1);
  std::string conninfo = "host=" + in.host + " port=" + std::to_string(in.port) + " user=" + in.user +
                         " dbname=" + in.database + " sslmode=verify-full sslrootcert=" + root_file;
  auto psql = [&] {
    auto child = tessary::platform::ChildProcess::spawn(
        "psql", {"-X", "-q", "-A", "-t", "-d", conninfo, "-c", "SELECT 1"}, {});
    if (!child) return false;
    int status = child->wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  ours();  // warm-up
  psql();
  double t_ours = mean_ms(n, ours);
  double t_psql = mean_ms(n, psql);
  std::printf("SELECT 1 over verified TLS, connect to close, mean of %d\n", n);
  std::printf("%-28s %10s\n", "path", "ms");
  std::printf("%-28s %10.2f\n", "tessary (prologue, read)", t_ours);
  std::printf("%-28s %10.2f\n", "psql -c", t_psql);
  std::printf("ratio tessary/psql: %.2f\n", t_ours / t_psql);
  return 0;
}
