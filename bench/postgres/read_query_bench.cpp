// The read path beside the driver's floor. Every case runs execute_read_query through one warm
// tessary-bridge (fresh session, read-only prologue, bounded collection, retention, the JSON
// reply written and piped, timed until it has arrived; the harness decodes it afterwards to check
// it) interleaved with the same work done by
//  - a small libpq program that opens a fresh verified session per statement (the fair peer:
//    every read of Tessary opens its own session), and
//  - psql started per statement, warmed up (as a user would type it);
// and prints min and median of every path and Tessary's ratios to each.
// Cases: SELECT 1; 1,000 rows x 20 mixed columns; a 2 MB result near the byte cap; a read of a
// 1,000,000-row table capped at 1,000 rows beside the same read with LIMIT 1000 (and whether the
// server backend is gone afterwards); a 1,000-row read from a ~200 MB SQLite file beside the
// sqlite3 shell; and the memory that 24 retained 1,000 x 20 results hold in the bridge.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build-rel/bench/read_query_bench [ROUNDS [pg|memory|sqlite]]
// With TESSARY_BENCH_BASELINE naming an earlier tessary-bridge, that build reads in the same rounds
// (the PostgreSQL cases).
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/uuid.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/libpq_peer.hpp"
#include "support/psql.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;

namespace {

// 20 columns of the kinds a table has: integers, numerics, texts, timestamps, booleans, NULLs.
std::string mixed_columns(int rows) {
  std::string sql = "SELECT ";
  const char* kinds[] = {
      "g",
      "g * 1000003::bigint",
      "(g * 1.25)::numeric(12,2)",
      "'k' || to_char(g * 7919, 'FM000000000')",
      "'customer ' || g",
      "timestamp '2024-01-01' + g * interval '1 minute'",
      "g % 2 = 0",
      "CASE WHEN g % 5 = 0 THEN NULL ELSE g END",
      "(g / 7.0)::float8",
      "date '2024-01-01' + g",
  };
  for (int c = 0; c < 20; ++c) {
    if (c) sql += ", ";
    sql += std::string(kinds[c % 10]) + " AS c" + std::to_string(c);
  }
  return sql + " FROM generate_series(1, " + std::to_string(rows) + ") AS g";
}

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool run_sqlite3(const std::string& file, const std::string& sql) {
  auto child = tessary::platform::ChildProcess::spawn("sqlite3", {"-readonly", file, sql}, {});
  if (!child) return false;
  int status = child->wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A SQLite file of about 200 MB, made once and kept between runs.
std::string big_sqlite_file() {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "tessary-bench-read";
  fs::create_directories(dir);
  fs::path file = dir / "items-200mb.sqlite";
  if (fs::exists(file) && fs::file_size(file) > 190'000'000) return file.string();
  fs::remove(file);
  std::string script =
      "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE items(id INTEGER PRIMARY "
      "KEY, sku TEXT, name TEXT, price REAL, qty INTEGER, created TEXT, note TEXT); WITH "
      "RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1400000) INSERT INTO "
      "items SELECT i, 'SKU-' || i, 'item number ' || i, i * 0.25, i % 97, "
      "datetime(1700000000 + i, 'unixepoch'), hex(randomblob(40)) FROM s;";
  auto child = tessary::platform::ChildProcess::spawn("sqlite3", {file.string(), script}, {});
  if (!child || child->wait() != 0) {
    std::fprintf(stderr, "could not build %s\n", file.c_str());
    std::exit(1);
  }
  return file.string();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  // An optional second argument runs one part only: "pg", "memory" or "sqlite".
  const std::string only = argc > 2 ? argv[2] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  const std::string ca_path = service_env("TEST_CA_CERT");

  tessary::testing::TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto opened = tessary::bench::open_bridge_postgres(bridge, tessary::bench::test_postgres_input());
  if (!opened) return 1;
  const std::string connection = *opened;
  // The same server without TLS (the test server's host is loopback).
  auto plain_input = tessary::bench::test_postgres_input();
  plain_input.tls = false;
  plain_input.ca_certificate.reset();
  const auto opened_plain = tessary::bench::open_bridge_postgres(bridge, plain_input);
  if (!opened_plain) return 1;
  // With TESSARY_BENCH_BASELINE, an earlier build reads in the same rounds.
  std::unique_ptr<BridgeProcess> baseline = tessary::bench::baseline_bridge(dir.path());
  std::string baseline_connection, baseline_plain;
  if (baseline) {
    auto b = tessary::bench::open_bridge_postgres(*baseline, tessary::bench::test_postgres_input());
    auto p = tessary::bench::open_bridge_postgres(*baseline, plain_input);
    if (!b || !p) return 1;
    baseline_connection = *b;
    baseline_plain = *p;
  }

  // ours(sql, rows, truncated): execute_read_query answering `rows` rows with `truncated`.
  auto ours_on = [&](BridgeProcess& bridge, const std::string& connection_id, const std::string& sql,
                     size_t rows, bool truncated) {
    return [&bridge, connection_id, sql, rows, truncated] {
      Json r = bridge.call("execute_read_query", {{"connectionId", connection_id},
                                                  {"queryId", tessary::runtime::new_uuid_v4()},
                                                  {"sql", sql}});
      bool ok = r.contains("ok") && r["ok"]["rows"].size() == rows &&
                r["ok"]["truncated"] == truncated;
      if (!ok) std::fprintf(stderr, "%s\n", r.dump().substr(0, 400).c_str());
      return ok;
    };
  };
  auto ours = [&](const std::string& connection_id, const std::string& sql, size_t rows, bool truncated) {
    return ours_on(bridge, connection_id, sql, rows, truncated);
  };

  // A bridge read is timed to the moment its reply has fully arrived: decoding the reply is the
  // harness's work (the window's page does its own), and the libpq peer decodes nothing either.
  auto bridge_path = [&bridge](std::string label, std::function<bool()> run) {
    return tessary::bench::bridge_path(std::move(label), bridge, std::move(run));
  };
  // The baseline's read of the same case, on its connection of the same kind.
  auto with_baseline = [&](std::vector<TimedPath> paths, const std::string& sql, size_t rows, bool truncated,
                           bool plain = false) {
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path(
          "baseline tessary", *baseline,
          ours_on(*baseline, plain ? baseline_plain : baseline_connection, sql, rows, truncated)));
    }
    return paths;
  };

