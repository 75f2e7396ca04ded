// Handles that the read dispatcher shares with the blocking work it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/settings_gate.hpp"

namespace tessary::sources {

// Set once by the dispatcher when it stops waiting for a blocking job, whatever the outcome;
// the job reads it to learn that nobody waits any more and stops.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// How a step that its caller gave up ends its work on the server. The step installs `end` before
// it sends anything that could run there; the caller, once it has given the step up, calls
// give_up() once, which runs `end` (true when the server was seen to stop the work) or, with
// nothing installed, answers nullopt: nothing reached the server, and the caller ends the step by
// its interrupt alone. After give_up() an install is refused and the step sends nothing more.
class StatementStopper {
 public:
  bool install(std::function<bool()> end) {
    std::lock_guard lock(mu_);
    if (given_up_) return false;
    end_ = std::move(end);
    return true;
  }
  std::optional<bool> give_up() {
    std::function<bool()> end;
    {
      std::lock_guard lock(mu_);
      given_up_ = true;
      end = std::move(end_);
    }
    if (!end) return std::nullopt;
    return end();
  }

 private:
  std::mutex mu_;
  bool given_up_ = false;
  std::function<bool()> end_;
};

// A shared holder of a connection-settings read permit: settings changes of the connection are
// refused while any holder exists. Work that may outlive its caller keeps a holder until it ends.
using SettingsPermitHolder = std::shared_ptr<runtime::SettingsGate::Permit>;

// The deadline of a local race: `timeout_secs` from now, or none (SteadyTime::max()) when that
// instant cannot be represented.
inline runtime::SteadyTime query_deadline(uint64_t timeout_secs) {
  const runtime::SteadyTime now = runtime::steady_now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(runtime::SteadyTime::max() - now);
  if (room.count() < 0 || timeout_secs > static_cast<uint64_t>(room.count())) {
    return runtime::SteadyTime::max();
  }
  return now + std::chrono::seconds(static_cast<int64_t>(timeout_secs));
}

}  // namespace tessary::sources
