// "SELECT 1" the way every PostgreSQL read of Tessary runs it (open a verified session, the
// read-only prologue and its check, prepare and run the statement, ROLLBACK, close) beside psql
// running the same statement on the same server over verified TLS (one process per run, as a
// user would type it).
// Needs the test services: TESSARY_SERVICES_ENV=<dir>/services.env bench/postgres_client_bench [N]
#include <cstdio>
#include <cstdlib>

#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/transactions.hpp"
#include "sources/postgres/tls/postgres_tls.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace pg = tessary::postgres;
namespace pt = tessary::postgres_tls;
using tessary::testing::service_env;


int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  tessary::wire::ConnectionInput in = tessary::bench::test_postgres_input();

  auto ours = [&] {
    auto client = pg::connect_postgres_client(in);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().c_str());
      return false;
    }
    auto r = pg::run_postgres_transaction(tessary::runtime::steady_now(), **client, "SELECT 1", tessary::wire::StatementMode::kRead,
                                          1000, 2097152, false);
    return r && r->rows.size() == 1 && r->rows[0][0] == "1";
  };

  auto kept = pt::load_ca_bundle(in);  // its combined root file serves psql
  std::string root_file;
  for (const auto& [k, v] : kept->libpq_params()) {
    if (k == "sslrootcert") root_file = v;
  }
  setenv("PGPASSWORD", in.password.c_str(), 1);
  std::string conninfo = tessary::bench::verified_conninfo(in.host, std::to_string(in.port), in.user,
                                                           in.database, root_file);
  tessary::bench::compare_with_psql(
      n, "SELECT 1 over verified TLS, connect to close", "tessary (prologue, read)", ours, "psql -c",
      [&] { return tessary::bench::run_psql({"-X", "-q", "-A", "-t", "-d", conninfo, "-c", "SELECT 1"}); });
  return 0;
}
