// The floors a tracked read sets by itself, for a peer's path to be timed with them beside the
// bridge's full read: the two history rows every tracked read writes (HistoryRows), and the
// reply: the result written as the reply's JSON by the bridge's own writer and carried through a
// pipe to a reader that takes it whole, as every reply of the bridge reaches its reader
// (ReplyFloor).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/uuid.hpp"
#include "support/bridge_read.hpp"
#include "wire/cell_table.hpp"
#include "wire/query_result.hpp"
#include "workspace/workspace.hpp"

namespace tessary::bench {

// The history rows of a tracked read (the running row with the request text, then its finish)
// on a workspace of its own, its history as full as a workspace in use holds, written inline: no
// thread hand-off, no request or reply JSON.
class HistoryRows {
 public:
  explicit HistoryRows(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto store = workspace::open_workspace_db(dir / "workspace.sqlite");
    if (!store) {
      std::fprintf(stderr, "floor workspace: %s\n", store.error().c_str());
      std::exit(1);
    }
    store_ = std::move(*store);
    // As full as the bridges' histories (fill_history): a workspace in use.
    for (int i = 0; i < kHistoryInUse; ++i) {
      const std::string id = runtime::new_uuid_v4();
      if (!workspace::insert_query_history(*store_, id, "fill", "SELECT 1", wire::Source::kSqlite) ||
          !workspace::finish_query_history(*store_, id, "completed", 1, 1, false)) {
        std::fprintf(stderr, "floor workspace: the history fill failed\n");
        std::exit(1);
      }
    }
  }

  // `peer` between the running row and its finish.
  bool around(const std::string& label, const std::string& text, wire::Source kind, const std::function<bool()>& peer) {
    const std::string id = runtime::new_uuid_v4();
    if (!workspace::insert_query_history(*store_, id, label, text, kind)) return false;
    const bool ok = peer();
    return ok && workspace::finish_query_history(*store_, id, "completed", 1, 1000, false).has_value();
  }

 private:
  workspace::StoreRef store_;
};

class ReplyFloor {
 public:
  // `ok` is the "ok" member of a bridge reply: the result the floor writes, its rows held as one
  // cell table as a read's are.
  explicit ReplyFloor(const nlohmann::ordered_json& ok) {
    auto read = wire::read_query_result_json(ok.dump());
    if (!read) {
      std::fprintf(stderr, "reply floor: %s\n", read.error().c_str());
      std::exit(1);
    }
    result_ = std::move(*read);
    auto table = std::make_shared<wire::CellTable>(result_.columns.size());
    for (const wire::Row& row : result_.rows) table->add_row(row);
    result_.rows.clear();
    result_.cells = std::move(table);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    reader_ = std::thread([this] { drain(); });
  }
  ReplyFloor(const ReplyFloor&) = delete;
  ReplyFloor& operator=(const ReplyFloor&) = delete;
  ~ReplyFloor() {
    ::close(write_fd_);
    reader_.join();
    ::close(read_fd_);
  }

  // Writes the reply and its line end, and returns once the reader has taken the last byte.
  bool send() {
    auto text = wire::query_result_to_json(result_);
    if (!text) return false;
    text->push_back('\n');
    const std::uint64_t before = lines_.load();
    for (size_t at = 0; at < text->size();) {
      ssize_t n = ::write(write_fd_, text->data() + at, text->size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.load() > before; });
    return true;
  }

 private:
  void drain() {
    std::string buffer(1 << 16, '\0');
    while (true) {
      ssize_t n = ::read(read_fd_, buffer.data(), buffer.size());
      if (n <= 0) return;
      if (std::memchr(buffer.data(), '\n', static_cast<size_t>(n))) {
        std::lock_guard lock(mu_);
        ++lines_;
        cv_.notify_all();
      }
    }
  }

  wire::QueryResult result_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<std::uint64_t> lines_{0};
  std::thread reader_;
};

}  // namespace tessary::bench
