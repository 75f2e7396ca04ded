/*
 * Keeps one mutex-guarded cell that triggers, watchers and subscriptions share through a
 * shared_ptr, so the cell lives as long as any of them. A fire or the release of the last trigger
 * changes the cell under its lock; notify then wakes the blocked waiters and runs the registered
 * callbacks with the lock dropped. Watchers compare the cell's counter with their own seen_ to
 * tell a new change from one already marked. Dropping a subscription can block until running
 * callbacks return, so it must not happen while holding a lock that such a callback needs.
 */
#include "runtime/cancel_signal.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::runtime {
namespace detail {

struct Callback {
  uint64_t id;
  std::function<void()> fn;
  bool once;      // removed after its first run
  bool on_close;  // also runs on close
};

struct CancelCell {
  std::mutex mu;
  std::condition_variable cv;
  bool value = false;
  bool closed = false;
  // Goes from 0 to 1 when the value is set; a close leaves it alone, which is how wait_changed
  // tells the two apart.
  uint64_t counter = 0;
  int watchers = 0;
  int triggers = 0;
  uint64_t next_id = 1;
  std::vector<Callback> callbacks;
  // Threads running callbacks right now (a fire and the last trigger's release may run at
  // once), so that unsubscribing can wait for them.
  std::vector<std::thread::id> runners;
  std::condition_variable idle;

  // Runs the callbacks selected by `closing` outside the lock. Called with `lock` held.
  void notify(std::unique_lock<std::mutex>& lock, bool closing) {
    std::vector<std::function<void()>> run;
    for (auto it = callbacks.begin(); it != callbacks.end();) {
      if (!closing || it->on_close) {
        // Copied, not moved: a repeating callback stays registered, and an unsubscribe during the
        // run may destroy the stored one.
        run.push_back(it->fn);
        if (it->once) {
          // Erased before it runs, so a set followed by a close cannot run it twice.
          it = callbacks.erase(it);
          continue;
        }
      }
      ++it;
    }
    cv.notify_all();
    if (run.empty()) return;
    const auto self = std::this_thread::get_id();
    // Listed before the lock is dropped, so an unsubscribe that gets the lock meanwhile sees the
    // run and waits for it.
    runners.push_back(self);
    lock.unlock();
    for (auto& fn : run) fn();
    lock.lock();
    // Erases a single entry: a callback of a fire that releases the last trigger lists this thread
    // twice.
    runners.erase(std::find(runners.begin(), runners.end(), self));
    if (runners.empty()) idle.notify_all();
  }

  void unsubscribe(uint64_t id) {
    std::unique_lock lock(mu);
    std::erase_if(callbacks, [id](const Callback& c) { return c.id == id; });
    // A callback of ours may be running on another thread: wait until it returns, so that what
    // it captured can be destroyed after this call. A callback that unsubscribes from within
    // its own run must not wait for itself.
    const auto self = std::this_thread::get_id();
    if (std::find(runners.begin(), runners.end(), self) == runners.end()) {
      // Waits for all runners, because the list does not record which callbacks each one is
      // running.
      idle.wait(lock, [&] { return runners.empty(); });
    }
  }
};

}  // namespace detail

using detail::CancelCell;

CancelSubscription::CancelSubscription(std::shared_ptr<CancelCell> cell, uint64_t id)
    : cell_(std::move(cell)), id_(id) {}
CancelSubscription::CancelSubscription(CancelSubscription&& o) noexcept
    : cell_(std::move(o.cell_)), id_(o.id_) {}
CancelSubscription& CancelSubscription::operator=(CancelSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    cell_ = std::move(o.cell_);
    id_ = o.id_;
  }
  return *this;
}
CancelSubscription::~CancelSubscription() { reset(); }
void CancelSubscription::reset() {
  if (cell_) cell_->unsubscribe(id_);
  // Leaves the subscription empty, so a second reset or the destructor does nothing.
  cell_.reset();
}

CancelTrigger::CancelTrigger(std::shared_ptr<CancelCell> cell) : cell_(std::move(cell)) {}
CancelTrigger::CancelTrigger(CancelTrigger&& o) noexcept : cell_(std::move(o.cell_)) {}
CancelTrigger& CancelTrigger::operator=(CancelTrigger&& o) noexcept {
  if (this != &o) {
    release();
    cell_ = std::move(o.cell_);
  }
  return *this;
}
CancelTrigger::~CancelTrigger() { release(); }

bool CancelTrigger::fire() {
  if (!cell_) return false;
  std::unique_lock lock(cell_->mu);
  if (cell_->watchers == 0) return false;
  // A signal that is already set still answers true, without another counter step or callback run.
  if (cell_->value) return true;
  cell_->value = true;
  ++cell_->counter;
  cell_->notify(lock, false);
  return true;
}

