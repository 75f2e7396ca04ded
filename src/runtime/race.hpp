// race: the first of three things decides: the step finished, the query's cancellation signal
// changed (set, or closed because its trigger was released), or the deadline passed. The step
// runs on the blocking pool; on a loss `abandon` is called once to interrupt the step's driver
// (PQcancel, sqlite3_interrupt, closing a socket), and the step keeps whatever it captured alive
// until it returns, its result then being dropped. When the step and the signal are both ready,
// either may win (a random choice); the deadline only counts while the step is still running.
//
// run_blocking: runs a function on the blocking pool and waits for it; a function that throws, or
// that the pool drops unrun (shutdown, no thread to run it), is reported as
// "<area> task interrupted.". A race whose step is dropped unrun ends as finished with `threw`.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "runtime/thread_pool.hpp"

namespace tessary::runtime {

enum class RaceEnd { kFinished, kTimedOut, kCancelled };

template <class T>
struct RaceOutcome {
  RaceEnd end = RaceEnd::kTimedOut;
  std::optional<T> value;  // the step's result when finished (and it did not throw)
  bool threw = false;      // finished by an exception
  bool closed = false;     // cancelled because the signal closed rather than was set
};

namespace detail {

template <class T>
struct RaceState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool threw = false;
  std::optional<T> value;
};

bool coin_flip();

}  // namespace detail

template <class Step, class T = std::invoke_result_t<Step&>>
RaceOutcome<T> race(Step step, const CancelWatcher* watcher, SteadyTime deadline,
                    std::function<void()> abandon = {}, ThreadPool& pool = blocking_pool()) {
  auto st = std::make_shared<detail::RaceState<T>>();
  bool queued = pool.spawn([st, step = std::move(step)]() mutable {
    std::optional<T> value;
    bool threw = false;
    try {
      value.emplace(step());
    } catch (...) {
      threw = true;
    }
    std::lock_guard lock(st->mu);
    st->value = std::move(value);
    st->threw = threw;
    st->done = true;
    st->cv.notify_all();
  }, [st] {
    // Dropped unrun (the pool is shutting down): the step ends as interrupted.
    std::lock_guard lock(st->mu);
    st->threw = true;
    st->done = true;
    st->cv.notify_all();
  });
  RaceOutcome<T> out;
  if (!queued) {  // the runtime is shutting down, or no thread could be started
    out.end = RaceEnd::kFinished;
    out.threw = true;
    return out;
  }
  CancelSubscription sub;
  if (watcher) {
    sub = watcher->on_change([st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
  }
  std::unique_lock lock(st->mu);
  while (true) {
    CancelWait sig = watcher ? watcher->poll() : CancelWait::kTimedOut;
    bool cancelled = sig != CancelWait::kTimedOut;
    if (st->done && cancelled) {
      // Both ready in the same look: either may win.
      if (detail::coin_flip()) cancelled = false;
    }
    if (st->done && !cancelled) {
      out.end = RaceEnd::kFinished;
      out.threw = st->threw;
      out.value = std::move(st->value);
      return out;
    }
    if (cancelled) {
      out.end = RaceEnd::kCancelled;
      out.closed = sig == CancelWait::kClosed;
      break;
    }
    if (steady_now() >= deadline) {
      out.end = RaceEnd::kTimedOut;
      break;
    }
    if (deadline == SteadyTime::max()) st->cv.wait(lock);
    else st->cv.wait_until(lock, real_instant(deadline));
  }
  lock.unlock();
  sub.reset();
  if (abandon) abandon();
  return out;
}

namespace detail {
template <class T>
struct FlattenResult {
  using type = Result<T>;
  static type wrap(T&& v) { return type(std::move(v)); }
};
template <class U>
struct FlattenResult<Result<U>> {
  using type = Result<U>;
  static type wrap(Result<U>&& v) { return std::move(v); }
};
template <>
struct FlattenResult<void> {
  using type = Result<void>;
};
// "<area> task interrupted." (kept out of line: inlined into every caller, g++ 12 warns falsely
// about the string concatenation).
std::string task_interrupted_sentence(std::string_view area);
}  // namespace detail

// Runs `fn` on the blocking pool and waits. A Result returned by `fn` is passed through; a
// throw gives "<area> task interrupted.".
template <class Fn, class R = std::invoke_result_t<Fn&>>
typename detail::FlattenResult<R>::type run_blocking(std::string_view area, Fn fn,
                                                      ThreadPool& pool = blocking_pool()) {
  using Out = typename detail::FlattenResult<R>::type;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Out> out;
  };
  auto st = std::make_shared<State>();
  std::string interrupted = detail::task_interrupted_sentence(area);
  bool queued = pool.spawn([st, fn = std::move(fn), interrupted]() mutable {
    std::optional<Out> out;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        out.emplace();
      } else {
        out.emplace(detail::FlattenResult<R>::wrap(fn()));
      }
    } catch (...) {
      out.emplace(fail(interrupted));
    }
    std::lock_guard lock(st->mu);
    st->out = std::move(out);
    st->cv.notify_all();
  }, [st, interrupted] {
    // Dropped unrun (the pool is shutting down): the waiter gets the interruption sentence.
    std::lock_guard lock(st->mu);
    st->out.emplace(fail(interrupted));
    st->cv.notify_all();
  });
  if (!queued) return fail(interrupted);
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->out.has_value(); });
  return std::move(*st->out);
}

}  // namespace tessary::runtime
