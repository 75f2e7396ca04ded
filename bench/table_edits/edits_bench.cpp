// 1,000 row updates of a PostgreSQL table as ten table_edit_apply batches of 100 through
// tessary-bridge (per batch: a fresh verified session, the table lock, the context read again,
// per row a size guard and a locked re-read compared with the original, the update, COMMIT, and
// the JSON reply) beside psql running the previewed statement of the same batches with the same
// parameters, each batch one transaction in one psql process over verified TLS.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/table_edits_bench [N]
#include <cstdio>
#include <cstdlib>

#include "sources/postgres/postgres_client.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/postgres_setup.hpp"
#include "support/psql.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kSchema = "tessary_bench_edits";
constexpr int kRows = 1000;
constexpr int kBatch = 100;

// Every row's v is "r<round>" after `round` full passes; n is id % 7.
std::string value_of(int round) { return "r" + std::to_string(round); }

Json batch_changes(int first_id, int round) {
  Json changes = Json::array();
  for (int id = first_id; id < first_id + kBatch; ++id) {
    changes.push_back({{"kind", "update"},
                       {"original", {{"id", std::to_string(id)}, {"v", value_of(round)}, {"n", std::to_string(id % 7)}}},
                       {"values", {{"v", value_of(round + 1)}}}});
  }
  return changes;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5;
  auto in = tessary::bench::test_postgres_input();
  auto client = tessary::postgres::connect_postgres_client(in);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  const std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema +
                            "; CREATE TABLE " + kSchema + ".rows (id int PRIMARY KEY, v text, n int); INSERT INTO " +
                            kSchema + ".rows SELECT g, 'r0', g % 7 FROM generate_series(1, " + std::to_string(kRows) +
                            ") g";
  if (!tessary::bench::run_setup_sql(**client, setup)) return 1;
  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto opened = tessary::bench::open_bridge_postgres(bridge, in);
  if (!opened) return 1;
  const std::string connection = *opened;
  auto request = [&](int first_id, int round) {
    return Json{{"connectionId", connection}, {"schema", kSchema}, {"table", "rows"},
                {"changes", batch_changes(first_id, round)}};
  };

  // Every update of the batches has the same text; psql runs that previewed statement.
  Json preview = bridge.call("table_edit_preview", {{"request", request(1, 0)}});
  if (!preview.contains("ok")) {
    std::fprintf(stderr, "preview failed: %s\n", preview.dump().substr(0, 300).c_str());
    return 1;
  }
  const std::string update_sql = preview["ok"]["statements"][0]["sql"];

  int round = 0;  // the pass whose values the rows hold now
  auto ours = [&] {
    for (int first = 1; first <= kRows; first += kBatch) {
      Json r = request(first, round);
      r["confirmed"] = true;
      Json out = bridge.call("table_edit_apply", {{"request", r}});
      if (!out.contains("ok") || out["ok"]["status"] != "applied") {
        std::fprintf(stderr, "%s\n", out.dump().substr(0, 300).c_str());
        return false;
      }
    }
    ++round;
    return true;
  };
  setenv("PGPASSWORD", in.password.c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(in.host, std::to_string(in.port), in.user,
                                                                 in.database, service_env("TEST_CA_CERT"));
  auto psql = [&] {
    for (int first = 1; first <= kRows; first += kBatch) {
      std::vector<std::string> args = {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-o", "/dev/null",
                                       "-c", "BEGIN", "-c", "PREPARE edit(text, text, text, text) AS " + update_sql};
      for (int id = first; id < first + kBatch; ++id) {
        args.push_back("-c");
        args.push_back("EXECUTE edit('" + value_of(round + 1) + "', '" + std::to_string(id) + "', '" +
                       value_of(round) + "', '" + std::to_string(id % 7) + "')");
      }
      args.push_back("-c");
      args.push_back("COMMIT");
      if (!tessary::bench::run_psql(args)) return false;
    }
    ++round;
    return true;
  };
  tessary::bench::compare_with_psql(
      n, "1,000 row updates as ten batches of 100 over verified TLS",
      "tessary-bridge table_edit_apply x10 (checks + updates, JSON)", ours,
      "psql x10, the previewed updates, one transaction each", psql);
  bridge.finish();
  (void)tessary::bench::run_setup_sql(**client, std::string("DROP SCHEMA ") + kSchema + " CASCADE");
  return 0;
}
