// A 32 MiB CSV file (10,000 rows of 8 text columns) imported into an empty table through
// tessary-bridge, from transfer_import_open (the file dialog answered at once) to the status
// poll that says completed, beside the tools' own loaders on the same file:
//  - PostgreSQL: psql's \copy … FROM over verified TLS, one psql process as a user would type it;
//  - SQLite: the sqlite3 command line's .import into the existing table.
// And a 10,000-row CSV (three columns) into a MariaDB InnoDB table over verified TLS, beside the
// mariadb client sending the same 10,000 single-row INSERTs in one transaction (one process per
// run, a script of START TRANSACTION, the INSERTs and COMMIT) and its LOAD DATA LOCAL of the same
// file; with TESSARY_BENCH_BASELINE naming an earlier bridge, that bridge runs in the same rounds.
// The same 10,000 narrow rows (about 32 bytes each) into a PostgreSQL table over verified TLS,
// beside psql's \copy of that file (with TESSARY_BENCH_BASELINE, the earlier bridge too).
// The table is emptied before every run (not timed); rounds alternate the paths.
// Needs the test services and a built bridge:
//   TESSARY_SERVICES_ENV=<dir>/services.env build/bench/transfer_import_bench [rounds] [mariadb|mariadb-load|pg-narrow] [rows]
// ("mariadb" or "pg-narrow" runs that case alone; "mariadb-load" runs the MariaDB case beside
// LOAD DATA LOCAL only, without the 10,000 INSERTs, whose log writes slow the rounds after them;
// `rows`, for the MariaDB case, imports that many rows instead of 10,000: 10 shows the fixed cost
// of an import beside LOAD DATA of 10 rows).
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_postgres.hpp"
#include "support/bridge_process.hpp"
#include "support/postgres_setup.hpp"
#include "support/psql.hpp"
#include "support/rounds.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::service_env;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Both counts shape the generated file, the column mappings and the row count that bridge_import
// expects by default. The CREATE TABLE statements for `wide` spell out c1 to c8 by hand, so a
// change to kColumns has to be made there and in the CSV header too.
constexpr int kRows = 10000;
constexpr int kColumns = 8;

// Sizes the cells so that the whole file comes just under 32 MiB. The header takes 24 bytes, which
// leaves 3355 bytes a row; less 8 separators and divided by 8 that gives 418-byte cells. A row is
// then 8 x 419 = 3352 bytes and the file 33,520,024 bytes.
std::string make_csv() {
  std::string csv = "c1,c2,c3,c4,c5,c6,c7,c8\n";
  const std::size_t field = ((33554432 - csv.size()) / kRows - kColumns) / kColumns;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      std::string v = std::to_string(r) + ":" + std::to_string(c) + ":";
      // The longest prefix, "9999:7:", has 7 characters, so resize pads here and does not cut. Row
      // 12, column 3 becomes "12:3:" followed by the letter p, since 15 % 26 = 15. Cells hold no
      // comma, quote or line break, so the CSV needs no quoting.
      v.resize(field, static_cast<char>('a' + (r + c) % 26));
      csv += v;
      csv += c + 1 < kColumns ? ',' : '\n';
    }
  }
  return csv;
}

// Source indexes count from 0 while the column names count from 1: index 0 goes to c1 and index 7
// to c8.
Json mappings() {
  Json m = Json::array();
  for (int c = 0; c < kColumns; ++c) m.push_back({{"sourceIndex", c}, {"targetColumn", "c" + std::to_string(c + 1)}});
  return m;
}

