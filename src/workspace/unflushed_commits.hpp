// Bookkeeping rows (the query history, the MCP activity log) are written for every query or tool
// call: their commits wait for no disk flush. In write-ahead-log mode such a commit survives a
// crash of the application, a power loss can take back the newest rows, and the next flushed
// commit of the store makes them durable too. Every other write of the store keeps the
// connection's own level.
//
// UnflushedCommits holds that level on the connection while it lives and restores the
// connection's own level afterwards. Callers hold the connection lock.
#pragma once

#include <cstdint>
#include <string>

#include "sqlite/sqlite.hpp"

namespace tessary::workspace {

class UnflushedCommits {
 public:
  explicit UnflushedCommits(sqlite::Database& db) : db_(db) {
    int64_t level = 0;
    {
      auto st = db.cached("PRAGMA synchronous");
      if (!st) return;
      auto row = (*st)->step();
      if (!row || !*row) return;
      level = (*st)->column_int64(0);
    }
    if (level > 1 && db.exec_cached("PRAGMA synchronous=NORMAL")) restore_ = level;
  }
  ~UnflushedCommits() {
    if (restore_ == 2) (void)db_.exec_cached("PRAGMA synchronous=FULL");
    else if (restore_) (void)db_.exec("PRAGMA synchronous=" + std::to_string(restore_));
  }
  UnflushedCommits(const UnflushedCommits&) = delete;
  UnflushedCommits& operator=(const UnflushedCommits&) = delete;

 private:
  sqlite::Database& db_;
  int64_t restore_ = 0;
};

}  // namespace tessary::workspace
