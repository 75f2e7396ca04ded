// Shared by a run on the blocking pool and the race that may give it up: the race marks it
// abandoned and calls the stop the run has attached (killing its session, shutting its socket
// down) so that the statement in progress ends; the run stops before its next step.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime/result.hpp"

namespace tessary::runtime {

class Abandon {
 public:
  void fire() {
    std::function<void()> s;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      s = std::move(stop_);
    }
    if (s) s();
  }
  // False when the run was abandoned before its session existed: the caller starts nothing.
  bool attach(std::function<void()> s) {
    std::lock_guard lock(mu_);
    if (abandoned_) return false;
    stop_ = std::move(s);
    return true;
  }
  // The run is past the point where stopping it would help (it has committed).
  void detach() {
    std::lock_guard lock(mu_);
    stop_ = nullptr;
  }
  bool given_up() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }

 private:
  std::mutex mu_;
  bool abandoned_ = false;
  std::function<void()> stop_;
};

// Runs `work(abandon)` on the blocking pool until `deadline`; a lost race fires the abandon.
// Nothing when the deadline passed first; a work that threw or gave no answer answers
// `interrupted`.
template <class T, class Work>
std::optional<Result<T>> run_abandonable(Work work, SteadyTime deadline, std::string_view interrupted) {
  auto abandon = std::make_shared<Abandon>();
  auto out = race([abandon, work = std::move(work)] { return work(*abandon); }, nullptr, deadline,
                  [abandon] { abandon->fire(); });
  if (out.end != RaceEnd::kFinished) return std::nullopt;
  if (out.threw || !out.value) return Result<T>(std::unexpected(std::string(interrupted)));
  return std::move(*out.value);
}

}  // namespace tessary::runtime
