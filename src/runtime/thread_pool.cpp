#include "runtime/thread_pool.hpp"

#include <pthread.h>

namespace tessary::runtime {

ThreadPool::ThreadPool(std::string name, size_t max_threads, std::chrono::milliseconds idle_timeout)
    : name_(std::move(name)), max_threads_(max_threads), idle_timeout_(idle_timeout) {}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  std::thread t([this] { worker_loop(); });
  std::string short_name = name_.substr(0, 15);
  pthread_setname_np(t.native_handle(), short_name.c_str());
  t.detach();
  return true;
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;  // idle too long
  }
  if (--threads_ == 0) all_done_.notify_all();
}

void ThreadPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  dropped.clear();
  std::unique_lock lock(mu_);
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

ThreadPool& worker_pool() {
  static ThreadPool pool("tessary-worker", 256);
  return pool;
}

ThreadPool& blocking_pool() {
  static ThreadPool pool("tessary-block", 512);
  return pool;
}

void shutdown_pools() {
  worker_pool().shutdown();
  blocking_pool().shutdown();
}

}  // namespace tessary::runtime
