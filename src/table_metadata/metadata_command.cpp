// The table_metadata command: validation, the 15-second race, and the dispatcher around the
// engine readers with its captured-schema and identity checks.
#include <chrono>
#include <mutex>

#include "connections/schema_discovery.hpp"
#include "connections/settings_changes.hpp"
#include "connections/table_metadata_support.hpp"
#include "runtime/race.hpp"
#include "sources/capabilities/metadata_reader.hpp"
#include "sources/connector.hpp"
#include "table_metadata/table_metadata.hpp"
#include "wire/names.hpp"
#include "wire/writer.hpp"

namespace tessary::table_metadata {

namespace {

// Guards g_after_reader, because a std::function may not be copied in one thread while another
// assigns it.
std::mutex g_hook_mu;
std::function<void()> g_after_reader;

void after_reader() {
  // The hook is copied under the lock and called after the lock is released. A hook that calls
  // set_after_reader itself would otherwise deadlock on the non-recursive mutex.
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_after_reader;
  }
  if (hook) hook();
}

}  // namespace

namespace test_hooks {
void set_after_reader(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_after_reader = std::move(hook);
}
}  // namespace test_hooks

Result<void> validate_table_metadata_request(const wire::TableMetadataRequest& r) {
  // Lengths are in bytes: 128 passes and 129 fails. The checks run in a fixed order, so a request
  // with several faults reports the first one.
  if (r.connection_id.empty() || r.connection_id.size() > 128) return fail("Invalid connection ID.");
  if (r.query_id.empty() || r.query_id.size() > 128) return fail("Invalid metadata query ID.");
  if (auto s = wire::validate_identifier(r.schema, "schema"); !s) return s;
  return wire::validate_identifier(r.table, "table");
}

Result<wire::TableMetadata> read_table_metadata(connections::ConnectionRegistry& registry,
                                                const wire::TableMetadataRequest& r) {
  // The registration is a local of this function, so it lasts for the whole read below and ends on
  // return, whether the read succeeds or fails.
  auto tracked = registry.begin_tracked_query(r.connection_id, r.query_id);
  if (!tracked) return fail(tracked.error());
  return read_table_metadata_under(registry, r, *tracked);
}

Result<wire::TableMetadata> read_table_metadata_under(connections::ConnectionRegistry& registry,
                                                      const wire::TableMetadataRequest& r,
                                                      const connections::TrackedQuery& query,
                                                      std::shared_ptr<sources::SessionHandoff> handoff) {
  const connections::TrackedQuery* tracked = &query;
  const auto& watcher = tracked->watcher;
  // A query cancelled before the read starts stops here, before the schema lookup and any work by
  // the engine's reader.
  if (connections::ConnectionRegistry::is_cancel_requested(watcher)) {
    return fail(std::string(sources::kMetadataCancelled));
  }
  auto captured = connections::require_captured_table(registry, r.connection_id, r.schema, r.table);
  if (!captured) return fail(captured.error());
  if (!captured->lists_table) return fail(std::string(sources::kMetadataStale));
  // Taken before the reader runs and compared again after it, so the two checks bracket the live
  // read.
  const std::string fingerprint = std::move(captured->fingerprint);

  const wire::Source source = tracked->connection->input.source;
  const sources::ConnectorHandle connector = sources::connector_for(source);
  wire::TableMetadata metadata;
  // Three cases: a connector with a metadata slot reads, one with neither slot nor run is reported
  // as not available yet, and one that runs queries but has no slot gets a record that marks the
  // parts unavailable. That last record still passes through the final checks below.
  if (connector->metadata) {
    auto read = connector->metadata->read(
        sources::MetadataRead{tracked->connection->input, r.schema, r.table, watcher, std::move(handoff)});
    if (!read) return fail(read.error());
    metadata = std::move(*read);
  } else if (!connector->run) {
    return fail(sources::not_available_yet(source).sentence);
  } else {
    metadata = connections::metadata_unavailable_message(source, r.schema, r.table);
  }
  after_reader();
  // Checked again because a cancel may arrive while the reader works. The cancel wins even over a
  // reader that answered successfully.
  if (connections::ConnectionRegistry::is_cancel_requested(watcher)) {
    return fail(std::string(sources::kMetadataCancelled));
  }
  // Passes the connection and the fingerprint from before the read. If either no longer holds, the
  // finished metadata is dropped and the error returned, so a caller never gets a record that
  // belongs to an earlier schema.
  if (auto current = connections::ensure_table_metadata_current(registry, r.connection_id,
                                                             tracked->connection, r.schema,
                                                             r.table, fingerprint);
      !current) {
    return fail(current.error());
  }
  return metadata;
}

namespace {

// Losing the race cancels the tracked query, whose signal stops the engine's work (a client
// interrupted, a job stopped), and the read ends soon after with its registration.
template <class Read>
Result<wire::TableMetadata> race_read(connections::ConnectionRegistry& registry,
                                      const wire::TableMetadataRequest& request, Read read) {
  // Validation comes before the race, so a malformed request is answered without starting a read
  // or cancelling anything.
  if (auto v = validate_table_metadata_request(request); !v) return fail(v.error());
  // Needs a registry owned by a shared_ptr; shared_from_this throws otherwise. Both lambdas hold
  // this copy, since a read that lost the race can still be running after this function has
  // returned.
  auto shared = registry.shared_from_this();
  // The last lambda cancels by query ID rather than through a handle, so it works for a query
  // registered inside the read as well as for one the caller already held. Its result is dropped,
  // because the caller is told of the timeout either way.
  auto out = runtime::race([shared, read = std::move(read)] { return read(*shared); }, nullptr,
                           runtime::deadline_after(std::chrono::seconds(15)),
                           [shared, id = request.query_id] { (void)shared->cancel_tracked_query(id); });
  if (out.end != runtime::RaceEnd::kFinished) return fail("Table metadata query timed out.");
  // Covers an exception or a missing value in the task itself. An ordinary failure of the read is
  // a Result inside the value and goes out unchanged on the next line, keeping its own message.
  if (out.threw || !out.value) return fail("Table metadata task interrupted.");
  return std::move(*out.value);
}

}  // namespace

Result<wire::TableMetadata> race_table_metadata(connections::ConnectionRegistry& registry,
                                                const wire::TableMetadataRequest& request) {
  // The request is captured by copy, because the caller's reference may be gone while a timed-out
  // read is still winding down.
  return race_read(registry, request, [request](connections::ConnectionRegistry& r) {
    return read_table_metadata(r, request);
  });
}

Result<wire::TableMetadata> race_table_metadata_under(
    connections::ConnectionRegistry& registry, const wire::TableMetadataRequest& request,
    std::shared_ptr<const connections::TrackedQuery> query,
    std::shared_ptr<sources::SessionHandoff> handoff) {
  // The captured shared_ptr keeps the tracked query alive until the read ends, even if the caller
  // lets go of it after a timeout. The query must not be null, as it is dereferenced without a
  // test.
  return race_read(registry, request, [request, query, handoff](connections::ConnectionRegistry& r) {
    return read_table_metadata_under(r, request, *query, handoff);
  });
}

Result<std::string> table_metadata_json(const wire::TableMetadata& metadata) {
  std::string out;
  wire::Writer w(out);
  wire::write_table_metadata_json(w, metadata);
  return out;
}

}  // namespace tessary::table_metadata
