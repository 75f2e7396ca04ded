// Schema discovery of a database with 2,000 tables of 10 columns: describe_postgres (tracked
// query, own session, column listing and foreign keys in their read-only transactions, the
// fingerprint and the registry store) beside psql sending the same column query over verified
// TLS (one process per run). The database is created for the run and dropped afterwards.
// Needs the test services: TESSARY_SERVICES_ENV=<dir>/services.env bench/schema_discovery_bench [N]
#include <cstdio>
#include <cstdlib>

#include "sources/postgres/postgres_client.hpp"
#include "connections/registry.hpp"
#include "connections/schema_discovery.hpp"
#include "lib/connectors.hpp"
#include "sources/postgres/postgres_connector.hpp"
#include "sources/postgres/tls/postgres_tls.hpp"
#include "runtime/uuid.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace pg = tessary::postgres;
namespace cn = tessary::connections;
namespace pt = tessary::postgres_tls;
using tessary::testing::service_env;


namespace {

void exec_or_die(const tessary::wire::ConnectionInput& in, const std::string& sql) {
  auto c = pg::connect_postgres_client(in);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::exit(1);
  }
  if (auto r = (*c)->execute_batch(sql); !r) {
    std::fprintf(stderr, "%s\n", r.error().text.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tessary::lib::register_connectors();
  int n = argc > 1 ? std::atoi(argv[1]) : 10;
  tessary::wire::ConnectionInput admin =
      tessary::bench::test_postgres_input("PG_ADMIN_USER", "PG_ADMIN_PASSWORD");

  std::string id = tessary::runtime::new_uuid_v4();
  std::string db = "tessary_bench_";
  for (char c : id.substr(0, 8)) db += c;
  auto in = admin;
  in.user = service_env("PG_USER");
  in.password = service_env("PG_PASSWORD");
  in.database = db;
  exec_or_die(admin, "CREATE DATABASE " + db + " OWNER " + in.user);
  exec_or_die(in,
              "DO $$ BEGIN FOR i IN 1..2000 LOOP EXECUTE format('CREATE TABLE t%s (c1 int, c2 "
              "text, c3 bigint, c4 date, c5 numeric, c6 boolean, c7 text, c8 int, c9 "
              "timestamptz, c10 jsonb)', i); END LOOP; END $$");

  auto registry = cn::ConnectionRegistry::create(nullptr);
  std::string conn_id = tessary::runtime::new_uuid_v4();
  (void)registry->insert_live_connection(
      conn_id, std::make_shared<const cn::LiveConnection>(cn::LiveConnection{in}));
  auto ours = [&] {
    auto r = cn::describe_schema(*registry, conn_id, tessary::runtime::new_uuid_v4());
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    return r && r->rows.size() == 20000;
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
      n, "schema discovery, 2,000 tables x 10 columns (20,000 rows)", "tessary describe_postgres", ours,
      "psql -c (column query only)", [&] {
        return tessary::bench::run_psql({"-X", "-q", "-A", "-t", "-o", "/dev/null", "-d", conninfo, "-c",
                                         std::string(tessary::postgres::kPostgresDiscoverySql)});
      });
  exec_or_die(admin, "DROP DATABASE " + db + " WITH (FORCE)");
  return 0;
}
