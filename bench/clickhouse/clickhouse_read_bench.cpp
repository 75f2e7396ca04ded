// A 1,000-row, 20-column page read by the ClickHouse connector (one operation: endpoint, HTTP
// POST, JSONCompact answer decoded into the bounded result) from the 18.16 test server, beside
// clickhouse-client running the same SELECT to TSV over the native port (one process per run).
// Needs the test services (CLICKHOUSE_TCP_PORT in the env file) and clickhouse-client:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/clickhouse_read_bench [N]
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/connectors.hpp"
#include "platform/process.hpp"
#include "runtime/cancel_signal.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "support/services.hpp"

using tessary::testing::service_env;

namespace {

std::string twenty_columns() {
  std::string sql = "SELECT ";
  for (int c = 0; c < 20; ++c) {
    if (c) sql += ", ";
    sql += "number + " + std::to_string(c) + " AS c" + std::to_string(c);
  }
  return sql + " FROM system.numbers LIMIT 1000";
}

template <class Fn>
double mean_ms(int n, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!fn()) {
      std::fprintf(stderr, "a run failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  tessary::lib::register_connectors();  // each kind's rules and settings traits, as at start-up
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string sql = twenty_columns();
  tessary::wire::ConnectionInput in;
  in.source = tessary::wire::Source::kClickhouse;
  in.host = service_env("CLICKHOUSE_HOST");
  in.port = static_cast<uint16_t>(std::stoi(service_env("CLICKHOUSE_HTTP_PORT")));
  in.database = "default";
  in.user = service_env("CLICKHOUSE_USER");
  in.password = service_env("CLICKHOUSE_PASSWORD");

  auto ours = [&] {
    auto signal = tessary::runtime::make_cancel_signal();
    auto r = tessary::sources::run_clickhouse_operation(
        tessary::sources::ClickHouseOperationRequest{in, signal.watcher, sql, "read", false, false, std::nullopt});
    return r && r->rows.size() == 1000 && r->columns.size() == 20;
  };
  auto client = [&] {
    auto child = tessary::platform::ChildProcess::spawn(
        "clickhouse-client", {"--host", in.host, "--port", service_env("CLICKHOUSE_TCP_PORT"), "--user", in.user,
                              "--password", in.password, "--format", "TSV", "--query", sql},
        {});
    if (!child) return false;
    const int status = child->wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ours();
  client();
  const double t_ours = mean_ms(n, ours);
  const double t_client = mean_ms(n, client);
  std::printf("1,000 rows x 20 columns from ClickHouse 18.16, mean of %d\n", n);
  std::printf("%-44s %10s\n", "path", "ms");
  std::printf("%-44s %10.2f\n", "connector run_clickhouse_operation (HTTP)", t_ours);
  std::printf("%-44s %10.2f\n", "clickhouse-client --format TSV (native)", t_client);
  std::printf("ratio tessary/clickhouse-client: %.2f\n", t_ours / t_client);
  return 0;
}
