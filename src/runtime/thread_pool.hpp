// ThreadPool: an elastic pool of threads. The asynchronous command workers and the blocking pool
// are two instances. A task that blocks occupies a thread; new threads start while every thread
// is busy, up to the pool's maximum, and idle threads end after a while. shutdown() refuses new
// tasks, drops the queued ones and joins the threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace tessary::runtime {

class ThreadPool {
 public:
  ThreadPool(std::string name, size_t max_threads,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. Returns false after shutdown (the task is dropped unrun).
  bool spawn(std::function<void()> task);

  // Refuses new tasks, drops queued ones, waits for running ones and joins every thread.
  void shutdown();

  size_t thread_count() const;

 private:
  void worker_loop();

  std::string name_;
  size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pools.
ThreadPool& worker_pool();    // asynchronous command bodies, connectors, servers
ThreadPool& blocking_pool();  // blocking driver calls and file work

// Ends both pools (used at exit and by tests).
void shutdown_pools();

}  // namespace tessary::runtime
