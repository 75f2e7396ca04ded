// browse_table on a 1,000,000-row PostgreSQL table through tessary-bridge (the table's metadata
// read, a fresh verified session, a read-only transaction, the page of 1,000 rows + 1 cast to
// text, the JSON reply written, piped and parsed) beside psql running the same page statement
// with the same parameters in one read-only transaction (one process per run, over verified TLS).
// Two pages: the first, and a deep one (offset 999,000), both sorted by the key.
// Then pages of 100 rows (the first, and at offset 50,000) beside the driver's floor: a small
// libpq program that opens a fresh verified session and sends the same page statement with the
// same parameters, and a libpq program that sends on one fresh session every statement the
// browse sends (the read-only prologue with its check, the five catalogue queries, the page,
// ROLLBACK): what the browse's own steps cost at the driver, in interleaved rounds (min and
// median of each, and their ratios). Last, the first 100-row page once the captured schema holds
// 20,000 more columns.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/table_browse_bench [N [psql|libpq]]
// With TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, that build browses in the same
// libpq rounds.
#include <cstdio>
#include <cstdlib>

#include <libpq-fe.h>

#include "runtime/uuid.hpp"
#include "sources/postgres/postgres_catalog_queries.hpp"
#include "sources/postgres/transactions.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/libpq_peer.hpp"
#include "support/postgres_setup.hpp"
#include "support/psql.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kSchema = "tessary_bench_browse";
constexpr const char* kWideSchema = "tessary_bench_browse_wide";

Json page_request(const std::string& connection, std::uint64_t limit, std::uint64_t offset) {
  return {{"request", {{"connectionId", connection},
                       {"queryId", tessary::runtime::new_uuid_v4()},
                       {"schema", kSchema},
                       {"table", "big"},
                       {"columns", Json::array()},
                       {"filters", Json::array()},
                       {"sort", Json::array({{{"column", "id"}, {"direction", "asc"}}})},
                       {"limit", limit},
                       {"offset", offset},
                       {"count", false}}}};
}

// One fresh verified session sending what a browse sends, each statement answered before the
// next: the read-only prologue (with the metadata read's planner setting) and its check, the
// five catalogue queries with the schema and table bound, the page statement, ROLLBACK. Every
// cell is touched; false after printing why.
bool libpq_browse_statements(const std::string& conninfo, const std::string& page_sql,
                             const std::vector<std::string>& page_params) {
  namespace pe = tessary::engines::postgres;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  auto run = [&](const std::string& sql, const std::vector<std::string>& params, ExecStatusType want) {
    if (!ok) return;
    std::vector<const char*> values;
    for (const auto& v : params) values.push_back(v.c_str());
    PGresult* r = params.empty() ? PQexec(conn, sql.c_str())
                                 : PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                values.data(), nullptr, nullptr, 0);
    ok = PQresultStatus(r) == want;
    std::size_t bytes = 0;
    for (int i = 0; ok && i < PQntuples(r); ++i) {
      for (int c = 0; c < PQnfields(r); ++c) bytes += PQgetisnull(r, i, c) ? 4 : PQgetlength(r, i, c);
    }
    if (!ok) std::fprintf(stderr, "libpq browse peer: %s", PQresultErrorMessage(r));
    PQclear(r);
  };
  run(std::string(tessary::postgres::kReadOnlyPrologue) + " SET LOCAL join_collapse_limit = 1; SHOW transaction_read_only;",
      {}, PGRES_TUPLES_OK);
  const std::vector<std::string> names = {kSchema, "big"};
  for (std::string_view sql : {pe::kObjectKindSql, pe::kColumnsSql, pe::kIndexesSql, pe::kConstraintsSql,
                               pe::kRelationshipsSql}) {
    run(std::string(sql), names, PGRES_TUPLES_OK);
  }
  run(page_sql, page_params, PGRES_TUPLES_OK);
  run("ROLLBACK", {}, PGRES_COMMAND_OK);
  if (PQstatus(conn) != CONNECTION_OK) std::fprintf(stderr, "libpq browse peer: %s", PQerrorMessage(conn));
  PQfinish(conn);
  return ok;
}

