// Opening a connection of any kind: the probe that proves a ConnectionInput once, the open step
// that registers it as a live connection, and the three command services built on them
// (connect, reconnect a saved connection, test settings without keeping anything).
//
// The probe opens whatever its kind needs and closes it before it returns: the kind's own probe
// from its Connector descriptor (PostgreSQL: connect bounded to 15 seconds, then the verified
// read-only transaction and ROLLBACK), or the descriptor's probe read through the source
// dispatcher. It settles `readOnly` (only ever false → true) for the kinds that are only read and
// for files of a snapshot-capable kind (DuckDB) that are imported snapshots.
// Locks: the open step holds a shared settings permit (tried, never awaited) across the probe and
// the registration; the live-connection map and the policy map are locked one after the other,
// each for one count-and-insert or one insert, never across the probe. The probe itself takes no
// permit and no lock. Workspace reads run on the blocking pool.
// Never: keeps a session open, makes a connection id before the probe succeeded, writes the
// host, port, password, CA, SSH settings or client identity into a summary.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "sources/connection_failure.hpp"
#include "sources/stop_kind.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"

namespace tessary::wire {
class Writer;
}

namespace tessary::connections {

class ConnectionRegistry;

// What the frontend learns of an opened connection. Keys in this order; the last two only when
// present.
struct ConnectionSummary {
  wire::Source source{};
  std::string id;
  std::string database;
  std::string user;
  bool tls = false;
  bool read_only = false;
  std::optional<wire::ManagedProfile> managed_profile;
  std::optional<wire::FileImportMetadata> file_import;
};
std::string connection_summary_to_json(const ConnectionSummary& summary);
// The key "managedProfile" and {"provider","endpointMode"}; null for an absent profile.
void write_managed_profile_field(wire::Writer& w, const std::optional<wire::ManagedProfile>& p);
// The key "fileImport" and the metadata's own object; null for absent metadata.
void write_file_import_field(wire::Writer& w, const std::optional<wire::FileImportMetadata>& m);

// connect_and_probe: validates, settles `readOnly`, proves the input once; nothing, or the
// sentence. Only the optional workspace store of the registry is read.
Result<void> connect_and_probe(const ConnectionRegistry& registry, wire::ConnectionInput& input);
// The same, with the kind of a failure beside its sentence.
sources::ConnectOutcome probe_connection(const ConnectionRegistry& registry, wire::ConnectionInput& input);

// open_live_connection: permit, probe, new id, DuckDB snapshot metadata, registration within the
// limit of 8. The whole of connect_postgres.
Result<ConnectionSummary> open_live_connection(ConnectionRegistry& registry,
                                               wire::ConnectionInput input);

// reconnect_postgres: opens the saved connection `saved_id` (settings and vault secrets) and
// links the new connection id to it. When the link cannot be recorded the new connection is
// taken out of the registry again, so no connection stays open without its policy.
Result<ConnectionSummary> reconnect_saved_connection(ConnectionRegistry& registry,
                                                     std::string_view saved_id);

// test_connection: the typed input (completed from the saved connection when `saved_id` is
// given) proved once; nothing registered, no permit taken.
Result<void> test_connection_input(ConnectionRegistry& registry, const wire::ConnectionInput& input,
                                   const std::optional<std::string>& saved_id);

// Test seam: replaces the settings check and the one read of the probe for one kind, so that the
// probe's handling of kinds whose runners are not built yet can be checked. `read` gets the
// probe text and the describe flag of the kind (an empty text for the search engines).
struct ProbeOverride {
  std::function<Result<void>(const wire::ConnectionInput&)> validate;
  std::function<sources::RunOutcome(const wire::ConnectionInput&, std::string_view text,
                                    bool describe)>
      read;
};
void set_probe_override_for_test(wire::Source source, std::optional<ProbeOverride> override_);

}  // namespace tessary::connections
