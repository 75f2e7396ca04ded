#include "connections/connection_open.hpp"

#include <utility>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "connection_transport/connection_transport.hpp"
#include "connections/registry.hpp"
#include "runtime/race.hpp"
#include "runtime/uuid.hpp"
#include "saved_connections/saved_connections.hpp"
#include "sources/connector.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "wire/source.hpp"
#include "wire/writer.hpp"
#include "workspace/workspace.hpp"

namespace tessary::connections {

namespace {

using wire::Source;

constexpr std::string_view kWorkspaceArea = "Workspace";

// ---- Test seam ----------------------------------------------------------------------------------

std::mutex& overrides_mutex() {
  static std::mutex m;
  return m;
}
std::map<Source, ProbeOverride>& overrides() {
  static std::map<Source, ProbeOverride> m;
  return m;
}
std::optional<ProbeOverride> override_for(Source s) {
  std::lock_guard lock(overrides_mutex());
  auto it = overrides().find(s);
  if (it == overrides().end()) return std::nullopt;
  return it->second;
}

// ---- Probe steps --------------------------------------------------------------------------------

// Settles `readOnly`; answers whether the input names an imported snapshot. Only a failed
// snapshot lookup is a failure.
Result<bool> settle_read_only(const ConnectionRegistry& registry, const sources::Connector& connector,
                              wire::ConnectionInput& input) {
  if (wire::is_always_read_only(input.source)) {
    input.read_only = true;
    return false;
  }
  if (!connector.file_snapshots) return false;
  auto store = registry.workspace_store();
  if (!store) return false;  // without a workspace there are no snapshots to ask about
  auto is_snapshot = runtime::run_blocking(kWorkspaceArea, [store = *store, path = input.database]() {
    return workspace::is_file_snapshot_path(*store, path);
  });
  if (!is_snapshot) return fail(is_snapshot.error());
  if (*is_snapshot) input.read_only = true;
  return *is_snapshot;
}

sources::ConnectOutcome probe_through_dispatcher(const wire::ConnectionInput& input,
                                      const sources::Connector& connector,
                                      const std::optional<ProbeOverride>& seam) {
  const sources::ProbeRead probe = connector.probe_read;
  // A signal of the probe's own that nothing sets: the read runs to its end or its own limits.
  auto signal = runtime::make_cancel_signal();
  sources::RunOutcome read =
      seam && seam->read
          ? seam->read(input, probe.text, probe.describe)
          : sources::run_source_statement(probe.text, wire::StatementMode::kRead, signal.watcher,
                                          nullptr, input, probe.describe, false);
  signal.trigger.release();
  if (read) return {};
  if (read.error().kind == sources::StopKind::kTimedOut) {
    return sources::connection_failed(
        sources::ConnectionFailureKind::kTimedOut,
        fmt::format("{} did not respond at {}:{}. Check the host and port, and that the server is running.",
                    wire::source_display_name(input.source), input.host, input.port));
  }
  return sources::connection_failed(read.error().connection_failure, std::move(read.error().sentence));
}

std::string new_connection_id() { return runtime::new_uuid_v4(); }

}  // namespace

// ---- Summary ------------------------------------------------------------------------------------

void write_managed_profile_field(wire::Writer& w, const std::optional<wire::ManagedProfile>& p) {
  wire::write_managed_profile(w, "managedProfile", p);
}

void write_file_import_field(wire::Writer& w, const std::optional<wire::FileImportMetadata>& m) {
  w.key("fileImport");
  if (!m) {
    w.null();
    return;
  }
  w.raw(wire::write_file_import_metadata(*m));
}

std::string connection_summary_to_json(const ConnectionSummary& s) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("source");
  wire::write(w, s.source);
  w.key("id");
  w.string(s.id);
  w.key("database");
  w.string(s.database);
  w.key("user");
  w.string(s.user);
  w.key("tls");
  w.boolean(s.tls);
  w.key("readOnly");
  w.boolean(s.read_only);
  if (s.managed_profile) write_managed_profile_field(w, s.managed_profile);
  if (s.file_import) write_file_import_field(w, s.file_import);
  w.end_object();
  return out;
}

// ---- Probe --------------------------------------------------------------------------------------

