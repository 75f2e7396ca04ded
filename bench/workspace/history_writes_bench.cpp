// The two history writes of every tracked read (the running row with its text, then its finish)
// through the workspace store, on a workspace whose history is as full as one in use (500 rows),
// beside the floor of the same two writes on SQLite's C API: one kept prepared INSERT and one
// kept prepared UPDATE on a write-ahead-log database whose commits wait for no disk flush, no
// pruning. Each run writes 200 reads' rows; prints wall, CPU and peak memory per run and the
// ratio. Two request texts: a short statement, and the 51 KB MGET of the Redis read benchmark.
//   build-rel/bench/history_writes_bench [ROUNDS]
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/uuid.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using tessary::bench::TimedPath;

namespace {

constexpr int kReadsPerRun = 200;
constexpr int kHistoryInUse = 500;

// The request text of a read: a short statement, or the MGET of 1,000 keys the Redis read
// benchmark makes (about 51 KB, stored whole: under the 64 KiB the history keeps).
std::string request_text(bool long_text) {
  if (!long_text) return "SELECT * FROM wide";
  std::string text = R"({"command":"MGET","args":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i) text += ",";
    text += "\"tessary-bench:0b1e2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d:k" + std::to_string(i) + "\"";
  }
  return text + "]}";
}

// The floor: the same table, the same two rows a read writes, nothing else.
class BareHistory {
 public:
  BareHistory(const std::string& path, std::string text) : text_(std::move(text)) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE query_history (id TEXT "
                     "PRIMARY KEY, connection_label TEXT NOT NULL, sql TEXT, status TEXT NOT NULL, started_at "
                     "INTEGER NOT NULL, duration_ms INTEGER, returned_rows INTEGER, truncated INTEGER NOT NULL "
                     "DEFAULT 0, source TEXT);",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT INTO query_history(id,connection_label,sql,status,started_at,source) VALUES "
                           "(?1,?2,?3,'running',?4,?5)",
                           -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "UPDATE query_history SET status=?2,duration_ms=?3,returned_rows=?4,truncated=?5 WHERE id=?1",
                           -1, &finish_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "floor database: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    for (int i = 0; i < kHistoryInUse; ++i) write(tessary::runtime::new_uuid_v4());
  }
  ~BareHistory() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(finish_);
    sqlite3_close(db_);
  }

  bool write(const std::string& id) {
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, "10@localhost", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, text_.data(), static_cast<int>(text_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, 1700000000000);
    sqlite3_bind_text(insert_, 5, "\"redis\"", -1, SQLITE_STATIC);
    const bool inserted = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    sqlite3_bind_text(finish_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(finish_, 2, "completed", -1, SQLITE_STATIC);
    sqlite3_bind_int64(finish_, 3, 1);
    sqlite3_bind_int64(finish_, 4, 1000);
    sqlite3_bind_int64(finish_, 5, 0);
    const bool finished = sqlite3_step(finish_) == SQLITE_DONE;
    sqlite3_reset(finish_);
    return inserted && finished;
  }

 private:
  std::string text_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* finish_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 12;
  for (const bool long_text : {false, true}) {
    const std::string text = request_text(long_text);
    tessary::testing::TempDir dir;
    auto store = tessary::workspace::open_workspace_db(dir.path() / "workspace.sqlite");
    if (!store) {
      std::fprintf(stderr, "workspace: %s\n", store.error().c_str());
      return 1;
    }
    auto ours = [&] {
      for (int i = 0; i < kReadsPerRun; ++i) {
        const std::string id = tessary::runtime::new_uuid_v4();
        if (!tessary::workspace::insert_query_history(**store, id, "10@localhost", text, tessary::wire::Source::kRedis) ||
            !tessary::workspace::finish_query_history(**store, id, "completed", 1, 1000, false)) {
          return false;
        }
      }
      return true;
    };
    for (int i = 0; i < kHistoryInUse / kReadsPerRun + 1; ++i) ours();
    BareHistory bare((dir.path() / "bare.sqlite").string(), text);
    auto floor = [&] {
      for (int i = 0; i < kReadsPerRun; ++i)
        if (!bare.write(tessary::runtime::new_uuid_v4())) return false;
      return true;
    };
    std::vector<TimedPath> paths = {{"workspace insert_query_history + finish_query_history", ours},
                                    {"SQLite C API: prepared INSERT + UPDATE, WAL, no flush", floor}};
    tessary::bench::run_rounds(rounds, paths);
    tessary::bench::print_rounds("History writes of 200 reads on a full history, request text of " +
                                     std::to_string(text.size()) + " bytes (times per 200 reads)",
                                 rounds, paths);
  }
  return 0;
}
