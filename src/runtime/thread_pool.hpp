// ThreadPool: an elastic pool of threads. The asynchronous command workers and the blocking pool
// are two instances. A task that blocks occupies a thread; new threads start while every thread
// is busy, up to the pool's maximum, and idle threads end after a while.
//
// A task may come with an `on_dropped` action: it runs instead of the task when the task will
// never run (shutdown found it still queued, or no thread could be started for it), so whoever
// waits for the task learns that it was interrupted instead of waiting forever. A thread that
// cannot be started is not counted. shutdown() refuses new tasks, drops the queued ones and
// joins the threads, within a deadline when one is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tessary::runtime {

class ThreadPool {
 public:
  // Starts one pool thread that runs `body`; throws (std::system_error) when the thread cannot
  // be made. The default starts a detached std::thread named after the pool.
  using ThreadStarter = std::function<void(const std::string& name, std::function<void()> body)>;

  ThreadPool(std::string name, size_t max_threads,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
             ThreadStarter starter = {});
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. Returns false when the task will not run: after shutdown, or when no thread
  // exists and none could be started; `on_dropped` is not called then (the caller sees false).
  // When true, exactly one of `task` and `on_dropped` runs later.
  bool spawn(std::function<void()> task, std::function<void()> on_dropped = {});

  // Refuses new tasks, drops the queued ones (running their on_dropped actions), waits for the
  // running ones and joins every thread. With a deadline (real steady time) it stops waiting
  // then; the answer says whether every thread had ended.
  bool shutdown(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The two halves of shutdown(): refuse and drop, then wait.
  void stop();
  bool join(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  size_t thread_count() const;

 private:
  struct Entry {
    uint64_t seq = 0;
    std::function<void()> task;
    std::function<void()> on_dropped;
  };
  void worker_loop();

  std::string name_;
  size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  ThreadStarter starter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<Entry> queue_;
  uint64_t next_seq_ = 0;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pools.
ThreadPool& worker_pool();    // asynchronous command bodies, connectors, servers
ThreadPool& blocking_pool();  // blocking driver calls and file work

// Ends both pools (used at exit and by tests): the blocking pool first, so that a command body
// waiting for a blocking step still queued learns at once that it was interrupted. With a
// deadline it gives up waiting then; the answer says whether every thread of both had ended.
bool shutdown_pools(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace tessary::runtime
