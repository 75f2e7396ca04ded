#include "sources/commit_gate.hpp"

namespace tessary::sources {

void CommitGate::signal_ready() {
  std::lock_guard lock(mu_);
  ready_ = true;
  cv_.notify_all();
}

bool CommitGate::wait_decision() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return decided_ || closed_; });
  return decided_ && commit_ && !closed_;
}

void CommitGate::finish(const std::function<void()>& store) {
  std::lock_guard lock(mu_);
  store();
  done_ = true;
  cv_.notify_all();
}

bool CommitGate::wait_for_end(const std::function<bool()>& decide, runtime::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    if (done_) return true;
    if (ready_ && !decided_) {
      lock.unlock();
      const bool commit = decide();
      lock.lock();
      decided_ = true;
      commit_ = commit;
      cv_.notify_all();
      continue;
    }
    if (runtime::steady_now() >= deadline) break;
    if (deadline == runtime::SteadyTime::max()) cv_.wait(lock);
    else cv_.wait_until(lock, runtime::real_instant(deadline));
  }
  closed_ = true;
  cv_.notify_all();
  return false;
}

}  // namespace tessary::sources