// browse_table of one page on `connection`; its page statement in `sql` when given.
bool browse_page(BridgeProcess& bridge, const std::string& connection, std::uint64_t limit,
                 std::uint64_t offset, std::string* sql = nullptr) {
  Json r = bridge.call("browse_table", page_request(connection, limit, offset));
  if (!r.contains("ok")) {
    std::fprintf(stderr, "%s\n", r.dump().substr(0, 300).c_str());
    return false;
  }
  if (sql) *sql = r["ok"]["sql"];
  return r["ok"]["result"]["rows"].size() == limit;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  auto in = tessary::bench::test_postgres_input();
  auto client = tessary::postgres::connect_postgres_client(in);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  const std::string setup =
      std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema + "; CREATE TABLE " +
      kSchema + ".big (id int PRIMARY KEY, name text NOT NULL, qty int, note text); INSERT INTO " + kSchema +
      ".big SELECT g, 'name ' || g, g % 97, CASE WHEN g % 3 = 0 THEN NULL ELSE md5(g::text) "
      "END FROM generate_series(1, 1000000) g; ANALYZE " + kSchema + ".big";
  if (!tessary::bench::run_setup_sql(**client, setup)) return 1;

  const std::string ca_path = service_env("TEST_CA_CERT");
  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto opened = tessary::bench::open_bridge_postgres(bridge, in, /*describe=*/true);
  if (!opened) return 1;
  const std::string connection = *opened;

  setenv("PGPASSWORD", in.password.c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(in.host, std::to_string(in.port), in.user,
                                                                 in.database, ca_path);
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{999000}}) {
    if (only == "libpq") break;
    std::string page_sql;
    auto ours = [&] { return browse_page(bridge, connection, 1000, offset, &page_sql); };
    if (!ours()) return 1;
    // The page statement exactly as the browse sent it, its parameters bound by EXECUTE.
    const std::vector<std::string> psql_args = {
        "-X", "-q", "-A", "-t", "-d", conninfo, "-o", "/dev/null",
        "-c", "BEGIN READ ONLY",
        "-c", "PREPARE page(bigint, bigint) AS " + page_sql,
        "-c", "EXECUTE page(1001, " + std::to_string(offset) + ")",
        "-c", "ROLLBACK"};
    tessary::bench::compare_with_psql(
        n,
        offset == 0 ? "browse_table page 1 (1,000 rows by key) of 1,000,000 rows over verified TLS"
                    : "browse_table deep page (offset 999,000, 1,000 rows by key) of 1,000,000 rows",
        "tessary-bridge browse_table (metadata + page, JSON)", ours,
        "psql, the page statement, one read-only transaction",
        [&] { return tessary::bench::run_psql(psql_args); });
  }

  // 100-row pages beside the same page statement on a fresh libpq session.
  std::unique_ptr<BridgeProcess> baseline = tessary::bench::baseline_bridge(dir.path());
  std::string baseline_connection;
  if (baseline) {
    const auto b = tessary::bench::open_bridge_postgres(*baseline, in, /*describe=*/true);
    if (!b) return 1;
    baseline_connection = *b;
  }
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{50000}}) {
    if (only == "psql") break;
    constexpr std::uint64_t kLimit = 100;
    std::string page_sql;
    if (!browse_page(bridge, connection, kLimit, offset, &page_sql)) return 1;
    const std::vector<std::string> params = {std::to_string(kLimit + 1), std::to_string(offset)};
    std::vector<tessary::bench::TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary-bridge browse_table (metadata + page, JSON)", bridge, [&] {
      return browse_page(bridge, connection, kLimit, offset);
    }));
    paths.push_back({"libpq fresh session, the page statement", [&] {
                       return tessary::bench::libpq_fresh_read_params(conninfo, page_sql, params) ==
                              static_cast<long>(kLimit + 1);
                     }});
    paths.push_back({"libpq fresh session, the browse's statements", [&] {
                       return libpq_browse_statements(conninfo, page_sql, params);
                     }});
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary-bridge", *baseline, [&] {
        return browse_page(*baseline, baseline_connection, kLimit, offset);
      }));
    }
    tessary::bench::run_rounds(n, paths);
    tessary::bench::print_rounds(offset == 0 ? "browse_table page 1 (100 rows by key) of 1,000,000 rows over verified TLS"
                                             : "browse_table page at offset 50,000 (100 rows by key) of 1,000,000 rows",
                                 n, paths);
  }
  // The first 100-row page again once the connection's captured schema holds 20,000 more
  // columns (twenty tables of 1,000): what a browse spends on the capture beside its reads.
  if (only != "psql") {
    std::string wide = std::string("DROP SCHEMA IF EXISTS ") + kWideSchema + " CASCADE; CREATE SCHEMA " + kWideSchema + ";";
    for (int t = 0; t < 20; ++t) {
      wide += std::string(" CREATE TABLE ") + kWideSchema + ".wide_" + std::to_string(t) + " (column_0 int";
      for (int c = 1; c < 1000; ++c) wide += ", column_" + std::to_string(c) + " int";
      wide += ");";
    }
    if (!tessary::bench::run_setup_sql(**client, wide)) return 1;
    auto rediscover = [&](BridgeProcess& b, const std::string& connection_id) {
      Json d = b.call("describe_postgres", {{"connectionId", connection_id}, {"queryId", tessary::runtime::new_uuid_v4()}});
      if (!d.contains("ok")) std::fprintf(stderr, "discovery failed: %s\n", d.dump().substr(0, 300).c_str());
      return d.contains("ok");
    };
    if (!rediscover(bridge, connection) || (baseline && !rediscover(*baseline, baseline_connection))) return 1;
    constexpr std::uint64_t kLimit = 100;
    std::string page_sql;
    if (!browse_page(bridge, connection, kLimit, 0, &page_sql)) return 1;
    const std::vector<std::string> params = {std::to_string(kLimit + 1), "0"};
    std::vector<tessary::bench::TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary-bridge browse_table (metadata + page, JSON)", bridge, [&] {
      return browse_page(bridge, connection, kLimit, 0);
    }));
    paths.push_back({"libpq fresh session, the page statement", [&] {
                       return tessary::bench::libpq_fresh_read_params(conninfo, page_sql, params) ==
                              static_cast<long>(kLimit + 1);
                     }});
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary-bridge", *baseline, [&] {
        return browse_page(*baseline, baseline_connection, kLimit, 0);
      }));
    }
    tessary::bench::run_rounds(n, paths);
    tessary::bench::print_rounds("browse_table page 1 (100 rows by key) with 20,000 more captured columns", n, paths);
    (void)tessary::bench::run_setup_sql(**client, std::string("DROP SCHEMA ") + kWideSchema + " CASCADE");
  }
  if (baseline) baseline->finish();
  bridge.finish();
  (void)tessary::bench::run_setup_sql(**client, std::string("DROP SCHEMA ") + kSchema + " CASCADE");
  return 0;
}
