/*
 * Keeps the shared state of open connections: live handles, their saved-connection ids, running
 * queries, retained results, captured schemas and relationships, and the query-session registry.
 * Each table has its own lock, and a method that cannot take one mostly answers with a fixed
 * "unavailable" text. A tracked query enters through begin_tracked_query, which hands out a guard,
 * a connection handle and a cancel watcher; releasing the guard removes the table entry and then
 * returns the settings permit. Where locks nest, the live table comes before the running or
 * retained table, and the early-cancel lock comes last. Removing a connection drops its live entry
 * before it clears results and cancels queries, so nothing new can attach to it meanwhile.
 */
#include "connections/registry.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "connections/table_metadata_support.hpp"
#include "runtime/uuid.hpp"

namespace tessary::connections {

namespace {
constexpr std::string_view kSettingsChanging =
    "Connection settings are changing. Wait, then retry the operation.";
// One text per kind of state whose lock cannot be taken; captured schemas and captured
// relationships share the schema text.
constexpr std::string_view kConnectionState = "Connection state unavailable.";
constexpr std::string_view kPolicyState = "Connection policy state unavailable.";
constexpr std::string_view kQueryState = "Query state unavailable.";
constexpr std::string_view kEvidenceState = "Evidence state unavailable.";
constexpr std::string_view kSchemaState = "Schema state unavailable.";
constexpr std::string_view kSessionState = "Query session state unavailable.";
}  // namespace

// Moving the shared pointer leaves the source's registry_ null, so a later release() of the source
// does not remove the query that now belongs to this guard.
TrackedQueryGuard::TrackedQueryGuard(TrackedQueryGuard&& o) noexcept
    : query_id_(std::move(o.query_id_)),
      registry_(std::move(o.registry_)),
      permit_(std::move(o.permit_)) {
  // Emptied explicitly, so that the source holds no permit after the move, whatever the move
  // itself leaves behind.
  o.permit_.reset();
}

// Ends the query this guard already tracks before it takes over the other one; otherwise the old
// entry would stay in the running table and use up a slot. The self-check matters because
// release() would end the very query being assigned.
TrackedQueryGuard& TrackedQueryGuard::operator=(TrackedQueryGuard&& o) noexcept {
  if (this != &o) {
    release();
    query_id_ = std::move(o.query_id_);
    registry_ = std::move(o.registry_);
    permit_ = std::move(o.permit_);
    o.permit_.reset();
  }
  return *this;
}

// Can be called repeatedly: registry_ is null after the first call, so the table is not touched
// again. The guard's shared pointer keeps the registry alive until the entry is gone.
void TrackedQueryGuard::release() {
  if (registry_) {
    registry_->release_tracked_query(query_id_);
    registry_.reset();
  }
  // The permit goes back only after the query left the table.
  permit_.reset();
}

// The registry must be owned by a shared_ptr, because begin_tracked_query calls shared_from_this()
// to give each guard its own share.
std::shared_ptr<ConnectionRegistry> ConnectionRegistry::create(
    std::shared_ptr<workspace::WorkspaceStore> store) {
  auto r = std::shared_ptr<ConnectionRegistry>(new ConnectionRegistry());
  r->store_ = std::move(store);
  return r;
}

Result<std::shared_ptr<workspace::WorkspaceStore>> ConnectionRegistry::workspace_store() const {
  if (!store_) return fail("Workspace storage is not initialized.");
  return store_;
}

// Does not wait: while a settings change holds the gate exclusively, the caller gets the retry
// text at once. The caller keeps the returned permit for as long as its work relies on the
// settings.
Result<runtime::SettingsGate::Permit> ConnectionRegistry::try_read_connection_settings() {
  auto p = gate_.try_shared();
  if (!p) return fail(std::string(kSettingsChanging));
  return std::move(*p);
}

// An empty optional means that the exclusive permit was not available now; unlike the shared
// variant, it leaves the wording of the refusal to the caller.
std::optional<runtime::SettingsGate::Permit> ConnectionRegistry::try_change_connection_settings() {
  return gate_.try_exclusive();
}

Result<LiveConnectionHandle> ConnectionRegistry::get_live_connection(
    std::string_view connection_id) const {
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  auto it = (*live)->find(connection_id);
  if (it == (*live)->end()) return fail("Connect a database before saving it.");
  return it->second;
}

// Checks in a fixed order: settings gate, id format, connection, then concurrency and duplicates.
// The live lock is held until return, so a removal that runs alongside either finds this query in
// the running table and cancels it, or has already dropped the connection and the query is
// refused.
Result<TrackedQuery> ConnectionRegistry::begin_tracked_query(std::string_view connection_id,
                                                             std::string_view query_id) {
  auto permit = gate_.try_shared();
  if (!permit) return fail(std::string(kSettingsChanging));
  if (!runtime::is_uuid_text(query_id)) return fail("Invalid query ID.");
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  auto it = (*live)->find(connection_id);
  if (it == (*live)->end()) return fail("Connect a database first.");
  // A copy of the shared handle: the run keeps this connection object even when the table entry is
  // replaced or erased while it works.
  LiveConnectionHandle connection = it->second;
  auto signal = runtime::make_cancel_signal();
  {
    auto running = running_.lock();
    if (!running) return fail(std::string(kQueryState));
    // With a limit of four, a fifth query is refused even under a new id; below the limit, an id
    // that is still running is refused, because its entry is what cancel and release look up.
    if ((*running)->size() >= kMaxRunningQueries || (*running)->contains(query_id)) {
      return fail("Query concurrency limit reached or duplicate query ID.");
    }
    auto [entry, inserted] = (*running)->emplace(
        std::string(query_id), RunningQuery{std::string(connection_id), std::move(signal.trigger)});
    // Its cancel may have been handled already: the command that started it was still on its
    // way to this registration when the cancel, sent after it, arrived.
    if (take_early_cancel(query_id)) entry->second.trigger.fire();
  }
  TrackedQuery out;
  // The guard is filled only after the entry exists, so the refusals above leave nothing to
  // release. The permit moves in here and stays held for the whole run.
  out.guard.query_id_ = std::string(query_id);
  out.guard.registry_ = shared_from_this();
  out.guard.permit_ = std::move(*permit);
  out.connection = std::move(connection);
  out.watcher = std::move(signal.watcher);
  return out;
}

// Does nothing for an id that is not in the table. The trigger is moved out first, so erasing the
// entry does not close the signal under the lock.
void ConnectionRegistry::release_tracked_query(const std::string& query_id) {
  runtime::CancelTrigger dropped;
  {
    auto running = running_.lock();
    if (!running) return;  // an unusable table keeps the entry
    auto it = (*running)->find(query_id);
    if (it == (*running)->end()) return;
    dropped = std::move(it->second.trigger);
    (*running)->erase(it);
  }
  // Dropping the trigger closes the signal, outside the table's lock.
}

// True means that a running query was signalled, not that it has stopped; its entry stays until
// its guard is released. False means that the id is not registered, in which case the cancel is
// remembered for a registration that may still arrive.
Result<bool> ConnectionRegistry::cancel_tracked_query(std::string_view query_id) {
  auto running = running_.lock();
  if (!running) return fail(std::string(kQueryState));
  auto it = (*running)->find(query_id);
  if (it == (*running)->end()) {
    remember_early_cancel(query_id);
    return false;
  }
  // Fired under the table's lock, so release_tracked_query cannot move the trigger away at the
  // same moment.
  it->second.trigger.fire();
  return true;
}

// Callers hold the running-query lock, so a cancel and a registration of one id never pass
// each other.
void ConnectionRegistry::remember_early_cancel(std::string_view query_id) {
  std::lock_guard lock(early_mu_);
  const auto now = runtime::steady_now();
  // Drops expired entries and an earlier entry of the same id, so an id is held at most once. With
  // a and b stored, a second cancel of a leaves b, a, with a's time renewed.
  std::erase_if(early_cancels_, [&](const EarlyCancel& e) {
    return now - e.at > kEarlyCancelWindow || e.query_id == query_id;
  });
  // Entries are appended in time order, so the front is the oldest. A full list loses that one and
  // its size stays at the limit.
  if (early_cancels_.size() >= kEarlyCancelLimit) early_cancels_.pop_front();
  early_cancels_.push_back(EarlyCancel{std::string(query_id), now});
}

// Uses up the remembered cancel: the entry is erased whether or not it is still fresh, so one
// early cancel stops at most one registration. An expired entry answers false, and the query
// starts normally. Stopping at the first match suffices because an id is stored once.
bool ConnectionRegistry::take_early_cancel(std::string_view query_id) {
  std::lock_guard lock(early_mu_);
  const auto now = runtime::steady_now();
  for (auto it = early_cancels_.begin(); it != early_cancels_.end(); ++it) {
    if (it->query_id != query_id) continue;
    const bool fresh = now - it->at <= kEarlyCancelWindow;
    early_cancels_.erase(it);
    return fresh;
  }
  return false;
}

// Clears the tables one after another, each under its own lock. An id missing from a table is no
// error. When a lock fails, the method returns at once: earlier steps stay done and later ones do
// not run. The shared permit keeps a settings change out for the whole removal.
Result<void> ConnectionRegistry::remove_live_connection(std::string_view connection_id) {
  auto permit = gate_.try_shared();
  if (!permit) return fail(std::string(kSettingsChanging));
  {
    auto policies = policies_.lock();
    if (!policies) return fail(std::string(kPolicyState));
    if (auto it = (*policies)->find(connection_id); it != (*policies)->end()) (*policies)->erase(it);
  }
  LiveConnectionHandle removed;  // released after the lock
  {
    auto live = live_.lock();
    if (!live) return fail(std::string(kConnectionState));
    if (auto it = (*live)->find(connection_id); it != (*live)->end()) {
      removed = std::move(it->second);
      (*live)->erase(it);
    }
  }
  {
    auto retained = retained_.lock();
    if (!retained) return fail(std::string(kEvidenceState));
    // Must follow the erase from the live table. retain_result_if_open stores while it holds the
    // live lock, so a result is either stored already and removed here, or its connection is found
    // closed and it is not stored.
    std::erase_if(**retained, [&](const auto& kv) { return kv.second.record.connection_id == connection_id; });
  }
  {
    auto schemas = schemas_.lock();
    if (!schemas) return fail(std::string(kSchemaState));
    if (auto it = (*schemas)->find(connection_id); it != (*schemas)->end()) (*schemas)->erase(it);
  }
  {
    auto rels = relationships_.lock();
    if (!rels) return fail(std::string(kSchemaState));
    if (auto it = (*rels)->find(connection_id); it != (*rels)->end()) (*rels)->erase(it);
  }
  {
    auto running = running_.lock();
    if (!running) return fail(std::string(kQueryState));
    // Only signals the queries; the entries stay until their guards are released, and count
    // towards the concurrency limit until then.
    for (auto& [id, q] : **running) {
      if (q.connection_id == connection_id) q.trigger.fire();
    }
  }
  // The pointer is copied out so that the sessions are closed without sessions_ being locked. A
  // failure to close them is returned although the connection has already left the other tables.
  std::shared_ptr<QuerySessionRegistry> sessions;
  {
    auto s = sessions_.lock();
    if (!s) return fail(std::string(kSessionState));
    sessions = **s;
  }
  if (sessions) {
    if (auto closed = sessions->close_connection_sessions(connection_id); !closed) return closed;
  }
  return {};
}

Result<size_t> ConnectionRegistry::live_connection_count() const {
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  return (*live)->size();
}

// Adds or overwrites without looking at the connection limit; insert_live_connection_within_limit
// is the variant that enforces it.
Result<void> ConnectionRegistry::insert_live_connection(const std::string& connection_id,
                                                        LiveConnectionHandle c) {
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  (**live)[connection_id] = std::move(c);
  return {};
}

Result<void> ConnectionRegistry::insert_live_connection_within_limit(
    const std::string& connection_id, LiveConnectionHandle c) {
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  // Size check and insert share one lock, so two callers cannot both take the last slot. The check
  // does not look at the id: a full table refuses an id it already holds too.
  if ((*live)->size() >= kMaxLiveConnections) {
    return fail(fmt::format("Disconnect a session before adding another (limit: {}).",
                            kMaxLiveConnections));
  }
  (**live)[connection_id] = std::move(c);
  return {};
}

// False means that the id was not live. Only the live table changes here; policies, results,
// schemas and sessions are left to remove_live_connection.
Result<bool> ConnectionRegistry::erase_live_connection(std::string_view connection_id) {
  LiveConnectionHandle removed;  // released after the lock
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  auto it = (*live)->find(connection_id);
  if (it == (*live)->end()) return false;
  removed = std::move(it->second);
  (*live)->erase(it);
  return true;
}

Result<bool> ConnectionRegistry::replace_live_connection(const std::string& connection_id,
                                                         LiveConnectionHandle c) {
  // Declared before the lock, so it is destroyed after it: if this was the last handle, the old
  // connection is torn down without blocking the table.
  LiveConnectionHandle old;
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  auto it = (*live)->find(connection_id);
  if (it == (*live)->end()) return false;
  old = std::exchange(it->second, std::move(c));
  return true;
}

// One saved connection can be open several times, so the whole policy table, which maps live id to
// saved id, is scanned. No match gives an empty list, not a failure.
Result<std::vector<std::string>> ConnectionRegistry::live_ids_for_saved_connection(
    std::string_view saved_id) const {
  auto policies = policies_.lock();
  if (!policies) return fail(std::string(kPolicyState));
  std::vector<std::string> out;
  for (const auto& [live_id, saved] : **policies) {
    if (saved == saved_id) out.push_back(live_id);
  }
  return out;
}

Result<void> ConnectionRegistry::apply_read_only_to_live_connections(
    const std::vector<std::string>& ids, bool read_only) {
  std::vector<LiveConnectionHandle> replaced;  // old handles die after the lock
  std::vector<std::string> changed;
  {
    auto live = live_.lock();
    if (!live) return fail(std::string(kConnectionState));
    for (const auto& id : ids) {
      auto it = (*live)->find(id);
      // Ids no longer live are skipped, and so are connections that already have the wanted flag,
      // whose sessions therefore stay open.
      if (it == (*live)->end() || it->second->input.read_only == read_only) continue;
      // A live connection is replaced by a changed copy, not edited: a running query may hold the
      // old handle and goes on seeing the settings it started with.
      auto copy = std::make_shared<LiveConnection>();
      copy->input = wire::clone_connection_input(it->second->input);
      // A source that is always read-only stays so: asked for false, it gets false || true, which
      // is true.
      copy->input.read_only = read_only || wire::is_always_read_only(copy->input.source);
      replaced.push_back(std::exchange(it->second, std::move(copy)));
      changed.push_back(id);
    }
  }
  // After the live-connection lock: the session registry's lock is always taken before it.
  std::shared_ptr<QuerySessionRegistry> sessions;
  if (auto s = sessions_.lock()) sessions = **s;
  // The sessions reopen under the new flag; a failure to close them does not undo the change.
  if (sessions) {
    for (const auto& id : changed) (void)sessions->close_connection_sessions(id);
  }
  return {};
}

// Without a session registry, or with no ids, there is nothing that could be busy, so this
// succeeds without asking further.
Result<void> ConnectionRegistry::ensure_connection_sessions_idle(
    const std::vector<std::string>& ids) const {
  std::shared_ptr<QuerySessionRegistry> sessions;
  {
    auto s = sessions_.lock();
    if (!s) return fail(std::string(kSessionState));
    sessions = **s;
  }
  if (!sessions || ids.empty()) return {};
  return sessions->ensure_connection_sessions_idle(ids);
}

// fn runs while the live table is locked, so it should be short, and the map reference must not
// outlive the call; handles needed later have to be copied.
Result<void> ConnectionRegistry::with_live_connections(
    const std::function<void(const std::map<std::string, LiveConnectionHandle, std::less<>>&)>&
        fn) const {
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  fn(**live);
  return {};
}

Result<std::map<std::string, std::string, std::less<>>> ConnectionRegistry::connection_policies()
    const {
  auto policies = policies_.lock();
  if (!policies) return fail(std::string(kPolicyState));
  return **policies;
}

Result<void> ConnectionRegistry::set_connection_policy(const std::string& connection_id,
                                                       const std::string& saved_id) {
  auto policies = policies_.lock();
  if (!policies) return fail(std::string(kPolicyState));
  (**policies)[connection_id] = saved_id;
  return {};
}

// Keeps two cases apart: a failed result means that the table is unusable, a successful empty
// optional that the connection has no saved id.
Result<std::optional<std::string>> ConnectionRegistry::connection_policy(
    std::string_view connection_id) const {
  auto policies = policies_.lock();
  if (!policies) return fail(std::string(kPolicyState));
  auto it = (*policies)->find(connection_id);
  if (it == (*policies)->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

// Rows are kept only in frozen form: they are frozen first, then cleared from the record, so the
// table does not hold them twice. This one does not check that the connection is open.
Result<void> ConnectionRegistry::retain_result(RetainedQueryResult r) {
  FrozenQueryResult rows(r.result);
  r.result = {};
  return store_result(std::move(r), std::move(rows));
}

Result<void> ConnectionRegistry::store_result(RetainedQueryResult r, FrozenQueryResult rows) {
  auto retained = retained_.lock();
  if (!retained) return fail(std::string(kEvidenceState));
  auto& map = **retained;
  // A result with a known query id replaces the old one in place, so nothing is evicted even when
  // the table is full.
  if (auto it = map.find(r.query_id); it != map.end()) {
    it->second = StoredResult{std::move(r), std::move(rows)};
    return {};
  }
  if (map.size() >= kMaxRetainedResults) {
    // Evicts by execution time, not by insertion. In a full table with times 5, 7 and 9, the entry
    // with 5 goes, even if the new result is older still, since the new one is not compared.
    auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
      return a.second.record.executed_at < b.second.record.executed_at;
    });
    map.erase(oldest);
  }
  // Copied before the record is moved, because both are arguments of the same emplace call.
  std::string key = r.query_id;
  map.emplace(std::move(key), StoredResult{std::move(r), std::move(rows)});
  return {};
}

// Holds the live lock across the check and the store, so that the connection cannot be removed in
// between and leave a result behind. False means that it was already closed and nothing was kept.
Result<bool> ConnectionRegistry::retain_result_if_open(RetainedQueryResult r) {
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  if (!(*live)->contains(r.connection_id)) return false;
  if (auto kept = retain_result(std::move(r)); !kept) return fail(kept.error());
  return true;
}

// Freezes straight from the caller's result, which stays usable; any rows inside the record itself
// are discarded.
Result<bool> ConnectionRegistry::retain_result_if_open(RetainedQueryResult r,
                                                       const wire::QueryResult& result) {
  auto live = live_.lock();
  if (!live) return fail(std::string(kConnectionState));
  if (!(*live)->contains(r.connection_id)) return false;
  r.result = {};
  if (auto kept = store_result(std::move(r), FrozenQueryResult(result)); !kept) {
    return fail(kept.error());
  }
  return true;
}

Result<std::optional<RetainedQueryResult>> ConnectionRegistry::retained_result(
    std::string_view query_id) const {
  auto retained = retained_.lock();
  if (!retained) return fail(std::string(kEvidenceState));
  auto it = (*retained)->find(query_id);
  if (it == (*retained)->end()) return std::optional<RetainedQueryResult>();
  // The stored record carries no rows, so they are thawed from the frozen form into this copy. The
  // caller's copy is independent of a later eviction.
  std::optional<RetainedQueryResult> out(it->second.record);
  out->result = it->second.rows.thaw();
  return out;
}

Result<void> ConnectionRegistry::set_captured_schema(const std::string& connection_id,
                                                     CapturedSchema schema) {
  auto schemas = schemas_.lock();
  if (!schemas) return fail(std::string(kSchemaState));
  (**schemas)[connection_id] = std::move(schema);
  return {};
}

Result<std::optional<CapturedSchema>> ConnectionRegistry::captured_schema(
    std::string_view connection_id) const {
  auto schemas = schemas_.lock();
  if (!schemas) return fail(std::string(kSchemaState));
  auto it = (*schemas)->find(connection_id);
  if (it == (*schemas)->end()) return std::optional<CapturedSchema>();
  return std::optional<CapturedSchema>(it->second);
}

// Copies three small fields under the lock instead of the whole captured schema, for callers that
// only need to know which capture is current.
Result<std::optional<CapturedSchemaSummary>> ConnectionRegistry::captured_schema_summary(
    std::string_view connection_id) const {
  auto schemas = schemas_.lock();
  if (!schemas) return fail(std::string(kSchemaState));
  auto it = (*schemas)->find(connection_id);
  if (it == (*schemas)->end()) return std::optional<CapturedSchemaSummary>();
  const CapturedSchema& c = it->second;
  return std::optional<CapturedSchemaSummary>({c.fingerprint, c.observed_at_ms, c.partial});
}

Result<std::optional<CapturedTableCheck>> ConnectionRegistry::check_captured_table(
    std::string_view connection_id, std::string_view schema, std::string_view table) const {
  auto schemas = schemas_.lock();
  if (!schemas) return fail(std::string(kSchemaState));
  auto it = (*schemas)->find(connection_id);
  if (it == (*schemas)->end()) return std::optional<CapturedTableCheck>();
  const CapturedSchema& c = it->second;
  // Fingerprint and answer come from the same capture, because both are read under one lock. An
  // empty optional above means that no schema was captured, which differs from a captured schema
  // without the pair.
  return std::optional<CapturedTableCheck>({c.fingerprint, contains_column_pair(c.result, schema, table)});
}

Result<void> ConnectionRegistry::set_captured_relationships(const std::string& connection_id,
                                                            std::vector<SchemaRelationship> rels) {
  auto r = relationships_.lock();
  if (!r) return fail(std::string(kSchemaState));
  (**r)[connection_id] = std::move(rels);
  return {};
}

Result<std::optional<std::vector<SchemaRelationship>>> ConnectionRegistry::captured_relationships(
    std::string_view connection_id) const {
  auto r = relationships_.lock();
  if (!r) return fail(std::string(kSchemaState));
  auto it = (*r)->find(connection_id);
  if (it == (*r)->end()) return std::optional<std::vector<SchemaRelationship>>();
  return std::optional<std::vector<SchemaRelationship>>(it->second);
}

// With an unusable lock the former session registry stays in place, and the caller is not told.
void ConnectionRegistry::set_query_sessions(std::shared_ptr<QuerySessionRegistry> sessions) {
  if (auto s = sessions_.lock()) **s = std::move(sessions);
}

// Best effort: a table that cannot be locked is skipped, and failures to close sessions are
// ignored. Queries are signalled before their sessions are closed, and the ids are copied so that
// no table is locked during the closing. Connections stay in the live table.
void ConnectionRegistry::stop_all_work() {
  if (auto running = running_.lock()) {
    for (auto& [id, q] : **running) q.trigger.fire();
  }
  std::vector<std::string> ids;
  if (auto live = live_.lock()) {
    for (const auto& [id, c] : **live) ids.push_back(id);
  }
  std::shared_ptr<QuerySessionRegistry> sessions;
  if (auto s = sessions_.lock()) sessions = **s;
  if (!sessions) return;
  for (const auto& id : ids) (void)sessions->close_connection_sessions(id);
}

// These make a table's lock unusable, so that tests can reach the branches that answer with the
// "unavailable" texts.
void ConnectionRegistry::poison_live_connections_for_test() { live_.poison(); }
void ConnectionRegistry::poison_running_queries_for_test() { running_.poison(); }
void ConnectionRegistry::poison_retained_results_for_test() { retained_.poison(); }
void ConnectionRegistry::poison_connection_policies_for_test() { policies_.poison(); }

}  // namespace tessary::connections
