// A full export beside the server's own copy: transfer_export_start of a 1,000,000-row x
// 10-column PostgreSQL table as CSV through one warm tessary-bridge (the save dialog answered,
// the job's status polled every 10 ms until it has completed), interleaved with psql's
// \copy (SELECT ...) TO a file of the same table, as CSV. Prints min and median of both and the
// ratio; the two files are also compared in size.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/transfer_export_bench [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sources/postgres/postgres_client.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_export.hpp"
#include "support/bridge_process.hpp"
#include "support/psql.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTable = "tessary_bench_export_1m";

// The table, made once and kept between runs: integers, numerics, texts, a timestamp, a date, a
// boolean and NULLs, ten columns in all.
bool ensure_table(const tessary::wire::ConnectionInput& in) {
  auto client = tessary::postgres::connect_postgres_client(in);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return false;
  }
  auto have = (*client)->query_one(
      std::string("SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = '") + kTable + "'");
  if (have && have->text(0, 0) == "1") return true;
  auto made = (*client)->execute_batch(
      std::string("CREATE TABLE ") + kTable +
      " AS SELECT g AS id, g * 1000003::bigint AS big, (g * 1.25)::numeric(12,2) AS amount, "
      "'k' || to_char(g::bigint * 7919, 'FM0000000000') AS code, 'customer ' || g AS name, "
      "timestamp '2024-01-01' + g * interval '1 minute' AS at, g % 2 = 0 AS even, "
      "CASE WHEN g % 5 = 0 THEN NULL ELSE g END AS sometimes, (g / 7.0)::float8 AS ratio, "
      "date '2024-01-01' + g % 3650 AS day FROM generate_series(1, 1000000) AS g; ANALYZE " +
      kTable + ";");
  if (!made) std::fprintf(stderr, "could not make the table: %s\n", made.error().text.c_str());
  return static_cast<bool>(made);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const tessary::wire::ConnectionInput in = tessary::bench::test_postgres_input();
  if (!ensure_table(in)) return 1;
  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  auto connection = tessary::bench::open_bridge_postgres(bridge, in);
  if (!connection) return 1;
  const std::string sql = std::string("SELECT * FROM ") + kTable;
  const fs::path ours_file = dir / "tessary.csv";
  const fs::path psql_file = dir / "psql.csv";

  auto ours = [&] { return tessary::bench::bridge_csv_export(bridge, *connection, sql, ours_file, "1000000"); };

  std::string root_file = service_env("TEST_CA_CERT");
  setenv("PGPASSWORD", in.password.c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(in.host, std::to_string(in.port),
                                                                 in.user, in.database, root_file);
  auto psql = [&] {
    return tessary::bench::run_psql(
        {"-X", "-q", "-d", conninfo, "-c",
         "\\copy (" + sql + ") TO '" + psql_file.string() + "' WITH (FORMAT csv)"});
  };

  std::vector<TimedPath> paths = {{"tessary transfer_export_start (CSV)", ours},
                                  {"psql \\copy (SELECT ...) TO file (CSV)", psql}};
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("Full export of 1,000,000 rows x 10 columns", rounds, paths);
  std::printf("  file sizes: tessary %ju bytes, psql %ju bytes\n",
              static_cast<uintmax_t>(fs::file_size(ours_file)),
              static_cast<uintmax_t>(fs::file_size(psql_file)));
  return 0;
}
