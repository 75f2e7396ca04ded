// Reads of a SQLite file through tessary-bridge (the file opened per read, the read-only
// transaction, the bounded collection, retention, the JSON reply written and piped, timed until
// it has arrived) interleaved with a program on SQLite's C API doing the same read: open the
// file, prepare, step every row, read every cell's text and length, finalize, close. Cases: 1,000
// rows x 20 columns; a 2 MB result (1,000 rows of about 2,090 bytes); the first browse page of
// the 1,000 x 20 table beside its own page statement on the C API. Min and median of each path
// and Tessary's ratio. A third path is the floor a tracked read sets: the C API program keeping
// its rows, the read's two history rows and its reply piped. With TESSARY_BENCH_BASELINE naming
// an earlier tessary-bridge, that build runs in the same rounds.
// Each bridge's query history is first filled to the 500 rows a workspace in use holds (and the
// floor's workspace with it), so the timed reads' history rows go into a full table.
//   build-rel/bench/sqlite_read_bench [ROUNDS]
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/reply_floor.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"
#include "support/wide_sqlite.hpp"
#include "wire/cell_table.hpp"

using tessary::bench::TimedPath;
using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kWideSql = "SELECT * FROM wide";
constexpr const char* kPadSql = "SELECT seq, pad FROM pad ORDER BY seq";
constexpr std::uint64_t kPageRows = 100;

// The table "pad": 1,000 rows of seq and a text of 2,090 bytes.
bool add_pad_table(const std::string& path) {
  auto db = tessary::sqlite::Database::open(path, tessary::sqlite::open_flags::kReadWrite);
  return db && db->exec(
                   "CREATE TABLE pad(seq INTEGER PRIMARY KEY, pad TEXT); "
                   "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 1000) "
                   "INSERT INTO pad SELECT x, substr(replace(hex(zeroblob(1045)), '0', 'x') || x, -2090) FROM g");
}

// The C API program: open read-only, prepare, bind, step, every cell's text, close; the rows it
// read, or -1. With kKeep, it reads as a read that returns its rows must: every cell's text is
// taken out of SQLite's buffer (valid only until the next step) into one table, room for which
// is set aside after the first row for a result of up to a read's 1,000 rows and 2 MiB, as a
// tracked read's is. Without it, the loop is the plain program's alone.
template <bool kKeep = false>
long c_api_read(const std::string& path, const std::string& sql, const std::vector<std::int64_t>& params = {}) {
  constexpr std::uint64_t kReadRows = 1000;
  constexpr std::uint64_t kReadBytes = 2 << 20;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  long rows = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    for (size_t i = 0; i < params.size(); ++i) sqlite3_bind_int64(st, static_cast<int>(i + 1), params[i]);
    rows = 0;
    size_t bytes = 0;
    const int n = sqlite3_column_count(st);
    [[maybe_unused]] std::optional<tessary::wire::CellTable> kept;
    if constexpr (kKeep) kept.emplace(static_cast<size_t>(n));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      [[maybe_unused]] const size_t before = bytes;
      for (int c = 0; c < n; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        if (!text) {
          if constexpr (kKeep) kept->add_null();
          continue;
        }
        const auto size = static_cast<size_t>(sqlite3_column_bytes(st, c));
        bytes += size;
        if constexpr (kKeep) kept->add(std::string_view(text, size));
      }
      if constexpr (kKeep) {
        kept->end_row();
        if (rows == 0) kept->reserve_after_first_row(bytes - before, kReadRows, kReadBytes);
      }
      ++rows;
    }
    if (rc != SQLITE_DONE || bytes == 0) rows = -1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

Json page_request(const std::string& connection) {
  return {{"request", {{"connectionId", connection},
                       {"queryId", tessary::runtime::new_uuid_v4()},
                       {"schema", "main"},
                       {"table", "wide"},
                       {"columns", Json::array()},
                       {"filters", Json::array()},
                       {"sort", Json::array()},
                       {"limit", kPageRows},
                       {"offset", 0},
                       {"count", false}}}};
}

