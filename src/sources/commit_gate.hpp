// The commit handshake of a writing job that runs on the blocking pool: after its last statement
// the job signals ready and waits; the waiting side answers whether it may commit (the registry
// still holds the very connection the job began from). A gate closed without an answer — the
// waiting side gave up — reads as "no", so a job never commits after its caller stopped waiting.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/thread_pool.hpp"
#include "runtime/result.hpp"

namespace tessary::sources {

class CommitGate {
 public:
  // Job side.
  void signal_ready();
  bool wait_decision();

  // Waiting side: answers the job's decisions until it ends; false when `deadline` passed
  // first (the gate is then closed and a waiting job gives up).
  bool wait_for_end(const std::function<bool()>& decide, runtime::SteadyTime deadline);
  // Runs `store` under the gate's lock and marks the job ended.
  void finish(const std::function<void()>& store);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, decided_ = false, commit_ = false, closed_ = false, done_ = false;
};

// Runs `job(gate)` on the blocking pool; when it signals ready, `decide()` answers whether it may
// commit. Answers the job's result, or nothing when `deadline` passed first: the gate is then
// closed and `abandon` runs. A job that throws runs `on_throw` and, like a job the pool dropped
// unrun, answers `interrupted`.
template <class T>
std::optional<Result<T>> run_gated_job(std::function<Result<T>(CommitGate&)> job,
                                       const std::function<bool()>& decide, runtime::SteadyTime deadline,
                                       std::function<void()> on_throw, const std::function<void()>& abandon,
                                       std::string_view interrupted) {
  auto gate = std::make_shared<CommitGate>();
  auto result = std::make_shared<std::optional<Result<T>>>();
  auto finish = [gate, result](Result<T> value) {
    gate->finish([&] { *result = std::move(value); });
  };
  const std::string refused(interrupted);
  const bool queued = runtime::blocking_pool().spawn(
      [gate, job = std::move(job), on_throw = std::move(on_throw), finish, refused]() mutable {
        Result<T> value = std::unexpected(refused);
        try {
          value = job(*gate);
        } catch (...) {
          if (on_throw) on_throw();
        }
        finish(std::move(value));
      },
      [finish, refused] { finish(std::unexpected(refused)); });
  if (!queued) return Result<T>(std::unexpected(refused));
  if (gate->wait_for_end(decide, deadline)) return std::move(*result);
  if (abandon) abandon();
  return std::nullopt;
}

}  // namespace tessary::sources