  setenv("PGPASSWORD", service_env("PG_PASSWORD").c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(
      service_env("PG_HOST"), service_env("PG_PORT"), service_env("PG_USER"),
      service_env("PG_DATABASE"), ca_path);
  auto peer = [&](const std::string& sql, long rows) {
    return [&conninfo, sql, rows] { return tessary::bench::libpq_fresh_read(conninfo, sql) == rows; };
  };
  const std::string plain_conninfo = "host=" + service_env("PG_HOST") + " port=" + service_env("PG_PORT") +
                                     " user=" + service_env("PG_USER") + " dbname=" + service_env("PG_DATABASE") +
                                     " sslmode=disable";
  auto psql = [&](const std::string& sql) {
    return [&conninfo, sql] {
      return tessary::bench::run_psql({"-X", "-q", "-A", "-t", "-d", conninfo, "-c", sql});
    };
  };
  auto compare = [&](const std::string& title, std::vector<TimedPath> paths) {
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
  };

  if (part("pg")) {
    compare("SELECT 1", with_baseline({bridge_path("tessary execute_read_query", ours(connection, "SELECT 1", 1, false)),
                                       {"libpq fresh session", peer("SELECT 1", 1)},
                                       {"psql -c", psql("SELECT 1")}},
                                      "SELECT 1", 1, false));

    const std::string wide = mixed_columns(1000);
    compare("1,000 rows x 20 mixed columns",
            with_baseline({bridge_path("tessary execute_read_query", ours(connection, wide, 1000, false)),
                           {"libpq fresh session", peer(wide, 1000)},
                           {"psql -c", psql(wide)}},
                          wide, 1000, false));

    // 1,000 rows of about 2,090 bytes: 2.09 MB of cells, just under the 2 MiB cap.
    const std::string two_mb =
        "SELECT g, lpad(g::text, 2090, 'x') AS pad FROM generate_series(1, 1000) AS g";
    compare("2 MB result (1,000 rows of 2,090 bytes, under the 2 MiB cap)",
            with_baseline({bridge_path("tessary execute_read_query", ours(connection, two_mb, 1000, false)),
                           {"libpq fresh session", peer(two_mb, 1000)},
                           {"psql -c", psql(two_mb)}},
                          two_mb, 1000, false));
    compare("2 MB result without TLS",
            with_baseline({bridge_path("tessary execute_read_query", ours(*opened_plain, two_mb, 1000, false)),
                           {"libpq fresh session without TLS",
                            [&] { return tessary::bench::libpq_fresh_read(plain_conninfo, two_mb) == 1000; }}},
                          two_mb, 1000, false, true));

    // A table of 1,000,000 rows of our own, dropped at the end.
    const std::string table = "bench_read_cap_" + std::to_string(::getpid());
    const std::string admin = tessary::bench::verified_conninfo(
        service_env("PG_HOST"), service_env("PG_PORT"), service_env("PG_USER"),
        service_env("PG_DATABASE"), ca_path);
    if (tessary::bench::libpq_fresh_read(
            admin, "CREATE TABLE " + table + " AS SELECT g AS id, md5(g::text) AS name, g * 2 AS v "
                   "FROM generate_series(1, 1000000) AS g; SELECT 1") != 1) {
      return 1;
    }
    const std::string capped = "SELECT * FROM " + table;
    const std::string limited = capped + " LIMIT 1000";
    compare("1,000,000-row table: SELECT * capped at 1,000 rows",
            with_baseline({bridge_path("tessary capped at 1,000", ours(connection, capped, 1000, true)),
                           bridge_path("tessary LIMIT 1000", ours(connection, limited, 1000, false)),
                           {"libpq fresh session LIMIT 1000", peer(limited, 1000)},
                           {"psql -c LIMIT 1000", psql(limited)}},
                          capped, 1000, true));
    // The capped read's backend must be gone once the answer is back (polled for 2 seconds).
    {
      const std::string probe =
          "SELECT 1 FROM pg_stat_activity WHERE query = '" + capped + "' AND pid <> pg_backend_pid()";
      long left = -1;
      for (int i = 0; i < 40 && left != 0; ++i) {
        left = tessary::bench::libpq_fresh_read(admin, probe);
        if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::printf("  backends of the capped read left afterwards: %ld\n", left);
    }
    tessary::bench::libpq_fresh_read(admin, "DROP TABLE " + table + "; SELECT 1");
  }

  const std::string wide_for_memory = mixed_columns(1000);
  if (part("memory")) {
    // Memory held by retained results, in a bridge of its own: VmRSS after four warm-up reads
    // (their transient buffers are then in the heap) and after 24 more, which leaves 20 more
    // results retained than before.
    {
      tessary::testing::TempDir mem_dir;
      BridgeProcess fresh({mem_dir.path() / "home", mem_dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
      const auto mem_connection =
          tessary::bench::open_bridge_postgres(fresh, tessary::bench::test_postgres_input());
      if (!mem_connection) return 1;
      double cell_bytes = 0;
      auto read_wide = [&] {
        Json r = fresh.call("execute_read_query", {{"connectionId", *mem_connection},
                                                   {"queryId", tessary::runtime::new_uuid_v4()},
                                                   {"sql", wide_for_memory}});
        if (!r.contains("ok")) std::exit(1);
        cell_bytes = r["ok"]["resultBytes"].get<double>();
      };
      for (int i = 0; i < 4; ++i) read_wide();
      const long before = rss_kib(fresh.pid());
      for (int i = 0; i < 24; ++i) read_wide();
      const long after = rss_kib(fresh.pid());
      std::printf("\nRetained results: 1,000 x 20, %.0f bytes of cell text each\n", cell_bytes);
      std::printf("  VmRSS after 4 reads %ld KiB, after 24 more %ld KiB\n", before, after);
      std::printf("  cost per retained result / its cell text: %.2f\n",
                  (after - before) * 1024.0 / 20 / cell_bytes);
      fresh.finish();
    }
  }

  // SQLite: a 1,000-row read of a ~200 MB file.
  if (part("sqlite")) {
    const std::string file = big_sqlite_file();
    Json input = {{"source", "sqlite"}, {"host", ""},        {"port", 0},
                  {"database", file},   {"user", ""},        {"password", ""},
                  {"tls", false},       {"readOnly", true}};
    Json s = bridge.call("connect_postgres", {{"input", input}});
    if (!s.contains("ok")) {
      std::fprintf(stderr, "sqlite connect failed: %s\n", s.dump().c_str());
      return 1;
    }
    const std::string sqlite_connection = s["ok"]["id"];
    const std::string sql = "SELECT * FROM items WHERE id > 500000 LIMIT 1000";
    compare("SQLite file of " + std::to_string(std::filesystem::file_size(file) / 1000000) +
                " MB: 1,000-row read",
            {bridge_path("tessary execute_read_query", ours(sqlite_connection, sql, 1000, false)),
             {"sqlite3 -readonly", [&] { return run_sqlite3(file, sql); }}});
  }
  if (baseline) baseline->finish();
  bridge.finish();
  return 0;
}