void CancelTrigger::fire_always() {
  if (!cell_) return;
  std::unique_lock lock(cell_->mu);
  if (cell_->value) return;
  cell_->value = true;
  ++cell_->counter;
  cell_->notify(lock, false);
}

void CancelTrigger::release() {
  if (!cell_) return;
  // Emptying the member first makes a second release do nothing; the local pointer keeps the cell
  // alive while callbacks run.
  auto cell = std::move(cell_);
  std::unique_lock lock(cell->mu);
  if (--cell->triggers == 0 && !cell->closed) {
    cell->closed = true;
    cell->notify(lock, true);
  }
}

CancelWatcher::CancelWatcher(std::shared_ptr<CancelCell> cell) : cell_(std::move(cell)) {
  if (cell_) {
    std::lock_guard lock(cell_->mu);
    ++cell_->watchers;
  }
}
CancelWatcher::CancelWatcher(const CancelWatcher& o) : cell_(o.cell_), seen_(o.seen_) {
  if (cell_) {
    std::lock_guard lock(cell_->mu);
    ++cell_->watchers;
  }
}
CancelWatcher& CancelWatcher::operator=(const CancelWatcher& o) {
  // The temporary copy adds itself to the new cell's count, and the move assignment takes this
  // watcher off the old one.
  if (this != &o) *this = CancelWatcher(o);
  return *this;
}
// The count moves along with the cell, so watchers stays unchanged.
CancelWatcher::CancelWatcher(CancelWatcher&& o) noexcept : cell_(std::move(o.cell_)), seen_(o.seen_) {}
CancelWatcher& CancelWatcher::operator=(CancelWatcher&& o) noexcept {
  if (this != &o) {
    if (cell_) {
      std::lock_guard lock(cell_->mu);
      --cell_->watchers;
    }
    cell_ = std::move(o.cell_);
    seen_ = o.seen_;
  }
  return *this;
}
CancelWatcher::~CancelWatcher() {
  if (cell_) {
    std::lock_guard lock(cell_->mu);
    --cell_->watchers;
  }
}

bool CancelWatcher::is_cancelled() const {
  if (!cell_) return false;
  std::lock_guard lock(cell_->mu);
  return cell_->value;
}

bool CancelWatcher::is_closed() const {
  if (!cell_) return true;
  std::lock_guard lock(cell_->mu);
  return cell_->closed;
}

CancelWait CancelWatcher::wait_changed(SteadyTime deadline) const {
  if (!cell_) return CancelWait::kClosed;
  std::unique_lock lock(cell_->mu);
  while (true) {
    // Tested before closed: a signal that was set and then closed reports kChanged until
    // mark_seen, and kClosed after it.
    if (cell_->counter != seen_) return CancelWait::kChanged;
    if (cell_->closed) return CancelWait::kClosed;
    // Tested after the state, so poll, whose deadline is the minimum, still reports a change or
    // close and never sleeps.
    if (steady_now() >= deadline) return CancelWait::kTimedOut;
    if (deadline == SteadyTime::max()) cell_->cv.wait(lock);
    else cell_->cv.wait_until(lock, real_instant(deadline));
  }
}

bool CancelWatcher::wait_cancelled(SteadyTime deadline) const {
  if (!cell_) return false;
  std::unique_lock lock(cell_->mu);
  while (true) {
    if (cell_->value) return true;
    if (steady_now() >= deadline) return false;
    if (deadline == SteadyTime::max()) cell_->cv.wait(lock);
    else cell_->cv.wait_until(lock, real_instant(deadline));
  }
}

CancelSubscription CancelWatcher::on_cancel(std::function<void()> fn, bool on_close) const {
  if (!cell_) return {};
  std::unique_lock lock(cell_->mu);
  if (cell_->value || (on_close && cell_->closed)) {
    // Unlocked first, because fn may call back into this signal and the mutex is not recursive.
    lock.unlock();
    fn();
    return {};
  }
  uint64_t id = cell_->next_id++;
  cell_->callbacks.push_back({id, std::move(fn), true, on_close});
  return CancelSubscription(cell_, id);
}

CancelSubscription CancelWatcher::on_change(std::function<void()> fn) const {
  if (!cell_) return {};
  std::lock_guard lock(cell_->mu);
  uint64_t id = cell_->next_id++;
  // Unlike on_cancel, this runs nothing for a change that came earlier; race polls after
  // subscribing to catch one.
  cell_->callbacks.push_back({id, std::move(fn), false, true});
  return CancelSubscription(cell_, id);
}

void CancelWatcher::mark_seen() {
  if (!cell_) return;
  std::lock_guard lock(cell_->mu);
  seen_ = cell_->counter;
}

CancelPair make_cancel_signal() {
  auto cell = std::make_shared<CancelCell>();
  // Set by hand because the trigger's constructor does not count itself, whereas the watcher's
  // does.
  cell->triggers = 1;
  return CancelPair{CancelTrigger(cell), CancelWatcher(cell)};
}

}  // namespace tessary::runtime
