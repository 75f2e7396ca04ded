// execute_read_query of 1,000 rows x 20 columns on a Trino connection through tessary-bridge and
// the in-test coordinator (HTTPS with the connection's CA bundle, the POST, ten pages of 100 rows
// followed through their continuation URIs with the read's 50 ms pauses, cells checked against
// their types, the reply written, piped and parsed), beside curl following the same nextUri chain
// with the same pauses (one process per request, as a script would). The ratio is what the
// connector costs over the bare exchanges.
//   build/bench/trino_read_bench [N]
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/curl.hpp"
#include "support/psql.hpp"
#include "support/temp_dir.hpp"
#include "support/warehouse_server.hpp"

using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;
using tessary::bench::curl;

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10;
  tessary::testing::TempDir dir;
  tessary::testing::WarehouseServer server("trino_server", {});
  std::string create = "CREATE TABLE wide(";
  std::string fill = "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 1000) INSERT INTO wide SELECT ";
  for (int c = 0; c < 20; ++c) {
    create += std::string(c ? ", " : "") + "c" + std::to_string(c) + (c % 2 ? " TEXT" : " INTEGER");
    fill += std::string(c ? ", " : "") + (c % 2 ? "'v' || (x + " + std::to_string(c) + ")" : "x + " + std::to_string(c));
  }
  server.control({{"setup", create + "); " + fill + " FROM g;"}, {"pageRows", 100}, {"users", {{"bench", "bench-pw"}}}});
  const std::string sql = "SELECT * FROM wide";

  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json input = {{"source", "trino"}, {"host", "127.0.0.1"}, {"port", server.port()},
                {"database", R"({"catalog":"hive","schema":"web"})"}, {"user", "bench"}, {"password", "bench-pw"},
                {"tls", true}, {"caCertificate", server.ca_pem()}, {"ssh", nullptr}, {"clientIdentity", nullptr},
                {"readOnly", true}, {"managedProfile", nullptr}};
  const auto opened = tessary::bench::open_bridge_connection(bridge, input);
  if (!opened) return 1;
  const std::string connection = *opened;

  const std::vector<std::string> common = {"-sS", "--fail", "--cacert", server.ca_file(), "-u", "bench:bench-pw",
                                           "-H", "X-Trino-User: bench"};
  auto ours = [&] { return tessary::bench::bridge_read(bridge, connection, sql, 1000, 20); };
  auto theirs = [&] {
    auto args = common;
    args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: text/plain; charset=utf-8", "-H", "X-Trino-Catalog: hive",
                             "-H", "X-Trino-Schema: web", "-H", "X-Trino-Source: Tessary", "-H", "X-Trino-Time-Zone: UTC",
                             "-H", "X-Trino-Client-Capabilities: PARAMETRIC_DATETIME", "--data-binary", sql,
                             "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/statement"});
    auto page = curl(args);
    size_t rows = 0;
    while (page) {
      Json doc = Json::parse(*page, nullptr, false);
      if (doc.is_discarded()) return false;
      if (doc.contains("data")) rows += doc["data"].size();
      if (!doc.contains("nextUri")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto get = common;
      get.push_back(doc["nextUri"].get<std::string>());
      page = curl(get);
    }
    return page && rows == 1000;
  };
  if (!ours() || !theirs()) return 1;
  double t_ours = tessary::bench::mean_ms(n, ours);
  double t_theirs = tessary::bench::mean_ms(n, theirs);
  std::printf("1,000 rows x 20 columns in 10 pages, Trino client protocol over HTTPS, 50 ms between pages, mean of %d\n", n);
  std::printf("%-52s %10.2f ms\n", "tessary-bridge execute_read_query (Trino)", t_ours);
  std::printf("%-52s %10.2f ms\n", "curl: POST, then each nextUri (11 processes)", t_theirs);
  std::printf("ratio tessary/curl: %.2f\n", t_ours / t_theirs);
  bridge.finish();
  return 0;
}
