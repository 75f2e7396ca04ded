// One remote step of a Redshift read on the blocking pool, which the read waits for in a fixed
// order: the query's cancellation first, then the step's end, then the deadline. Unlike the
// frame's race, a lost step is not aborted at once: a submission gets a grace period to return
// its statement ID before its request is abandoned. Abandoning fires the step's abort watcher,
// which ends its requests and pauses; its result is then dropped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_pool.hpp"

namespace tessary::engines::warehouse::redshift {

enum class StepEnd { kFinished, kCancelled, kDeadline };

template <class T>
class PoolStep {
 public:
  explicit PoolStep(std::function<T(const runtime::CancelWatcher& abort)> step)
      : state_(std::make_shared<State>()), abort_(runtime::make_cancel_signal()) {
    auto state = state_;
    auto finish = [state] {
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    };
    const bool queued = runtime::blocking_pool().spawn(
        [state, finish, step = std::move(step), watcher = abort_.watcher]() mutable {
          try {
            T value = step(watcher);
            std::lock_guard lock(state->mu);
            state->value.emplace(std::move(value));
          } catch (...) {
          }
          finish();
        },
        finish);
    if (!queued) finish();
  }
  ~PoolStep() { abandon(); }
  PoolStep(const PoolStep&) = delete;
  PoolStep& operator=(const PoolStep&) = delete;

  // The first of: `cancel` set (tested first on every wake-up), the step's end, `deadline`.
  // A closed cancel signal never counts as a cancellation.
  StepEnd wait(const runtime::CancelWatcher& cancel, runtime::SteadyTime deadline) {
    auto state = state_;
    runtime::CancelSubscription woken = cancel.on_cancel([state] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (cancel.is_cancelled()) return StepEnd::kCancelled;
      if (state_->done) return StepEnd::kFinished;
      if (runtime::steady_now() >= deadline) return StepEnd::kDeadline;
      sleep(lock, deadline);
    }
  }

  // Waits for the step's end until `deadline`, the cancellation unwatched; false when it passed.
  bool wait_done(runtime::SteadyTime deadline) {
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (state_->done) return true;
      if (runtime::steady_now() >= deadline) return false;
      sleep(lock, deadline);
    }
  }

  // The step's value once it ended (empty when it threw or never ran).
  std::optional<T> take() {
    std::lock_guard lock(state_->mu);
    return std::move(state_->value);
  }

  void abandon() { abort_.trigger.fire_always(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  // Wakes at least every 200 ms of real time: the steady clock may run faster in tests.
  void sleep(std::unique_lock<std::mutex>& lock, runtime::SteadyTime deadline) {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    if (deadline == runtime::SteadyTime::max()) state_->cv.wait_until(lock, cap);
    else state_->cv.wait_until(lock, std::min(runtime::real_instant(deadline), cap));
  }

  std::shared_ptr<State> state_;
  runtime::CancelPair abort_;
};

}  // namespace tessary::engines::warehouse::redshift
