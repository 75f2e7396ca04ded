// A full export beside the server's own copy: transfer_export_start of a PostgreSQL table as CSV
// through one warm tessary-bridge (the save dialog answered, the job's status polled every 10 ms
// until it has completed), interleaved with psql's \copy (SELECT ...) TO a file of the same
// table, as CSV. Prints min and median wall time, CPU time and peak memory of each and the
// ratios; the files are also compared in size (each is removed after its round, untimed). With
// TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, that build exports in the same rounds.
// Tables, made once and kept between runs:
//   - ROWS rows x 10 columns (default 1,000,000): integers, numerics, texts, a timestamp, a date,
//     a boolean, a double and NULLs;
//   - with "narrow", ROWS rows x 5 columns: an integer, a numeric, two texts and a date, the
//     server's text of each already the cell the file holds (about 60 bytes a row).
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/transfer_export_bench [ROUNDS] [ROWS] [narrow]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sources/postgres/postgres_client.hpp"
#include "support/bridge_export.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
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

std::string select_list(bool narrow) {
  if (narrow) {
    return "g AS id, (g * 1.25)::numeric(12,2) AS amount, 'k' || to_char(g::bigint * 7919, 'FM0000000000') AS code, "
           "'customer ' || g AS name, date '2024-01-01' + g % 3650 AS day";
  }
  return "g AS id, g * 1000003::bigint AS big, (g * 1.25)::numeric(12,2) AS amount, "
         "'k' || to_char(g::bigint * 7919, 'FM0000000000') AS code, 'customer ' || g AS name, "
         "timestamp '2024-01-01' + g * interval '1 minute' AS at, g % 2 = 0 AS even, "
         "CASE WHEN g % 5 = 0 THEN NULL ELSE g END AS sometimes, (g / 7.0)::float8 AS ratio, "
         "date '2024-01-01' + g % 3650 AS day";
}

bool ensure_table(const tessary::wire::ConnectionInput& in, const std::string& table, long rows, bool narrow) {
  auto client = tessary::postgres::connect_postgres_client(in);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return false;
  }
  auto have = (*client)->query_one("SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = '" + table + "'");
  if (have && have->text(0, 0) == "1") return true;
  auto made = (*client)->execute_batch("CREATE TABLE " + table + " AS SELECT " + select_list(narrow) +
                                       " FROM generate_series(1, " + std::to_string(rows) + ") AS g; ANALYZE " +
                                       table + ";");
  if (!made) std::fprintf(stderr, "could not make the table: %s\n", made.error().text.c_str());
  return static_cast<bool>(made);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const long rows = argc > 2 ? std::atol(argv[2]) : 1000000;
  const bool narrow = argc > 3 && std::string(argv[3]) == "narrow";
  // The 1,000,000-row table of ten columns keeps its earlier name.
  const std::string table = !narrow && rows == 1000000
                                ? std::string("tessary_bench_export_1m")
                                : "tessary_bench_export_" + std::string(narrow ? "narrow_" : "") + std::to_string(rows);
  const tessary::wire::ConnectionInput in = tessary::bench::test_postgres_input();
  if (!ensure_table(in, table, rows, narrow)) return 1;
  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  auto connection = tessary::bench::open_bridge_postgres(bridge, in);
  if (!connection) return 1;
  std::unique_ptr<BridgeProcess> baseline = tessary::bench::baseline_bridge(dir.path());
  std::optional<std::string> baseline_connection;
  if (baseline) {
    baseline_connection = tessary::bench::open_bridge_postgres(*baseline, in);
    if (!baseline_connection) return 1;
  }
  const std::string sql = "SELECT * FROM " + table;
  const std::string row_text = std::to_string(rows);

  std::string root_file = service_env("TEST_CA_CERT");
  setenv("PGPASSWORD", in.password.c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(in.host, std::to_string(in.port),
                                                                 in.user, in.database, root_file);

  // Each path's file; its size is kept and the file removed after every round.
  struct Output {
    fs::path file;
    uintmax_t size = 0;
  };
  auto output = [&](const char* name) { return std::make_shared<Output>(Output{dir / name, 0}); };
  auto removing = [](std::shared_ptr<Output> out) {
    return [out] {
      std::error_code ec;
      out->size = fs::file_size(out->file, ec);
      fs::remove(out->file, ec);
    };
  };
  auto ours_file = output("tessary.csv");
  auto baseline_file = output("baseline.csv");
  auto psql_file = output("psql.csv");

  std::vector<TimedPath> paths;
  paths.push_back({"tessary transfer_export_start (CSV)",
                   [&] { return tessary::bench::bridge_csv_export(bridge, *connection, sql, ours_file->file, row_text); },
                   {}, {}, tessary::bench::bridge_meter(bridge), {}, removing(ours_file)});
  paths.push_back({"psql \\copy (SELECT ...) TO file (CSV)",
                   [&] {
                     return tessary::bench::run_psql({"-X", "-q", "-d", conninfo, "-c",
                                                      "\\copy (" + sql + ") TO '" + psql_file->file.string() +
                                                          "' WITH (FORMAT csv)"});
                   },
                   {}, {}, {}, {}, removing(psql_file)});
  if (baseline) {
    paths.push_back({"baseline tessary-bridge",
                     [&] {
                       return tessary::bench::bridge_csv_export(*baseline, *baseline_connection, sql, baseline_file->file,
                                                                row_text);
                     },
                     {}, {}, tessary::bench::bridge_meter(*baseline), {}, removing(baseline_file)});
  }
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("PostgreSQL full export of " + row_text + " rows x " + (narrow ? "5" : "10") +
                                   " columns as CSV",
                               rounds, paths);
  std::printf("  file sizes: tessary %ju bytes, psql %ju bytes", ours_file->size, psql_file->size);
  if (baseline) std::printf(", baseline %ju bytes", baseline_file->size);
  std::printf("\n");
  if (baseline) baseline->finish();
  bridge.finish();
  return 0;
}
