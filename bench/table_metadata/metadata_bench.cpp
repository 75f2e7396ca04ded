// table_metadata of a 1,024-column table with 100 indexes and 200 foreign keys through
// tessary-bridge (fresh verified session, read-only transaction, the five catalogue queries, the
// bounded record, the JSON reply written, piped and parsed) beside psql running the same five
// queries in one read-only transaction (one process per run, over verified TLS).
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/table_metadata_bench [N]
#include <cstdio>
#include <cstdlib>

#include "sources/postgres/postgres_client.hpp"
#include "runtime/uuid.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/postgres_setup.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "sources/postgres/postgres_catalog_queries.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kSchema = "tessary_bench_meta";

// Puts the schema and table names into a catalogue query as quoted literals, since psql's -c runs
// plain text with no values to bind to $1 and $2. For example, "nspname = $1" becomes "nspname =
// 'tessary_bench_meta'". Each search restarts at the beginning and ends because neither literal
// contains a placeholder. The first literal must stay equal to kSchema, and the second to the
// table made in main.
std::string with_names(std::string_view sql) {
  std::string out(sql);
  for (auto [param, value] : {std::pair{"$1", "'tessary_bench_meta'"}, std::pair{"$2", "'wide'"}}) {
    for (auto at = out.find(param); at != std::string::npos; at = out.find(param)) {
      out.replace(at, 2, value);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  auto in = tessary::bench::test_postgres_input();
  auto client = tessary::postgres::connect_postgres_client(in);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  // Dropping the schema first lets a run start afresh after an earlier one that returned before
  // its final drop. The search_path lets the statements below use unqualified names.
  std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " +
                      kSchema + "; SET search_path = " + kSchema +
                      "; CREATE TABLE ref (id int PRIMARY KEY); CREATE TABLE wide (c0 int PRIMARY KEY";
  // c0 already exists as the primary key, so c1 to c1023 bring the table to 1,024 columns.
  for (int i = 1; i < 1024; ++i) setup += ", c" + std::to_string(i) + " int";
  setup += ");";
  // The primary key has an index of its own, so these 100 make the 101 that the check in ours
  // expects.
  for (int i = 1; i <= 100; ++i) setup += "CREATE INDEX ix" + std::to_string(i) + " ON wide (c" + std::to_string(i) + ");";
  for (int i = 1; i <= 200; ++i) {
    setup += "ALTER TABLE wide ADD CONSTRAINT fk" + std::to_string(i) + " FOREIGN KEY (c" +
             std::to_string(i) + ") REFERENCES ref (id);";
  }
  if (!tessary::bench::run_setup_sql(**client, setup)) return 1;

  const std::string ca_path = service_env("TEST_CA_CERT");
  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto opened = tessary::bench::open_bridge_postgres(bridge, in, /*describe=*/true);
  if (!opened) return 1;
  const std::string connection = *opened;

  auto ours = [&] {
    Json r = bridge.call("table_metadata", {{"request", {{"connectionId", connection},
                                                         {"queryId", tessary::runtime::new_uuid_v4()},
                                                         {"schema", kSchema},
                                                         {"table", "wide"}}}});
    if (!r.contains("ok")) std::fprintf(stderr, "%s\n", r.dump().substr(0, 300).c_str());
    // The sizes must match what the setup built, so an incomplete reply counts as a failed run.
    // Testing for "ok" first keeps the lookups away from an error reply.
    return r.contains("ok") && r["ok"]["columns"]["value"].size() == 1024 &&
           r["ok"]["indexes"]["value"].size() == 101 && r["ok"]["relationships"]["value"].size() == 200;
  };

  // libpq reads the password from this variable, which keeps it out of psql's arguments.
  setenv("PGPASSWORD", in.password.c_str(), 1);
  std::string conninfo = tessary::bench::verified_conninfo(in.host, std::to_string(in.port), in.user,
                                                           in.database, ca_path);
  // psql runs its -c arguments in order over one session, so the BEGIN here covers the queries
  // added below. Rows are printed unaligned, without headers, and discarded.
  std::vector<std::string> psql_args = {"-X", "-q", "-A", "-t", "-d", conninfo, "-o", "/dev/null",
                                        "-c", "BEGIN READ ONLY"};
  namespace tm = tessary::engines::postgres;
  for (auto q : {tm::kObjectKindSql, tm::kColumnsSql, tm::kIndexesSql, tm::kConstraintsSql,
                 tm::kRelationshipsSql}) {
    psql_args.push_back("-c");
    psql_args.push_back(with_names(q));
  }
  psql_args.push_back("-c");
  psql_args.push_back("ROLLBACK");
  // The argument list is complete before timing starts, so the text substitution is not part of
  // psql's measured time.
  tessary::bench::compare_with_psql(
      n, "table_metadata of 1,024 columns, 101 indexes, 200 foreign keys over verified TLS",
      "tessary-bridge table_metadata (JSON)", ours, "psql, five queries, one transaction",
      [&] { return tessary::bench::run_psql(psql_args); });
  // The schema is dropped only after the bridge has finished with it, and a failed drop leaves the
  // exit code at 0.
  bridge.finish();
  (void)tessary::bench::run_setup_sql(**client, std::string("DROP SCHEMA ") + kSchema + " CASCADE");
  return 0;
}
