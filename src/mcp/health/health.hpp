// Connection health for the list_connections tool: every open connection checked anew with a
// fresh connection of its own (at most 4 at a time, 2 s each, the whole listing 3 s), reported
// as ConnectionHealthEntry objects in the order of the connection snapshot.
// Reads: the registry, the write switch, the workspace store (file snapshot paths).
// Never: touches the live connections; reports a stale status for a connection that closed or
// changed while it was checked.
#pragma once

#include <chrono>
#include <functional>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "sources/connection_failure.hpp"
#include "wire/connection.hpp"
#include "wire/value.hpp"

namespace tessary::mcp {
struct McpState;
}

namespace tessary::mcp::health {

// Opens a new connection with the input and runs its probe; blocking. Tests replace it.
using Prober = std::function<sources::ConnectOutcome(const wire::ConnectionInput&)>;

struct HealthOptions {
  std::chrono::milliseconds overall = std::chrono::seconds(3);
  std::chrono::milliseconds per_check = std::chrono::seconds(2);
  size_t pending = 4;
  Prober prober;  // empty: the registry's connect_and_probe
};

// The `connections` array of list_connections, or the snapshot's failure sentence.
Result<wire::Value> list_connections(McpState& state, const runtime::CancelWatcher& abandoned,
                                     const HealthOptions& options = {});

// write_supported of one entry (kind, Read-only, file snapshot, snapshot path).
bool write_supported(McpState& state, const wire::SavedConnection& entry);

}  // namespace tessary::mcp::health