namespace {

// The probe; with `kept`, an imported snapshot's file is first kept open for the connection
// that the probe opens, so that the probe and the operations after it share one opening.
sources::ConnectOutcome probe_keeping(const ConnectionRegistry& registry, wire::ConnectionInput& input,
                                      std::shared_ptr<const void>* kept) {
  using Kind = sources::ConnectionFailureKind;
  const std::optional<ProbeOverride> seam = override_for(input.source);
  const sources::ConnectorHandle connector = sources::connector_for(input.source);
  Result<void> valid = seam && seam->validate ? seam->validate(input)
                       : connector->validate  ? connector->validate(input)
                                              : connection_transport::validate_connection_input(input);
  if (!valid) return sources::connection_failed(Kind::kOther, std::move(valid.error()));
  auto snapshot = settle_read_only(registry, *connector, input);
  if (!snapshot) return sources::connection_failed(Kind::kOther, std::move(snapshot.error()));
  if (kept && *snapshot && connector->keep_snapshot_open) {
    // Nothing kept is no failure: the probe below reports a file it cannot open.
    auto held = runtime::run_blocking("Connection", [connector, copy = wire::clone_connection_input(input)] {
      return connector->keep_snapshot_open(copy);
    });
    if (held) *kept = std::move(*held);
  }
  if (connector->probe) return connector->probe(input);
  return probe_through_dispatcher(input, *connector, seam);
}

Result<void> probe_keeping_sentence(const ConnectionRegistry& registry, wire::ConnectionInput& input,
                                    std::shared_ptr<const void>* kept) {
  auto probed = probe_keeping(registry, input, kept);
  if (!probed) return fail(std::move(probed.error().sentence));
  return {};
}

}  // namespace

sources::ConnectOutcome probe_connection(const ConnectionRegistry& registry, wire::ConnectionInput& input) {
  return probe_keeping(registry, input, nullptr);
}

Result<void> connect_and_probe(const ConnectionRegistry& registry, wire::ConnectionInput& input) {
  return probe_keeping_sentence(registry, input, nullptr);
}

// ---- Open, reconnect, test ------------------------------------------------------------------------

Result<ConnectionSummary> open_live_connection(ConnectionRegistry& registry,
                                               wire::ConnectionInput input) {
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  std::shared_ptr<const void> kept_open;
  if (auto probed = probe_keeping_sentence(registry, input, &kept_open); !probed) return fail(probed.error());

  ConnectionSummary summary;
  summary.id = new_connection_id();
  if (sources::connector_for(input.source)->file_snapshots) {
    if (auto store = registry.workspace_store()) {
      auto metadata = runtime::run_blocking(kWorkspaceArea, [store = *store, path = input.database]() {
        return workspace::load_file_snapshot_metadata(*store, path);
      });
      if (!metadata) return fail(metadata.error());
      summary.file_import = std::move(*metadata);
    }
  }
  summary.source = input.source;
  summary.database = input.database;
  summary.user = input.user;
  summary.tls = input.tls;
  summary.read_only = input.read_only;
  summary.managed_profile = input.managed_profile;

  auto live = std::make_shared<const LiveConnection>(LiveConnection{std::move(input), std::move(kept_open)});
  if (auto inserted = registry.insert_live_connection_within_limit(summary.id, std::move(live));
      !inserted) {
    return fail(inserted.error());
  }
  return summary;
}

Result<ConnectionSummary> reconnect_saved_connection(ConnectionRegistry& registry,
                                                     std::string_view saved_id) {
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto input = runtime::run_blocking(kWorkspaceArea, [store = *store, id = std::string(saved_id)]() {
    return saved_connections::load_saved_connection_input(*store, id);
  });
  if (!input) return fail(input.error());
  auto summary = open_live_connection(registry, std::move(*input));
  if (!summary) return summary;
  if (auto linked = registry.set_connection_policy(summary->id, std::string(saved_id)); !linked) {
    // A live connection without its policy would escape later settings changes of its saved
    // connection; it is taken out again rather than left behind.
    (void)registry.erase_live_connection(summary->id);
    return fail(linked.error());
  }
  return summary;
}

Result<void> test_connection_input(ConnectionRegistry& registry, const wire::ConnectionInput& input,
                                   const std::optional<std::string>& saved_id) {
  wire::ConnectionInput tested = wire::clone_connection_input(input);
  if (saved_id) {
    auto store = registry.workspace_store();
    if (!store) return fail(store.error());
    auto resolved = runtime::run_blocking(
        kWorkspaceArea, [store = *store, id = *saved_id, typed = wire::clone_connection_input(input)]() {
          return saved_connections::resolve_test_connection_input(*store, id, typed);
        });
    if (!resolved) return fail(resolved.error());
    tested = std::move(*resolved);
  }
  return connect_and_probe(registry, tested);
}

void set_probe_override_for_test(wire::Source source, std::optional<ProbeOverride> override_) {
  std::lock_guard lock(overrides_mutex());
  if (override_) overrides()[source] = std::move(*override_);
  else overrides().erase(source);
}

}  // namespace tessary::connections
