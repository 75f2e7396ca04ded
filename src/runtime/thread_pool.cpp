#include "runtime/thread_pool.hpp"

#include <pthread.h>

#include <thread>

#include "runtime/invariant.hpp"

namespace tessary::runtime {

namespace {

void start_detached_thread(const std::string& name, std::function<void()> body) {
  std::thread t(std::move(body));
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(t.native_handle(), short_name.c_str());
  t.detach();
}

}  // namespace

ThreadPool::ThreadPool(std::string name, size_t max_threads, std::chrono::milliseconds idle_timeout,
                       ThreadStarter starter)
    : name_(std::move(name)),
      max_threads_(max_threads),
      idle_timeout_(idle_timeout),
      starter_(starter ? std::move(starter) : ThreadStarter(start_detached_thread)) {}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::spawn(std::function<void()> task, std::function<void()> on_dropped) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  const uint64_t seq = next_seq_++;
  queue_.push_back(Entry{seq, std::move(task), std::move(on_dropped)});
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    cv_.notify_one();
    return true;
  }
  // Counted before it exists, so that concurrent spawns do not start more than the maximum.
  ++threads_;
  (void)ALWAYS(threads_ <= max_threads_);
  lock.unlock();
  try {
    starter_(name_, [this] { worker_loop(); });
    return true;
  } catch (...) {
  }
  // No thread was made: take the count back. While another thread lives it will reach the task;
  // otherwise nobody would, so the task is taken back unrun and the caller told.
  Entry orphan;
  lock.lock();
  (void)ALWAYS(threads_ > 0);
  if (--threads_ == 0) all_done_.notify_all();
  if (threads_ > 0) {
    cv_.notify_one();
    return true;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->seq == seq) {
      orphan = std::move(*it);
      queue_.erase(it);
      lock.unlock();
      return false;  // `orphan` (and its captures) is destroyed outside the lock
    }
  }
  return true;  // a thread that has ended since took it
}

void ThreadPool::worker_loop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!queue_.empty()) {
      auto entry = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Every queued entry holds its task; an empty one is dropped rather than called.
      if (ALWAYS(entry.task)) entry.task();
      entry = Entry{};  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;  // idle too long
  }
  // This worker was counted when it was started.
  if (NEVER(threads_ == 0)) return;
  if (--threads_ == 0) all_done_.notify_all();
}

bool ThreadPool::shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  stop();
  return join(deadline);
}

void ThreadPool::stop() {
  std::deque<Entry> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  for (auto& entry : dropped) {
    if (entry.on_dropped) entry.on_dropped();
  }
  dropped.clear();
}

bool ThreadPool::join(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ended = [&] { return threads_ == 0; };
  if (!deadline) {
    all_done_.wait(lock, ended);
    return true;
  }
  return all_done_.wait_until(lock, *deadline, ended);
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

bool shutdown_pools(std::optional<std::chrono::steady_clock::time_point> deadline) {
  blocking_pool().stop();
  worker_pool().stop();
  const bool blocking_ended = blocking_pool().join(deadline);
  const bool workers_ended = worker_pool().join(deadline);
  return blocking_ended && workers_ended;
}

}  // namespace tessary::runtime
