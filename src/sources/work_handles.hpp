// Handles that the read dispatcher shares with the blocking work it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime/clock.hpp"
#include "runtime/settings_gate.hpp"

namespace tessary::sources {

// Set once by the dispatcher when it stops waiting for a blocking job, whatever the outcome;
// the job reads it to learn that nobody waits any more and stops.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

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
