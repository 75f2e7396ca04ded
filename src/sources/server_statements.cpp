/*
 * Keeps a process-wide list of weak references to running server statements and runs the stops of
 * those still registered. The token owns the entry, so dropping it ends the registration. Stopping
 * takes strong references under the mutex and calls the stops after releasing it, so tokens can be
 * dropped meanwhile.
 */
#include "sources/server_statements.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::sources {

namespace {

struct Entry {
  ServerStop stop;
};

struct Table {
  std::mutex mu;
  std::list<std::weak_ptr<Entry>> entries;
};

Table& table() {
  static Table* t = new Table();  // outlives every thread that may still drop a token
  return *t;
}

}  // namespace

ServerStatementToken::~ServerStatementToken() {
  if (!entry_) return;
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.entries.remove_if([&](const std::weak_ptr<Entry>& e) {
    auto held = e.lock();
    // Entries whose owner is already gone are swept out in the same pass.
    return !held || held == entry_;
  });
}

ServerStatementToken track_server_statement(ServerStop stop) {
  auto entry = std::make_shared<Entry>(Entry{std::move(stop)});
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.entries.push_back(entry);
  return ServerStatementToken(entry);
}

void stop_server_statements(runtime::SteadyTime deadline) {
  std::vector<std::shared_ptr<Entry>> running;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    for (const auto& e : t.entries)
      if (auto held = e.lock()) running.push_back(std::move(held));
  }
  if (running.empty()) return;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  // Shared with the threads because a stop that overruns the deadline still uses it after this
  // function has returned.
  auto wait = std::make_shared<Wait>();
  wait->left = running.size();
  for (auto& entry : running) {
    // Threads of their own: the pools are about to stop, and a stop must not queue behind work.
    std::thread([entry, wait, deadline] {
      entry->stop(deadline);
      std::lock_guard lock(wait->mu);
      if (--wait->left == 0) wait->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(wait->mu);
  wait->cv.wait_until(lock, runtime::real_instant(deadline), [&] { return wait->left == 0; });
}

}  // namespace tessary::sources
