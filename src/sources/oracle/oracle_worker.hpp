// The Oracle worker bridge: every Oracle job (browse, metadata, schema changes, edits, plans,
// imports, exports) runs on the blocking pool with a connection of its own, opened by
// connect_oracle, while the caller waits for it against its cancellation and deadline. When the
// caller stops waiting, the job's guard fires: it raises the job's cancelled flag and breaks the
// call the connection is in, from a blocking task of its own, so the waiting thread goes on at
// once. Jobs read the flag before each statement and before any commit.
// Locks: a slot's lock is held only to put the connection in, look at it or take it out; no
// Oracle call is made while it is held. A holder that fails while holding it leaves it broken for
// good, and every later use of that slot answers its area's "… unavailable." sentence.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/race.hpp"
#include "runtime/thread_pool.hpp"
#include "sources/commit_gate.hpp"
#include "sources/oracle/oracle_statements.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::oracle {

inline constexpr std::string_view kCancelStateUnavailable = "Oracle cancellation state unavailable.";

// The slot of a job's or a session's connection. Each use answers nullopt once the slot's lock
// is broken; an empty slot holds a null handle.
class OracleSlot {
 public:
  // Puts `connection` in, replacing whatever was there.
  std::optional<OracleConnectionHandle> put(OracleConnectionHandle connection);
  // A shared handle to the connection in the slot.
  std::optional<OracleConnectionHandle> get();
  // Takes the connection out, leaving the slot empty.
  std::optional<OracleConnectionHandle> take();

 private:
  template <class Change>
  std::optional<OracleConnectionHandle> hold(Change change);
  runtime::PoisonableMutex<OracleConnectionHandle> slot_;
};

// The cancelled flag of one job and the slot holding its connection while it works.
struct OracleCancelState {
  std::atomic<bool> cancelled{false};
  OracleSlot slot;
};

class OracleCancelGuard {
 public:
  OracleCancelGuard() : state_(std::make_shared<OracleCancelState>()) {}
  OracleCancelGuard(const OracleCancelGuard&) = delete;
  OracleCancelGuard& operator=(const OracleCancelGuard&) = delete;
  ~OracleCancelGuard() {
    if (armed_) fire();
  }
  const std::shared_ptr<OracleCancelState>& state() const { return state_; }
  void disarm() { armed_ = false; }
  // Sets the flag, takes the connection out of the slot and breaks its call on a blocking task.
  void fire();

 private:
  std::shared_ptr<OracleCancelState> state_;
  bool armed_ = true;
};

// Opens the job's connection into `state`'s slot, runs `job` unless already cancelled, empties
// the slot. Runs on the worker thread.
Result<void> run_in_oracle_frame(const wire::ConnectionInput& input, const std::shared_ptr<OracleCancelState>& state,
                                 const std::function<Result<void>(OracleConnection&, const std::atomic<bool>&)>& job);

// How a job ended for its caller: finished (with the job's answer), or given up.
template <class T>
struct OracleWorkerOutcome {
  runtime::RaceEnd end = runtime::RaceEnd::kFinished;
  Result<T> value = std::unexpected(std::string(kWorkerInterrupted));
};

// Runs `job` on the blocking pool in the frame above, raced against `watcher` (may be null) and
// `deadline`. A job that throws answers "Oracle worker interrupted.".
template <class T>
OracleWorkerOutcome<T> run_on_oracle_worker(
    const wire::ConnectionInput& input,
    std::function<Result<T>(OracleConnection&, const std::atomic<bool>& cancelled)> job,
    const runtime::CancelWatcher* watcher = nullptr, runtime::SteadyTime deadline = runtime::SteadyTime::max()) {
  auto guard = std::make_shared<OracleCancelGuard>();
  auto state = guard->state();
  auto out = runtime::race(
      [input = wire::ConnectionInput(input), state, job = std::move(job)]() -> Result<T> {
        std::optional<Result<T>> answer;
        auto frame = run_in_oracle_frame(input, state, [&](OracleConnection& c, const std::atomic<bool>& cancelled) {
          answer.emplace(job(c, cancelled));
          return Result<void>{};
        });
        if (!frame) return std::unexpected(std::move(frame.error()));
        return std::move(*answer);
      },
      watcher, deadline, [guard] { guard->fire(); });
  OracleWorkerOutcome<T> result;
  result.end = out.end;
  if (out.end == runtime::RaceEnd::kFinished) {
    if (out.threw || !out.value) {
      guard->fire();
    } else {
      guard->disarm();
      result.value = std::move(*out.value);
    }
  } else {
    guard->disarm();  // already fired by the race
  }
  return result;
}

using OracleCommitGate = sources::CommitGate;

// Runs a writing job in the worker frame; when it signals ready, `decide()` answers whether it
// may go on. Answers the job's result, or nothing when `deadline` passed first: the gate is then
// closed (a waiting job gives up) and the guard fires.
template <class T>
std::optional<Result<T>> run_gated_oracle_job(
    const wire::ConnectionInput& input,
    std::function<Result<T>(OracleConnection&, const std::atomic<bool>&, OracleCommitGate&)> job,
    std::function<bool()> decide, runtime::SteadyTime deadline) {
  auto guard = std::make_shared<OracleCancelGuard>();
  auto state = guard->state();
  auto out = sources::run_gated_job<T>(
      [input = wire::ConnectionInput(input), state, job = std::move(job)](OracleCommitGate& gate) -> Result<T> {
        std::optional<Result<T>> answer;
        auto frame = run_in_oracle_frame(input, state, [&](OracleConnection& c, const std::atomic<bool>& cancelled) {
          answer.emplace(job(c, cancelled, gate));
          return Result<void>{};
        });
        if (!frame) return std::unexpected(std::move(frame.error()));
        return std::move(*answer);
      },
      decide, deadline, [state] { state->cancelled.store(true); }, [guard] { guard->fire(); },
      kWorkerInterrupted);
  if (out) guard->disarm();
  return out;
}

}  // namespace tessary::engines::oracle
