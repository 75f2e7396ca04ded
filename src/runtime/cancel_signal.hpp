// CancelSignal: the per-query cancellation cell. One trigger sets it (at most once in effect) and
// one or more watchers observe it. Setting stores true, advances a change counter and wakes every
// waiter; it is never reset. When the last trigger is released the cell is closed and waiters
// wake without a change. Thread-safe; callbacks run outside the cell's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/clock.hpp"

namespace tessary::runtime {

namespace detail {
struct CancelCell;
}

// Registration of a callback on a signal; dropping it unregisters the callback (waiting for a
// callback that is running on another thread to return).
class CancelSubscription {
 public:
  CancelSubscription() = default;
  CancelSubscription(std::shared_ptr<detail::CancelCell> cell, uint64_t id);
  CancelSubscription(CancelSubscription&& o) noexcept;
  CancelSubscription& operator=(CancelSubscription&& o) noexcept;
  ~CancelSubscription();
  void reset();

 private:
  std::shared_ptr<detail::CancelCell> cell_;
  uint64_t id_ = 0;
};

class CancelTrigger {
 public:
  CancelTrigger() = default;
  explicit CancelTrigger(std::shared_ptr<detail::CancelCell> cell);
  CancelTrigger(CancelTrigger&& o) noexcept;
  CancelTrigger& operator=(CancelTrigger&& o) noexcept;
  CancelTrigger(const CancelTrigger&) = delete;
  CancelTrigger& operator=(const CancelTrigger&) = delete;
  ~CancelTrigger();

  // Sets the signal to true and wakes every waiter. Does nothing when no watcher exists any more
  // (the query it belonged to is gone). Returns whether the set took effect.
  bool fire();
  // Sets the signal even when no watcher exists (disconnect and shutdown paths).
  void fire_always();
  // Releases this trigger; the cell closes when no trigger is left.
  void release();
  bool valid() const { return static_cast<bool>(cell_); }

 private:
  std::shared_ptr<detail::CancelCell> cell_;
};

enum class CancelWait {
  kChanged,   // the signal was set (possibly before the wait began)
  kClosed,    // every trigger was released
  kTimedOut,  // the deadline passed first
};

class CancelWatcher {
 public:
  CancelWatcher() = default;
  explicit CancelWatcher(std::shared_ptr<detail::CancelCell> cell);
  CancelWatcher(const CancelWatcher& o);
  CancelWatcher& operator=(const CancelWatcher& o);
  CancelWatcher(CancelWatcher&& o) noexcept;
  CancelWatcher& operator=(CancelWatcher&& o) noexcept;
  ~CancelWatcher();

  // True once cancellation was requested.
  bool is_cancelled() const;
  // True when every trigger has been released.
  bool is_closed() const;

  // Waits for the next change the watcher has not seen, or for the close (the race's wait): a
  // signal set before the call ends the wait at once; a closed signal ends it as kClosed.
  // Does not mark the change as seen.
  CancelWait wait_changed(SteadyTime deadline = SteadyTime::max()) const;

  // Waits until the signal is true; a closed signal never ends this wait (a read is never
  // reported cancelled because the signal's owner went away). Returns false at the deadline.
  bool wait_cancelled(SteadyTime deadline = SteadyTime::max()) const;

  // Runs `fn` once when the signal is set, or at once (on this thread) when it already is.
  // With `on_close`, a close also runs it. Dropping the subscription unregisters it.
  [[nodiscard]] CancelSubscription on_cancel(std::function<void()> fn, bool on_close = false) const;

  // Runs `fn` on every change (set or close); used by waits that combine several sources.
  [[nodiscard]] CancelSubscription on_change(std::function<void()> fn) const;

  // Without waiting: kChanged, kClosed, or kTimedOut when neither has happened.
  CancelWait poll() const { return wait_changed(SteadyTime::min()); }

  // Marks the current change counter as seen.
  void mark_seen();
  bool valid() const { return static_cast<bool>(cell_); }

 private:
  std::shared_ptr<detail::CancelCell> cell_;
  uint64_t seen_ = 0;
};

struct CancelPair {
  CancelTrigger trigger;
  CancelWatcher watcher;
};

// A fresh signal (false) with one trigger and one watcher.
CancelPair make_cancel_signal();

}  // namespace tessary::runtime
