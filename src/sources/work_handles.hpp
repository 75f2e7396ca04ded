// Handles that the read dispatcher shares with the blocking work it starts.
#pragma once

#include <atomic>
#include <memory>

#include "runtime/settings_gate.hpp"

namespace tessary::sources {

// Set once by the dispatcher when it stops waiting for a blocking job, whatever the outcome;
// the job reads it to learn that nobody waits any more and stops.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A shared holder of a connection-settings read permit: settings changes of the connection are
// refused while any holder exists. Work that may outlive its caller keeps a holder until it ends.
using SettingsPermitHolder = std::shared_ptr<runtime::SettingsGate::Permit>;

}  // namespace tessary::sources
