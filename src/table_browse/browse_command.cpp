// The browse_table command: validation, one tracked query (which the metadata read reuses), the
// metadata phase and the engine read under 15 seconds each, and the identity and fingerprint
// checks before and after the read that keep rows of a moved connection or schema from the user.
#include <chrono>
#include <mutex>

#include "connections/registry.hpp"
#include "connections/schema_discovery.hpp"
#include "connections/settings_changes.hpp"
#include "runtime/race.hpp"
#include "sources/connector.hpp"
#include "table_browse/table_browse.hpp"
#include "table_metadata/table_metadata.hpp"

namespace tessary::table_browse {

namespace {

std::mutex g_hook_mu;
std::function<void()> g_after_read;

void after_read() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = g_after_read;
  }
  if (hook) hook();
}

constexpr auto kPhaseLimit = std::chrono::seconds(15);


struct Moved {
  std::string_view connection;
  std::string_view schema;
  std::string_view either;
};
constexpr Moved kBeforeRead{
    "The connection changed while preparing the browse. Refresh and retry.",
    "The schema changed while preparing the browse. Refresh and retry.",
    "The connection or schema changed while preparing the browse. Refresh and retry.",
};
constexpr Moved kAfterRead{
    "The connection changed while loading browse rows. Refresh and retry.",
    "The schema changed while loading browse rows. Refresh and retry.",
    "The connection or schema changed while loading browse rows. Refresh and retry.",
};

// The captured schema is compared by the fingerprint stored with it: the rows are neither copied
// nor digested again.
Result<void> ensure_unmoved(const connections::ConnectionRegistry& registry,
                            const wire::BrowseRequest& request,
                            const connections::LiveConnectionHandle& handle,
                            std::string_view fingerprint, const Moved& words) {
  auto live = registry.get_live_connection(request.connection_id);
  if (!live) return fail(std::string(words.connection));
  auto now = connections::require_captured_table(registry, request.connection_id, request.schema, request.table);
  if (!now) return fail(std::string(words.schema));
  if (*live != handle || now->fingerprint != fingerprint) return fail(std::string(words.either));
  return {};
}

}  // namespace

namespace test_hooks {
void set_after_read(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_after_read = std::move(hook);
}
}  // namespace test_hooks

Result<std::string> browse_table(connections::ConnectionRegistry& registry,
                                 const wire::BrowseRequest& request) {
  using runtime::RaceEnd;
  if (auto v = validate_browse_request(request); !v) return fail(v.error());

  auto begun = registry.begin_tracked_query(request.connection_id, request.query_id);
  if (!begun) return fail(begun.error());
  // Shared with the metadata read, which runs under this same registration.
  auto tracked = std::make_shared<const connections::TrackedQuery>(std::move(*begun));
  const auto& watcher = tracked->watcher;
  const wire::Source kind = tracked->connection->input.source;
  // Before anything is read, so a kind without a reader of its own sends nothing anywhere.
  if (const sources::ConnectorHandle connector = sources::connector_for(kind); !connector->browse) {
    if (!connector->run) return fail(sources::not_available_yet(kind).sentence);
    return fail("Server-backed browsing is not supported for " +
                std::string(wire::source_display_name(kind)) + "; use the SQL preview instead.");
  }
  auto shared = registry.shared_from_this();
  auto cancel_query = [shared, id = request.query_id] { (void)shared->cancel_tracked_query(id); };

  // Metadata phase. The reader may leave its verified read-only session for the page, which then
  // needs no second session; an unused one closes when the command ends.
  auto handoff = std::make_shared<sources::SessionHandoff>();
  wire::TableMetadataRequest metadata_request{request.connection_id, request.query_id, request.schema,
                                              request.table};
  auto metadata = runtime::race(
      [shared, metadata_request, tracked, handoff] {
        return table_metadata::race_table_metadata_under(*shared, metadata_request, tracked, handoff);
      },
      &watcher, runtime::deadline_after(kPhaseLimit), cancel_query);
  if (metadata.end == RaceEnd::kCancelled) return fail("Browse query cancelled during metadata discovery.");
  if (metadata.end == RaceEnd::kTimedOut) return fail("Browse metadata timed out; refresh the schema before retrying.");
  if (metadata.threw || !metadata.value) return fail("Table metadata task interrupted.");
  if (!*metadata.value) return fail(metadata.value->error());

  auto captured = connections::require_captured_schema_record(registry, request.connection_id);
  if (!captured) return fail(captured.error());
  auto plan = build_browse_plan(request, captured->result, **metadata.value);
  if (!plan) return fail(plan.error());

  if (auto same = ensure_unmoved(registry, request, tracked->connection,
                                 captured->fingerprint, kBeforeRead);
      !same) {
    return fail(same.error());
  }
  if (connections::ConnectionRegistry::is_cancel_requested(watcher)) {
    return fail(std::string(kBrowseCancelled));
  }

  // Engine read. A worker that outlives the command keeps a settings permit of its own, so the
  // connection's settings cannot change under it.
  auto permit = registry.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  auto hold = std::make_shared<const runtime::SettingsGate::Permit>(std::move(*permit));
  const runtime::SteadyTime start = runtime::steady_now();
  auto read = runtime::race(
      [kind, input = tracked->connection->input, plan = *plan, watcher, hold, handoff]() mutable {
        return run_browse(kind, input, plan, watcher, std::move(hold), std::move(handoff));
      },
      &watcher, start + kPhaseLimit, cancel_query);
  if (read.end == RaceEnd::kCancelled) return fail(std::string(kBrowseCancelled));
  if (read.end == RaceEnd::kTimedOut) return fail("Browse query timed out; refresh before retrying.");
  if (read.threw || !read.value) return fail("Browse task interrupted.");
  if (!*read.value) return fail(read.value->error());
  BrowseResponse response = std::move(**read.value);

  after_read();
  if (connections::ConnectionRegistry::is_cancel_requested(watcher)) {
    return fail(std::string(kBrowseCancelled));
  }
  response.result.duration_ms = wire::duration_ms_since(start);
  if (auto same = ensure_unmoved(registry, request, tracked->connection,
                                 captured->fingerprint, kAfterRead);
      !same) {
    return fail(same.error());
  }
  return browse_response_to_json(response);
}

}  // namespace tessary::table_browse
