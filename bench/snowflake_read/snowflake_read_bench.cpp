// execute_read_query of 1,000 rows x 20 columns on a Snowflake connection through tessary-bridge
// and the in-test SQL API server (HTTPS, submission, status, a second partition, cells decoded,
// the reply written, piped and parsed), beside curl sending the same three requests to the same
// server (one process per request, as a script would). The ratio is what the connector costs
// over the bare exchanges.
//   build/bench/snowflake_read_bench [N]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/curl.hpp"
#include "support/psql.hpp"
#include "support/temp_dir.hpp"
#include "support/warehouse_server.hpp"

using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;
using tessary::bench::curl;

namespace {

// The server is created for this name, and curl's URL and its --connect-to rule use it too, so the
// three have to agree.
constexpr const char* kHost = "myorg-myaccount.snowflakecomputing.com";

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  tessary::testing::TempDir dir;
  tessary::testing::WarehouseServer server("snowflake_server", {kHost});
  // Both statements are built column by column, even columns INTEGER and odd ones TEXT. For x = 1,
  // c0 is 1, c1 is 'v2' and c2 is 3. The parentheses make the addition happen before the
  // concatenation. The recursive query counts x from 1 to 1,000, one row each.
  std::string create = "CREATE TABLE wide(";
  std::string fill = "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 1000) INSERT INTO wide SELECT ";
  for (int c = 0; c < 20; ++c) {
    create += std::string(c ? ", " : "") + "c" + std::to_string(c) + (c % 2 ? " TEXT" : " INTEGER");
    fill += std::string(c ? ", " : "") + (c % 2 ? "'v' || (x + " + std::to_string(c) + ")" : "x + " + std::to_string(c));
  }
  // The loops leave both statements open, so the closing parenthesis and the FROM clause are added
  // here. With 500 rows to a page the 1,000 rows fill two partitions, which is why the curl path
  // fetches exactly one more after the first. The token must match the bridge's password and
  // curl's Authorization header.
  server.control({{"setup", create + "); " + fill + " FROM g;"}, {"pageRows", 500}, {"tokens", Json::array({"bench-token"})}});
  const std::string sql = "SELECT * FROM wide";

  auto env = server.hook_env();
  env["TESSARY_VAULT"] = "file";
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", env});
  // Database, schema and warehouse are packed into one field here; the request body for curl names
  // the same three separately.
  Json input = {{"source", "snowflake"}, {"host", "myorg-myaccount"}, {"port", 443},
                {"database", "DB.PUBLIC?warehouse=WH"}, {"user", "BENCH"}, {"password", "bench-token"},
                {"tls", true}, {"caCertificate", nullptr}, {"ssh", nullptr}, {"clientIdentity", nullptr},
                {"readOnly", false}, {"managedProfile", nullptr}};
  const auto opened = tessary::bench::open_bridge_connection(bridge, input);
  if (!opened) return 1;
  const std::string connection = *opened;

  const std::string base = std::string("https://") + kHost + "/api/v2/statements";
  // The --connect-to rule sends the TCP connection to the local server's port while the URL keeps
  // the Snowflake name, so the certificate is still checked against that name, using the server's
  // CA file. With --fail an HTTP error status becomes a failing exit of curl instead of an
  // ordinary answer.
  const std::vector<std::string> common = {"-sS", "--fail", "--cacert", server.ca_file(), "--connect-to",
                                           std::string(kHost) + ":443:127.0.0.1:" + std::to_string(server.port()),
                                           "-H", "Authorization: Bearer bench-token",
                                           "-H", "X-Snowflake-Authorization-Token-Type: PROGRAMMATIC_ACCESS_TOKEN",
                                           "-H", "Accept: application/json"};
  // Repeats the text of `sql`; a change to one has to be made in the other, or the two paths read
  // different results.
  const std::string body = R"({"statement":"SELECT * FROM wide","timeout":120,"database":"DB",)"
                           R"("parameters":{"MULTI_STATEMENT_COUNT":"1"},"schema":"PUBLIC","warehouse":"WH"})";
  auto ours = [&] { return tessary::bench::bridge_read(bridge, connection, sql, 1000, 20); };
  auto theirs = [&] {
    // Each request extends its own copy of the common arguments, so nothing from one request leaks
    // into the next.
    auto args = common;
    args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data", body,
                             base + "?async=true&requestId=" + tessary::runtime::new_uuid_v4()});
    auto submitted = curl(args);
    if (!submitted) return false;
    // An answer without a handle gives an empty string here, which ends the run as failed, since
    // the next two URLs are built from the handle.
    auto handle = Json::parse(*submitted, nullptr, false).value("statementHandle", "");
    if (handle.empty()) return false;
    auto first = common;
    first.push_back(base + "/" + handle);
    auto status = curl(first);
    auto second = common;
    // Partitions are numbered from 0, so partition=1 is the second one, holding rows 501 to 1,000.
    second.push_back(base + "/" + handle + "?partition=1");
    auto partition = curl(second);
    // Finding partitionInfo in the status answer shows that it describes a finished result. The
    // cells themselves are not decoded on this path.
    return status && partition && status->find("\"partitionInfo\"") != std::string::npos;
  };
  // One run of each path before the timing proves that both work and keeps first-run costs out of
  // the means.
  if (!ours() || !theirs()) return 1;
  double t_ours = tessary::bench::mean_ms(n, ours);
  double t_theirs = tessary::bench::mean_ms(n, theirs);
  std::printf("1,000 rows x 20 columns in two partitions, Snowflake SQL API over HTTPS, mean of %d\n", n);
  std::printf("%-48s %10.2f ms\n", "tessary-bridge execute_read_query (Snowflake)", t_ours);
  std::printf("%-48s %10.2f ms\n", "curl: submit, status, partition 1 (3 processes)", t_theirs);
  // Above 1 the bridge is the slower path: 30 ms against 20 ms prints 1.50.
  std::printf("ratio tessary/curl: %.2f\n", t_ours / t_theirs);
  bridge.finish();
  return 0;
}
