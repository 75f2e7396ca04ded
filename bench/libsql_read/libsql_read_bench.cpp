// execute_read_query of 1,000 rows x 20 columns on a libSQL connection through tessary-bridge and
// the in-test pipeline server (HTTPS, describe then execute, JSON rows decoded, the reply written,
// piped and parsed), beside the sqlite3 command reading the same rows from the server's own
// database file. The ratio is what the pipeline protocol costs over reading the file directly.
//   build/bench/libsql_read_bench [N]
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "lib/connectors.hpp"
#include "platform/process.hpp"
#include "sqlite/sqlite.hpp"
#include "sources/libsql/libsql_protocol.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/libsql_fake.hpp"
#include "support/psql.hpp"
#include "support/temp_dir.hpp"
#include "support/wide_sqlite.hpp"

using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
  tessary::lib::register_connectors();  // each kind's rules and settings traits, as at start-up
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  tessary::testing::TempDir dir;
  const std::string path = (dir / "remote.sqlite").string();
  if (!tessary::bench::write_wide_sqlite(path)) return 1;
  tessary::testing::LibsqlFakeServer fake(path);
  const std::string sql = "SELECT * FROM wide";

  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json input = {{"source", "libsql"}, {"host", "localhost"}, {"port", fake.port()},
                {"database", "main"}, {"user", ""},          {"password", "bench-token"},
                {"tls", true},        {"caCertificate", fake.ca_pem()},
                {"ssh", nullptr},     {"clientIdentity", nullptr},
                {"readOnly", true},   {"managedProfile", nullptr}};
  const auto opened = tessary::bench::open_bridge_connection(bridge, input);
  if (!opened) return 1;
  const std::string connection = *opened;

  auto ours = [&] { return tessary::bench::bridge_read(bridge, connection, sql, 1000, 20); };
  auto theirs = [&] {
    auto child = tessary::platform::ChildProcess::spawn("sqlite3", {"-readonly", path, sql}, {});
    if (!child) return false;
    int status = child->wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // Where the time goes: the server's own answer (the fake's SQLite read and JSON writing),
  // and one read in this process (describe, execute over HTTPS, decoding) without the bridge.
  const std::string execute_body = "{\"baton\":null,\"requests\":[" +
                                   tessary::sources::libsql_execute_request(sql) + ",{\"type\":\"close\"}]}";
  const double t_server = tessary::bench::mean_ms(n, [&] { return !fake.answer(execute_body).body.empty(); });
  tessary::wire::ConnectionInput in;
  in.source = tessary::wire::Source::kLibsql;
  in.host = "localhost";
  in.port = static_cast<uint16_t>(fake.port());
  in.database = "main";
  in.tls = true;
  in.ca_certificate = fake.ca_pem();
  auto client = tessary::sources::build_libsql_client(in, 60);
  if (!client) return 1;
  const double t_in_process = tessary::bench::mean_ms(n, [&] {
    auto r = tessary::sources::libsql_read(**client, in, sql, false, tessary::runtime::steady_now(), nullptr);
    return r && r->rows.size() == 1000;
  });
  ours();
  theirs();
  double t_ours = tessary::bench::mean_ms(n, ours);
  double t_theirs = tessary::bench::mean_ms(n, theirs);
  std::printf("1,000 rows x 20 columns, libSQL pipeline over HTTPS vs the database file, mean of %d\n", n);
  std::printf("%-44s %10.2f ms\n", "tessary-bridge execute_read_query (libSQL)", t_ours);
  std::printf("%-44s %10.2f ms\n", "sqlite3 -readonly <file> (process per run)", t_theirs);
  std::printf("%-44s %10.2f ms\n", "  of ours: the fake server's own answer", t_server);
  std::printf("%-44s %10.2f ms\n", "  of ours: libsql_read in process", t_in_process);
  std::printf("ratio tessary/sqlite3: %.2f\n", t_ours / t_theirs);
  bridge.finish();
  return 0;
}