// The first browse page of "wide"; its page statement in `sql` when given.
bool browse_first_page(BridgeProcess& bridge, const std::string& connection, std::string* sql = nullptr) {
  Json r = bridge.call("browse_table", page_request(connection));
  if (!r.contains("ok")) {
    std::fprintf(stderr, "%s\n", r.dump().substr(0, 300).c_str());
    return false;
  }
  if (sql) *sql = r["ok"]["sql"];
  return r["ok"]["result"]["rows"].size() == kPageRows;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  tessary::testing::TempDir dir;
  const std::string file = (dir.path() / "wide.sqlite").string();
  if (!tessary::bench::write_wide_sqlite(file) || !add_pad_table(file)) return 1;
  const Json input = {{"source", "sqlite"}, {"host", ""},      {"port", 0},
                      {"database", file},   {"user", ""},      {"password", ""},
                      {"tls", false},       {"readOnly", true}};
  auto opened = tessary::bench::open_compared_bridges(dir.path(), input, "SELECT 1");
  if (!opened) return 1;
  BridgeProcess& bridge = *opened->bridge;
  const std::string& connection = opened->connection;
  BridgeProcess* const baseline = opened->baseline.get();
  const std::string& baseline_connection = opened->baseline_connection;

  // The floor a tracked read sets by itself: the C API program's read keeping its rows (a read
  // returns them, and its result is retained), its two history rows, and its reply's JSON carried
  // through a pipe.
  tessary::bench::HistoryRows history(dir.path() / "floor");
  auto compare = [&](const std::string& title, const std::string& sql, size_t rows, size_t columns) {
    Json answer = bridge.call("execute_read_query", {{"connectionId", connection},
                                                     {"queryId", tessary::runtime::new_uuid_v4()},
                                                     {"sql", sql}});
    if (!answer.contains("ok")) std::exit(1);
    tessary::bench::ReplyFloor reply(answer["ok"]);
    std::vector<TimedPath> paths;
    paths.push_back(tessary::bench::bridge_path("tessary execute_read_query", bridge, [&, sql] {
      return tessary::bench::bridge_read(bridge, connection, sql, rows, columns);
    }));
    paths.push_back({"SQLite C API, open to close",
                     [&, sql] { return c_api_read(file, sql) == static_cast<long>(rows); }});
    paths.push_back({"C API keeping its rows + history rows + the reply (JSON, piped)", [&, sql] {
                       return history.around(file, sql, tessary::wire::Source::kSqlite,
                                             [&] { return c_api_read<true>(file, sql) == static_cast<long>(rows); }) &&
                              reply.send();
                     }});
    if (baseline) {
      paths.push_back(tessary::bench::bridge_path("baseline tessary", *baseline, [&, sql] {
        return tessary::bench::bridge_read(*baseline, baseline_connection, sql, rows, columns);
      }));
    }
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds(title, rounds, paths);
    const auto floor = tessary::bench::figures(paths[2].ms);
    const auto bare = tessary::bench::figures(paths[1].ms);
    std::printf("  floor (C API keeping its rows + history rows + the reply) to the C API: min %.2f, median %.2f\n",
                floor.min_ms / bare.min_ms, floor.median_ms / bare.median_ms);
  };
  compare("SQLite 1,000 rows x 20 columns", kWideSql, 1000, 20);
  compare("SQLite 2 MB result (1,000 rows of about 2,090 bytes)", kPadSql, 1000, 2);

  // The first browse page beside its own page statement (limit + 1 rows from offset 0), once the
  // schema is discovered (as the window does on connecting).
  auto discover = [](BridgeProcess& b, const std::string& id) {
    Json d = b.call("describe_postgres", {{"connectionId", id}, {"queryId", tessary::runtime::new_uuid_v4()}});
    if (!d.contains("ok")) std::fprintf(stderr, "discovery failed: %s\n", d.dump().substr(0, 300).c_str());
    return d.contains("ok");
  };
  if (!discover(bridge, connection) || (baseline && !discover(*baseline, baseline_connection))) return 1;
  std::string page_sql;
  if (!browse_first_page(bridge, connection, &page_sql)) return 1;
  std::vector<TimedPath> paths;
  paths.push_back(tessary::bench::bridge_path("tessary browse_table", bridge,
                                              [&] { return browse_first_page(bridge, connection); }));
  paths.push_back({"SQLite C API, the page statement, open to close", [&] {
                     return c_api_read(file, page_sql, {static_cast<std::int64_t>(kPageRows + 1), 0}) ==
                            static_cast<long>(kPageRows + 1);
                   }});
  if (baseline) {
    paths.push_back(tessary::bench::bridge_path("baseline tessary", *baseline, [&] {
      return browse_first_page(*baseline, baseline_connection);
    }));
  }
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("SQLite first browse page of 100 rows x 20 columns", rounds, paths);
  if (baseline) baseline->finish();
  bridge.finish();
  return 0;
}
