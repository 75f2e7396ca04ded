// SQL Server reads through tessary-bridge (a fresh session, the begin batch, the statement, the
// cells, the rollback, the JSON reply written and piped, timed until it has arrived) interleaved
// with db-lib itself (a fresh connection per read, the statement, every row fetched) and, for the
// wide case, FreeTDS's bsqldb running the same SELECT on a fresh connection, all against the TDS
// test server over TLS verified against its test CA; min and median of each path and Tessary's
// ratio to each. With TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, that build runs in
// the same rounds.
// Cases: SELECT 1; 1,000 rows x 20 mixed columns.
//   build/bench/sqlserver_read_bench [ROUNDS]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sybdb.h>
#include <sybfront.h>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "sources/sqlserver/tds_server.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;

namespace {

// One read on a fresh db-lib connection to the configuration's section "bench": every row is
// fetched and every cell's length looked at. True when `rows` rows arrived.
bool dblib_read(const tessary::wire::ConnectionInput& in, const std::string& sql, int rows) {
  LOGINREC* login = dblogin();
  if (!login) return false;
  DBSETLUSER(login, in.user.c_str());
  DBSETLPWD(login, in.password.c_str());
  DBSETLDBNAME(login, in.database.c_str());
  DBSETLCHARSET(login, "UTF-8");
  DBPROCESS* proc = dbopen(login, "bench");
  dbloginfree(login);
  if (!proc) return false;
  int seen = 0;
  size_t bytes = 0;
  bool ok = dbcmd(proc, sql.c_str()) == SUCCEED && dbsqlexec(proc) == SUCCEED;
  RETCODE rc;
  while (ok && (rc = dbresults(proc)) != NO_MORE_RESULTS) {
    if (rc == FAIL) ok = false;
    STATUS r;
    while (ok && (r = dbnextrow(proc)) != NO_MORE_ROWS) {
      if (r == FAIL) ok = false;
      ++seen;
      for (int c = 1; c <= dbnumcols(proc); ++c) bytes += static_cast<size_t>(dbdatlen(proc, c));
    }
  }
  dbclose(proc);
  return ok && seen == rows && bytes > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  tessary::testing::sqlserver::TdsServer server;
  std::string create = "DROP TABLE IF EXISTS dbo.bench; CREATE TABLE dbo.bench(";
  for (int c = 0; c < 20; ++c) {
    create += (c ? ", c" : "c") + std::to_string(c) + (c % 4 == 0 ? " int" : c % 4 == 1 ? " nvarchar(40)" : c % 4 == 2 ? " float" : " nvarchar(20)");
  }
  create += "); WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) INSERT INTO dbo.bench SELECT ";
  for (int c = 0; c < 20; ++c) {
    if (c) create += ", ";
    create += c % 4 == 0 ? "n * " + std::to_string(c + 1)
              : c % 4 == 1 ? "'customer ' || n"
              : c % 4 == 2 ? "n / 7.0"
                           : "CASE WHEN n % 5 = 0 THEN NULL ELSE 'k' || n END";
  }
  server.exec(create + " FROM s;");
  const std::string sql = "SELECT * FROM dbo.bench";

  tessary::testing::TempDir dir;
  const auto in = server.input();
  const Json input = {{"source", "sqlserver"}, {"host", in.host},         {"port", in.port},
                      {"database", in.database}, {"user", in.user},       {"password", in.password},
                      {"tls", true},             {"caCertificate", *in.ca_certificate}, {"ssh", nullptr},
                      {"clientIdentity", nullptr}, {"readOnly", false},   {"managedProfile", nullptr}};
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto connection = tessary::bench::open_bridge_connection(bridge, input);
  if (!connection) return 1;

  // bsqldb's configuration: the same server, TLS required, verified against the test CA.
  const std::string ca = (dir.path() / "ca.pem").string();
  std::ofstream(ca) << *in.ca_certificate;
  const std::string conf = (dir.path() / "freetds.conf").string();
  std::ofstream(conf) << "[bench]\n\thost = localhost\n\tport = " << in.port
                      << "\n\ttds version = 7.4\n\tencryption = require\n\tca file = " << ca
                      << "\n\tclient charset = UTF-8\n";
  const std::string query = (dir.path() / "query.sql").string();
  std::ofstream(query) << sql << "\n";
  const std::string output = (dir.path() / "out.txt").string();
  ::setenv("FREETDSCONF", conf.c_str(), 1);

  dbinit();
  std::unique_ptr<BridgeProcess> baseline = tessary::bench::baseline_bridge(dir.path());
  std::optional<std::string> baseline_connection;
  if (baseline) {
    baseline_connection = tessary::bench::open_bridge_connection(*baseline, input);
    if (!baseline_connection) return 1;
  }
  struct Case {
    std::string title;
    std::string sql;
    int rows;
    size_t columns;
  };
  for (const Case& c : {Case{"SQL Server SELECT 1 over verified TLS", "SELECT 1", 1, 1},
                        Case{"SQL Server 1,000 rows x 20 mixed columns over verified TLS", sql, 1000, 20}}) {
    std::vector<TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary execute_read_query", bridge, [&] {
      return tessary::bench::bridge_read(bridge, *connection, c.sql, c.rows, c.columns);
    }));
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary-bridge", *baseline, [&] {
        return tessary::bench::bridge_read(*baseline, *baseline_connection, c.sql, c.rows, c.columns);
      }));
    }
    paths.push_back({"db-lib fresh connection", [&] { return dblib_read(in, c.sql, c.rows); }});
    if (c.rows > 1) {
      paths.push_back({"bsqldb fresh connection", [&] {
                         auto child = tessary::platform::ChildProcess::spawn(
                             "bsqldb",
                             {"-S", "bench", "-U", in.user, "-P", in.password, "-D", in.database, "-i", query, "-o", output},
                             {});
                         return child && child->wait() == 0;
                       }});
    }
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(c.title, rounds, paths);
  }
  if (baseline) baseline->finish();
  bridge.finish();
  return 0;
}