// open (dialog answered with `file`), start, and status polled until the job ends.
bool bridge_import(BridgeProcess& bridge, const std::string& connection, const std::string& schema,
                   const std::string& file, const std::string& table = "wide", const Json& maps = mappings(),
                   int rows = kRows) {
  // The answer goes out before the call that opens the dialog, because the call blocks this thread
  // until its reply is read and nothing could be sent in between.
  bridge.send_line(Json{{"dialogAnswer", file}}.dump());
  Json opened = bridge.call("transfer_import_open", {{"request", {{"connectionId", connection}, {"schema", schema},
                                                                 {"table", table}, {"format", "csv"}}}});
  // An "ok" reply alone does not prove that a file was opened: a result that is not an object, or
  // one with an empty token, also counts as failure. The printed reply is cut to 300 characters.
  if (!opened.contains("ok") || !opened["ok"].is_object() || opened["ok"]["token"] == "") {
    std::fprintf(stderr, "open: %s\n", opened.dump().substr(0, 300).c_str());
    return false;
  }
  // The token from the open step ties this job to the file chosen there, so the two calls have to
  // run in this order and on the same bridge.
  Json started = bridge.call("transfer_import_start", {{"request", {{"token", opened["ok"]["token"]},
                                                                   {"mappings", maps}, {"confirmed", true}}}});
  if (!started.contains("ok")) {
    std::fprintf(stderr, "start: %s\n", started.dump().c_str());
    return false;
  }
  while (true) {
    Json s = bridge.call("transfer_import_status", {{"jobId", started["ok"]["jobId"]}});
    if (!s.contains("ok")) return false;
    // The job reports its row count as a string, hence the comparison with "10000" and not with a
    // number. A job that completes with another count makes the run fail, so a partial import
    // cannot pass as a fast one.
    if (s["ok"]["status"] == "completed") return s["ok"]["rows"] == std::to_string(rows);
    // Anything but "completed" or "running" is taken as a final state and ends the loop, which has
    // no time limit of its own.
    if (s["ok"]["status"] != "running") {
      std::fprintf(stderr, "import: %s\n", s.dump().c_str());
      return false;
    }
    // The pause keeps polling from taking much processor time from the import. It also sets the
    // resolution: the measured end can lag the real one by about a millisecond plus one status
    // call.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Succeeds only when the program could be started, ended by itself and returned 0. WIFEXITED is
// tested first because WEXITSTATUS has a meaning only for a normal exit; a child killed by a
// signal therefore counts as failed.
bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto child = tessary::platform::ChildProcess::spawn(program, args, {});
  if (!child) return false;
  const int status = child->wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `reset` before the clock starts, so emptying the table costs the path nothing. A failed
// reset or run ends the whole program with status 1, so no figure is printed from a set that holds
// a broken run.
template <class Reset>
double timed(Reset&& reset, const std::function<bool()>& run) {
  if (!reset()) std::exit(1);
  const auto start = Clock::now();
  if (!run()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value because figures() is handed them by move, while callers pass the same
// vector again for the next comparison. The ratios divide min by min and median by median, not
// round by round: 50 ms against 100 ms prints 0.50, and a value below 1 means the first path was
// faster.
void report(const char* title, int rounds, const char* ours, std::vector<double> a, const char* tool,
            std::vector<double> b) {
  auto fa = tessary::bench::figures(std::move(a));
  auto fb = tessary::bench::figures(std::move(b));
  std::printf("\n%s (%d alternating rounds)\n", title, rounds);
  std::printf("  %-34s %10s %10s\n", "path", "min ms", "median ms");
  std::printf("  %-34s %10.1f %10.1f\n", ours, fa.min_ms, fa.median_ms);
  std::printf("  %-34s %10.1f %10.1f\n", tool, fb.min_ms, fb.median_ms);
  std::printf("  ratio tessary/%s: min %.2f, median %.2f\n", tool, fa.min_ms / fb.min_ms, fa.median_ms / fb.median_ms);
}

// The narrow rows: id, a quantity and a short note, about 32 bytes a row.
std::string narrow_csv() {
  // Row 1 reads "1,7,note 1 of the bench". The ids are distinct, as the tables' primary key
  // demands, the largest quantity is 70,000, and the longest note has 23 characters, well inside
  // varchar(64).
  std::string csv = "id,qty,note\n";
  for (int r = 1; r <= kRows; ++r) {
    csv += std::to_string(r) + "," + std::to_string(r * 7) + ",note " + std::to_string(r) + " of the bench\n";
  }
  return csv;
}

// Returns null when the variable is unset or empty, and callers then leave that path out. `name`
// gives the process its own home and data directories, so it shares neither with the bridge under
// test.
std::unique_ptr<BridgeProcess> baseline_bridge(const std::filesystem::path& dir, const std::string& name) {
  const char* exe = std::getenv("TESSARY_BENCH_BASELINE");
  if (!exe || !*exe) return nullptr;
  return std::make_unique<BridgeProcess>(
      BridgeProcess::Options{dir / ("home-" + name), dir / ("data-" + name), {{"TESSARY_VAULT", "file"}}, exe});
}

// Interleaved rounds of every path, each reported beside the last one (the tool).
void interleave(const char* title, int rounds, const std::function<bool()>& reset,
                const std::vector<std::pair<const char*, std::function<bool()>>>& paths) {
  // Samples are stored by path index, not by the order of running. The pass below runs each path
  // once and discards the time, so that first-use costs such as cold caches stay out of the
  // figures.
  std::vector<std::vector<double>> ms(paths.size());
  for (const auto& [name, run] : paths) (void)timed(reset, run);
  for (int r = 0; r < rounds; ++r) {
    // The starting path moves on by one each round: with three paths, round 0 runs 0, 1, 2 and
    // round 1 runs 1, 2, 0. No path keeps the place right after the same neighbour's leftovers at
    // the start of a round.
    for (std::size_t p = 0; p < paths.size(); ++p) ms[(p + r) % paths.size()].push_back(timed(reset, paths[(p + r) % paths.size()].second));
  }
  // The last entry is the yardstick for all the others, so callers have to push the tool last. A
  // list with a single path prints nothing.
  for (std::size_t p = 0; p + 1 < paths.size(); ++p) {
    report(title, rounds, paths[p].first, ms[p], paths.back().first, ms.back());
  }
}

// Keeps one client connection open for setup, the TRUNCATE before each run and the final DROP,
// apart from the connections being measured. Returns the exit status for main, which finishes
// `bridge` itself; only the baseline bridge is finished here.
int narrow_postgres(BridgeProcess& bridge, const tessary::testing::TempDir& dir, int rounds) {
  auto in = tessary::bench::test_postgres_input();
  auto client = tessary::postgres::connect_postgres_client(in);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  const std::string table = "tessary_bench_narrow.bench_import";
  // Dropping the schema first clears what an interrupted earlier run may have left, which would
  // otherwise make CREATE SCHEMA fail.
  if (!tessary::bench::run_setup_sql(**client, "DROP SCHEMA IF EXISTS tessary_bench_narrow CASCADE; CREATE SCHEMA "
                                               "tessary_bench_narrow; CREATE TABLE " + table +
                                               " (id int PRIMARY KEY, qty int NOT NULL, note varchar(64))")) {
    return 1;
  }
  const std::string rows_path = (dir.path() / "narrow.csv").string();
  tessary::testing::write_file(rows_path, narrow_csv());
  const Json maps = Json::array({{{"sourceIndex", 0}, {"targetColumn", "id"}},
                                 {{"sourceIndex", 1}, {"targetColumn", "qty"}},
                                 {{"sourceIndex", 2}, {"targetColumn", "note"}}});
  const auto pg = tessary::bench::open_bridge_postgres(bridge, in);
  if (!pg) return 1;
  auto baseline = baseline_bridge(dir.path(), "narrow");
  std::optional<std::string> baseline_pg;
  // The connection is opened only when there is a baseline. A baseline that was asked for but
  // cannot connect stops the benchmark instead of silently dropping out of the comparison.
  if (baseline && !(baseline_pg = tessary::bench::open_bridge_postgres(*baseline, in))) return 1;
  // psql takes the password from this environment variable, so it appears neither in the
  // connection string nor among the process arguments. It has to be set before the first psql
  // starts.
  setenv("PGPASSWORD", service_env("PG_PASSWORD").c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(service_env("PG_HOST"), service_env("PG_PORT"),
                                                                 service_env("PG_USER"), service_env("PG_DATABASE"),
                                                                 service_env("TEST_CA_CERT"));
  // `id` is copied into the returned closure because the parameter may not outlive this call. The
  // bridge, the path and the mappings are held by reference, which works because they live until
  // interleave has returned.
  auto import_by = [&](BridgeProcess& b, const std::string& id) -> std::function<bool()> {
    return [&b, id, &rows_path, &maps] {
      return bridge_import(b, id, "tessary_bench_narrow", rows_path, "bench_import", maps);
    };
  };
  std::vector<std::pair<const char*, std::function<bool()>>> paths;
  paths.push_back({"tessary-bridge open..completed", import_by(bridge, *pg)});
  if (baseline) paths.push_back({"baseline bridge open..completed", import_by(*baseline, *baseline_pg)});
  // \copy makes psql read the file itself and send it over the connection, so the server needs no
  // access to the path. -X skips the user's startup file, whose settings could alter the run.
  paths.push_back({"psql \\copy", [&] {
                     return tessary::bench::run_psql({"-X", "-q", "-d", conninfo, "-c",
                                                      "\\copy " + table + " FROM '" + rows_path +
                                                          "' WITH (FORMAT csv, HEADER true)"});
                   }});
  interleave("10,000 narrow rows into PostgreSQL over TLS", rounds,
             [&] { return tessary::bench::run_setup_sql(**client, "TRUNCATE " + table); }, paths);
  if (baseline) baseline->finish();
  (void)tessary::bench::run_setup_sql(**client, "DROP SCHEMA tessary_bench_narrow CASCADE");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  // "mariadb-load" implies the MariaDB-only case and also leaves out the INSERT script. Any other
  // unknown word selects nothing special: the wide PostgreSQL, SQLite and MariaDB cases then run
  // in turn.
  const bool load_only = only == "mariadb-load";
  const bool mariadb_only = only == "mariadb" || load_only;
  const int my_rows = argc > 3 ? std::atoi(argv[3]) : kRows;
  tessary::testing::TempDir dir;
  const std::string csv_path = (dir.path() / "wide.csv").string();
  tessary::testing::write_file(csv_path, make_csv());
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  std::vector<double> ours_ms, tool_ms;
  // This case returns early, after finishing the bridge whatever its outcome, so none of the cases
  // below runs with it.
  if (only == "pg-narrow") {
    const int ended = narrow_postgres(bridge, dir, rounds);
    bridge.finish();
    return ended;
  }
  if (!mariadb_only) {

  // PostgreSQL.
  auto in = tessary::bench::test_postgres_input();
  auto client = tessary::postgres::connect_postgres_client(in);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  const std::string table = "tessary_bench_import.wide";
  if (!tessary::bench::run_setup_sql(**client, "DROP SCHEMA IF EXISTS tessary_bench_import CASCADE; CREATE SCHEMA "
                                               "tessary_bench_import; CREATE TABLE " + table +
                                               " (c1 text, c2 text, c3 text, c4 text, c5 text, c6 text, c7 text, c8 text)")) {
    return 1;
  }
  const auto pg = tessary::bench::open_bridge_postgres(bridge, in);
  if (!pg) return 1;
  setenv("PGPASSWORD", service_env("PG_PASSWORD").c_str(), 1);
  const std::string conninfo = tessary::bench::verified_conninfo(service_env("PG_HOST"), service_env("PG_PORT"),
                                                                 service_env("PG_USER"), service_env("PG_DATABASE"),
                                                                 service_env("TEST_CA_CERT"));
  auto pg_reset = [&] { return tessary::bench::run_setup_sql(**client, "TRUNCATE " + table); };
  auto ours_pg = [&] { return bridge_import(bridge, *pg, "tessary_bench_import", csv_path); };
  auto psql_copy = [&] {
    return tessary::bench::run_psql({"-X", "-q", "-d", conninfo, "-c",
                                     "\\copy " + table + " FROM '" + csv_path + "' WITH (FORMAT csv, HEADER true)"});
  };
  (void)timed(pg_reset, ours_pg);
  (void)timed(pg_reset, psql_copy);
  // The two runs above warm both paths and their times are dropped. Here the order is fixed, ours
  // and then the tool, with the table emptied before each.
  for (int r = 0; r < rounds; ++r) {
    ours_ms.push_back(timed(pg_reset, ours_pg));
    tool_ms.push_back(timed(pg_reset, psql_copy));
  }
  report("32 MiB CSV into PostgreSQL", rounds, "tessary-bridge open..completed", ours_ms, "psql \\copy", tool_ms);
  (void)tessary::bench::run_setup_sql(**client, "DROP SCHEMA tessary_bench_import CASCADE");

  // SQLite.
  const std::string db_path = (dir.path() / "target.sqlite").string();
  {
    // The inner scope destroys this handle once the table exists, before the bridge opens the same
    // file.
    auto db = tessary::sqlite::Database::open(db_path, tessary::sqlite::open_flags::kReadWrite |
                                                           tessary::sqlite::open_flags::kCreate);
    if (!db || !db->exec("CREATE TABLE wide (c1 text, c2 text, c3 text, c4 text, c5 text, c6 text, c7 text, c8 text)")) {
      return 1;
    }
  }
  // The same command serves all sources, and "source" selects the engine. For SQLite the file path
  // travels in "database" and the network fields stay blank; readOnly has to be false because the
  // import writes.
  Json lite = bridge.call("connect_postgres", {{"input", {{"source", "sqlite"}, {"host", ""}, {"port", 0},
                                                          {"database", db_path}, {"user", ""}, {"password", ""},
                                                          {"tls", false}, {"readOnly", false}}}});
  if (!lite.contains("ok")) {
    std::fprintf(stderr, "%s\n", lite.dump().c_str());
    return 1;
  }
  const std::string lite_id = lite["ok"]["id"];
  // DELETE alone would leave the old pages in the file as free space for the next run to reuse.
  // VACUUM rebuilds the file, so each run grows it from a small size again. The handle is local
  // and is gone before the clock starts.
  auto lite_reset = [&] {
    auto db = tessary::sqlite::Database::open(db_path, tessary::sqlite::open_flags::kReadWrite);
    return db && db->exec("DELETE FROM wide") && db->exec("VACUUM");
  };
  auto ours_lite = [&] { return bridge_import(bridge, lite_id, "main", csv_path); };
  // The table already exists, so .import would treat the header as data; --skip 1 passes over it
  // and keeps both paths at 10,000 rows.
  auto cli_import = [&] { return run_tool("sqlite3", {db_path, ".import --csv --skip 1 " + csv_path + " wide"}); };
  // The vectors still hold the PostgreSQL times, since report() received copies.
  ours_ms.clear();
  tool_ms.clear();
  (void)timed(lite_reset, ours_lite);
  (void)timed(lite_reset, cli_import);
  for (int r = 0; r < rounds; ++r) {
    ours_ms.push_back(timed(lite_reset, ours_lite));
    tool_ms.push_back(timed(lite_reset, cli_import));
  }
  report("32 MiB CSV into SQLite", rounds, "tessary-bridge open..completed", ours_ms, "sqlite3 .import", tool_ms);
  }

  // MariaDB.
  {
    // The CSV and the SQL script are built in one loop so that all paths load identical rows: row
    // 3 is "3,21,note 3 of the bench" in one and VALUES (3, 21, 'note 3 of the bench') in the
    // other. The single transaction spares the INSERT path a commit for each row.
    std::string rows_csv = "id,qty,note\n";
    std::string script = "START TRANSACTION;\n";
    for (int r = 1; r <= my_rows; ++r) {
      const std::string note = "note " + std::to_string(r) + " of the bench";
      rows_csv += std::to_string(r) + "," + std::to_string(r * 7) + "," + note + "\n";
      script += "INSERT INTO bench_import (id, qty, note) VALUES (" + std::to_string(r) + ", " + std::to_string(r * 7) +
                ", '" + note + "');\n";
    }
    script += "COMMIT;\n";
    const std::string rows_path = (dir.path() / "rows.csv").string();
    const std::string script_path = (dir.path() / "rows.sql").string();
    tessary::testing::write_file(rows_path, rows_csv);
    tessary::testing::write_file(script_path, script);
    const std::string ca_path = service_env("TEST_CA_CERT");
    setenv("MYSQL_PWD", service_env("MARIADB_PASSWORD").c_str(), 1);
    // Each call starts one client process. --no-defaults comes first, where the client requires
    // it, and keeps option files from changing the run. --protocol=TCP prevents a local host name
    // from being served through a Unix socket, so the traffic really crosses TLS as the bridge's
    // does.
    auto mariadb = [&](const std::string& sql) {
      return run_tool("mariadb", {"--no-defaults", "--batch", "--protocol=TCP", "-h", service_env("MARIADB_HOST"), "-P",
                                  service_env("MARIADB_PORT"), "-u", service_env("MARIADB_USER"), "-D",
                                  service_env("MARIADB_DATABASE"), "--ssl", "--ssl-ca=" + ca_path,
                                  "--ssl-verify-server-cert", "-e", sql});
    };
    if (!mariadb("DROP TABLE IF EXISTS bench_import; CREATE TABLE bench_import (id int PRIMARY KEY, qty int NOT NULL, "
                 "note varchar(64)) ENGINE=InnoDB")) {
      std::fprintf(stderr, "the MariaDB table could not be made\n");
      return 1;
    }
    // The bridge receives the CA certificate as text, while the command-line client is given the
    // path of the same file. std::stoi turns the port into a JSON number and throws if the setting
    // is not numeric.
    const Json my_input = {{"source", "mariadb"}, {"host", service_env("MARIADB_HOST")},
                           {"port", std::stoi(service_env("MARIADB_PORT"))},
                           {"database", service_env("MARIADB_DATABASE")}, {"user", service_env("MARIADB_USER")},
                           {"password", service_env("MARIADB_PASSWORD")}, {"tls", true},
                           {"caCertificate", tessary::testing::read_file(ca_path)}, {"ssh", nullptr},
                           {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}};
    auto connect_mariadb = [&](BridgeProcess& b) -> std::optional<std::string> {
      Json my = b.call("connect_postgres", {{"input", my_input}});
      if (!my.contains("ok")) {
        std::fprintf(stderr, "%s\n", my.dump().c_str());
        return std::nullopt;
      }
      return my["ok"]["id"].get<std::string>();
    };
    const auto my_id = connect_mariadb(bridge);
    if (!my_id) return 1;
    std::unique_ptr<BridgeProcess> baseline;
    std::optional<std::string> baseline_id;
    if (const char* exe = std::getenv("TESSARY_BENCH_BASELINE"); exe && *exe) {
      baseline = std::make_unique<BridgeProcess>(BridgeProcess::Options{
          dir.path() / "home-baseline", dir.path() / "data-baseline", {{"TESSARY_VAULT", "file"}}, exe});
      baseline_id = connect_mariadb(*baseline);
      if (!baseline_id) return 1;
    }
    const Json my_maps = Json::array({{{"sourceIndex", 0}, {"targetColumn", "id"}},
                                      {{"sourceIndex", 1}, {"targetColumn", "qty"}},
                                      {{"sourceIndex", 2}, {"targetColumn", "note"}}});
    auto my_reset = [&] { return mariadb("TRUNCATE bench_import"); };
    // Besides the id, the row count is captured by value and passed on, because bridge_import
    // would otherwise expect the default 10,000 rows and reject an import of, say, 10.
    auto import_by = [&](BridgeProcess& b, const std::string& id) {
      return [&b, id, &rows_path, &my_maps, my_rows] {
        return bridge_import(b, id, service_env("MARIADB_DATABASE"), rows_path, "bench_import", my_maps, my_rows);
      };
    };
    std::vector<std::pair<const char*, std::function<bool()>>> paths;
    // Index 0 has to stay the bridge under test: the reports below compare it with each later
    // entry, unlike interleave, which compares against the last.
    paths.push_back({"tessary-bridge open..completed", import_by(bridge, *my_id)});
    if (baseline) paths.push_back({"baseline bridge open..completed", import_by(*baseline, *baseline_id)});
    if (!load_only) paths.push_back({"mariadb 10,000 INSERTs", [&] { return mariadb("source " + script_path); }});
    // The client reads the file and sends it, which --local-infile=1 permits on its side; the
    // server has to allow it as well. IGNORE 1 LINES passes over the header.
    paths.push_back({"mariadb LOAD DATA LOCAL", [&] {
                       return run_tool("mariadb", {"--no-defaults", "--batch", "--local-infile=1", "--protocol=TCP", "-h",
                                                   service_env("MARIADB_HOST"), "-P", service_env("MARIADB_PORT"), "-u",
                                                   service_env("MARIADB_USER"), "-D", service_env("MARIADB_DATABASE"),
                                                   "--ssl", "--ssl-ca=" + ca_path, "--ssl-verify-server-cert", "-e",
                                                   "LOAD DATA LOCAL INFILE '" + rows_path +
                                                       "' INTO TABLE bench_import FIELDS TERMINATED BY ',' IGNORE 1 "
                                                       "LINES (id, qty, note)"});
                     }});
    std::vector<std::vector<double>> ms(paths.size());
    for (auto& [name, run] : paths) (void)timed(my_reset, run);
    for (int r = 0; r < rounds; ++r) {
      // Each round starts one path later, so that what a path leaves behind falls on each in turn.
      for (std::size_t k = 0; k < paths.size(); ++k) {
        // With four paths, round 1 runs 1, 2, 3, 0. The time is filed under p, not under the slot
        // k, so a path's samples stay together whatever its turn.
        const std::size_t p = (k + static_cast<std::size_t>(r)) % paths.size();
        ms[p].push_back(timed(my_reset, paths[p].second));
      }
    }
    for (std::size_t p = 1; p < paths.size(); ++p) {
      // The title is a temporary string, and c_str() remains valid because the temporary lives
      // until this whole call has ended.
      report((std::to_string(my_rows) + "-row CSV into MariaDB InnoDB over TLS").c_str(), rounds, paths[0].first, ms[0],
             paths[p].first, ms[p]);
    }
    if (baseline) baseline->finish();
    (void)mariadb("DROP TABLE bench_import");
  }
  bridge.finish();
  return 0;
}
