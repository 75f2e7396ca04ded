// ConnectionRegistry: the one shared state through which every service reaches a database.
//
// Owns: the live connections (at most 8; each only the validated ConnectionInput it was opened
// with, immutable, replaced whole on a change), the link from a live connection to its saved
// connection, the running tracked queries (at most 4 in all) with their cancellation signals,
// the connection-settings gate, the query-session registry, the workspace store handle, the
// results kept for evidence (24) and the schema and relationships captured per connection.
// Locks: every map has its own PoisonableMutex, held for one map operation only; a settings
// permit is taken before any mutex; mutexes nest only under the live-connection mutex. A member
// whose holder failed stays unusable and answers its "… state unavailable." sentence.
// Never: waits for the settings gate; holds a client, tunnel or socket for a live connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/result.hpp"
#include "runtime/settings_gate.hpp"
#include "wire/connection.hpp"
#include "connections/frozen_result.hpp"
#include "wire/query_result.hpp"

namespace tessary::workspace {
class WorkspaceStore;
}

namespace tessary::connections {

inline constexpr size_t kMaxLiveConnections = 8;
inline constexpr size_t kMaxRunningQueries = 4;
inline constexpr size_t kMaxRetainedResults = 24;

// A live connection: the validated input it was opened with. Never changed in place.
struct LiveConnection {
  wire::ConnectionInput input;
  // What the connector keeps open while the connection lives (an imported snapshot's file), so
  // that its operations do not each open the file anew; let go with the last holder.
  std::shared_ptr<const void> kept_open = nullptr;
};
using LiveConnectionHandle = std::shared_ptr<const LiveConnection>;

// The connection a retained result came from, as evidence records it.
struct RetainedConnection {
  wire::Source source{};
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::string user;
  bool tls = false;
  bool custom_ca = false;
  std::optional<wire::FileImportMetadata> file_snapshot;  // imported file snapshots only
};

// What a successful tracked read leaves so that it can be saved as evidence.
struct RetainedQueryResult {
  std::string query_id;
  std::string connection_id;
  std::string connection_label;
  std::string sql;
  wire::QueryResult result;
  int64_t executed_at = 0;
  RetainedConnection connection;
  std::optional<std::string> schema_fingerprint;
  bool schema_partial = false;
  std::optional<int64_t> schema_observed_at;
  std::string knowledge_json = "[]";  // the knowledge references of the run, as JSON
  std::optional<std::string> knowledge_mode;
  std::optional<std::string> parent_run_id;
};

struct CapturedSchema {
  std::string fingerprint;
  int64_t observed_at_ms = 0;
  bool partial = false;
  wire::QueryResult result;
};

// What a read records of the captured schema, without its rows.
struct CapturedSchemaSummary {
  std::string fingerprint;
  int64_t observed_at_ms = 0;
  bool partial = false;
};

// What a table's read checks against the captured schema: its fingerprint, and whether one of its
// rows names the schema and table (its first two cells).
struct CapturedTableCheck {
  std::string fingerprint;
  bool lists_table = false;
};

struct SchemaRelationship {
  std::string source_schema, source_table, source_column;
  std::string target_schema, target_table, target_column;
  friend bool operator==(const SchemaRelationship&, const SchemaRelationship&) = default;
};

inline constexpr std::string_view kSessionTransactionsOpen =
    "Finish or roll back this connection's Query transactions before changing Read-only. No "
    "transaction was interrupted.";

// The sessions that keep native connections open live in their own registry; the connection
// registry only asks it to close a connection's sessions, or whether any of them is inside a
// transaction (kSessionTransactionsOpen, or its own state sentence).
class QuerySessionRegistry {
 public:
  virtual ~QuerySessionRegistry() = default;
  virtual Result<void> close_connection_sessions(std::string_view connection_id) = 0;
  virtual Result<void> ensure_connection_sessions_idle(const std::vector<std::string>& ids) = 0;
};

class ConnectionRegistry;

// The registration of one running tracked query. Destroying it unregisters the query (its
// trigger is dropped, which closes the signal) and then returns the settings permit.
class TrackedQueryGuard {
 public:
  TrackedQueryGuard() = default;
  TrackedQueryGuard(TrackedQueryGuard&& o) noexcept;
  TrackedQueryGuard& operator=(TrackedQueryGuard&& o) noexcept;
  TrackedQueryGuard(const TrackedQueryGuard&) = delete;
  TrackedQueryGuard& operator=(const TrackedQueryGuard&) = delete;
  ~TrackedQueryGuard() { release(); }
  void release();
  const std::string& query_id() const { return query_id_; }

 private:
  friend class ConnectionRegistry;
  std::string query_id_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::optional<runtime::SettingsGate::Permit> permit_;
};

struct TrackedQuery {
  TrackedQueryGuard guard;
  LiveConnectionHandle connection;
  runtime::CancelWatcher watcher;
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // new_connection_registry: empty maps and a free settings gate.
  static std::shared_ptr<ConnectionRegistry> create(
      std::shared_ptr<workspace::WorkspaceStore> store);

  // "Workspace storage is not initialized." when built without a store.
  Result<std::shared_ptr<workspace::WorkspaceStore>> workspace_store() const;

  // A shared settings permit, never waited for.
  Result<runtime::SettingsGate::Permit> try_read_connection_settings();
  // The exclusive permit of a settings change, never waited for; nullopt while work runs.
  std::optional<runtime::SettingsGate::Permit> try_change_connection_settings();

  Result<LiveConnectionHandle> get_live_connection(std::string_view connection_id) const;
  Result<TrackedQuery> begin_tracked_query(std::string_view connection_id,
                                           std::string_view query_id);
  // True when the query runs (its signal is now set). An id that is not registered is
  // remembered for a few seconds: when it registers within them, it starts cancelled.
  Result<bool> cancel_tracked_query(std::string_view query_id);
  static bool is_cancel_requested(const runtime::CancelWatcher& watcher) {
    return watcher.is_cancelled();
  }
  Result<void> remove_live_connection(std::string_view connection_id);

  // Registration of an opened connection (the open step enforces the limit of 8).
  Result<size_t> live_connection_count() const;
  Result<void> insert_live_connection(const std::string& connection_id, LiveConnectionHandle c);
  // Count and insert under one lock: "Disconnect a session before adding another (limit: 8)."
  // when kMaxLiveConnections are open already; an entry under an equal id is replaced.
  Result<void> insert_live_connection_within_limit(const std::string& connection_id,
                                                   LiveConnectionHandle c);
  // Takes one live connection out of the map alone (no permit, no other member); whether it was
  // there. Undoes a registration whose follow-up step failed.
  Result<bool> erase_live_connection(std::string_view connection_id);
  // Replaces the handle of an open connection (a Read-only change); false when not open.
  Result<bool> replace_live_connection(const std::string& connection_id, LiveConnectionHandle c);
  // Live connection ids whose policy points at `saved_id` (exact text), in no fixed order.
  Result<std::vector<std::string>> live_ids_for_saved_connection(std::string_view saved_id) const;
  // A Read-only change reaching the open connections: each listed, open connection whose flag
  // differs gets a copy of its input with the flag (true stays true for the kinds that are only
  // ever read) under the live-connection lock; its query sessions are closed after that lock.
  Result<void> apply_read_only_to_live_connections(const std::vector<std::string>& ids,
                                                   bool read_only);
  // Success when no query session of these connections holds a transaction.
  Result<void> ensure_connection_sessions_idle(const std::vector<std::string>& ids) const;
  // Runs `fn` over the open connections under the live-connection lock.
  Result<void> with_live_connections(
      const std::function<void(const std::map<std::string, LiveConnectionHandle, std::less<>>&)>&
          fn) const;
  // A copy of the whole policy map (live id -> saved id).
  Result<std::map<std::string, std::string, std::less<>>> connection_policies() const;
  Result<void> set_connection_policy(const std::string& connection_id, const std::string& saved_id);
  Result<std::optional<std::string>> connection_policy(std::string_view connection_id) const;

  // Retained results (evidence): replaced by query id; the oldest stamp goes first at 24.
  Result<void> retain_result(RetainedQueryResult r);
  Result<std::optional<RetainedQueryResult>> retained_result(std::string_view query_id) const;
  // Retains the result of a finished read only while its connection is still open (false when
  // it is not), holding the live-connection lock around the retained-results lock.
  Result<bool> retain_result_if_open(RetainedQueryResult r);
  // The same with the result given apart (r.result is ignored): it is kept in a compact form
  // made straight from `result`, with no full copy on the way.
  Result<bool> retain_result_if_open(RetainedQueryResult r, const wire::QueryResult& result);

  Result<void> set_captured_schema(const std::string& connection_id, CapturedSchema schema);
  Result<std::optional<CapturedSchema>> captured_schema(std::string_view connection_id) const;
  Result<std::optional<CapturedSchemaSummary>> captured_schema_summary(
      std::string_view connection_id) const;
  // Read in place under the schema lock: no row is copied and no fingerprint computed.
  Result<std::optional<CapturedTableCheck>> check_captured_table(std::string_view connection_id,
                                                                 std::string_view schema,
                                                                 std::string_view table) const;
  Result<void> set_captured_relationships(const std::string& connection_id,
                                          std::vector<SchemaRelationship> rels);
  Result<std::optional<std::vector<SchemaRelationship>>> captured_relationships(
      std::string_view connection_id) const;

  // Stores a discovery under the live-connection lock: when `connection_id` is still open, its
  // CapturedSchema and relationship list are replaced (false when it is no longer open and
  // nothing was stored). The schema entry stays when the relationship store then fails.
  Result<bool> store_discovered_schema(const std::string& connection_id, CapturedSchema schema,
                                       std::vector<SchemaRelationship> relationships);

  void set_query_sessions(std::shared_ptr<QuerySessionRegistry> sessions);

  // The final exit: sets the signal of every running tracked query and closes the query
  // sessions of every open connection. Members that are unusable are skipped.
  void stop_all_work();

  // Test hooks: make a member unusable as if a holder had failed inside it.
  void poison_live_connections_for_test();
  void poison_running_queries_for_test();
  void poison_retained_results_for_test();
  void poison_connection_policies_for_test();

 private:
  friend class TrackedQueryGuard;
  struct RunningQuery {
    std::string connection_id;
    runtime::CancelTrigger trigger;
  };
  void release_tracked_query(const std::string& query_id);
  void remember_early_cancel(std::string_view query_id);
  bool take_early_cancel(std::string_view query_id);

  // Cancels of ids that were not registered, kept for a short while: a cancel sent right behind
  // its read (in order on the bridge) can arrive before the read has registered its id.
  struct EarlyCancel {
    std::string query_id;
    runtime::SteadyTime at;
  };
  static constexpr auto kEarlyCancelWindow = std::chrono::seconds(10);
  static constexpr size_t kEarlyCancelLimit = 64;
  std::mutex early_mu_;
  std::deque<EarlyCancel> early_cancels_;

  std::shared_ptr<workspace::WorkspaceStore> store_;
  runtime::SettingsGate gate_;
  mutable runtime::PoisonableMutex<std::map<std::string, LiveConnectionHandle, std::less<>>> live_;
  mutable runtime::PoisonableMutex<std::map<std::string, std::string, std::less<>>> policies_;
  mutable runtime::PoisonableMutex<std::map<std::string, RunningQuery, std::less<>>> running_;
  // Retained results hold their rows frozen (the record's own `result` stays empty) so that 24
  // of them cost little more than their cell text.
  struct StoredResult {
    RetainedQueryResult record;
    FrozenQueryResult rows;
  };
  Result<void> store_result(RetainedQueryResult r, FrozenQueryResult rows);
  mutable runtime::PoisonableMutex<std::map<std::string, StoredResult, std::less<>>> retained_;
  mutable runtime::PoisonableMutex<std::map<std::string, CapturedSchema, std::less<>>> schemas_;
  mutable runtime::PoisonableMutex<std::map<std::string, std::vector<SchemaRelationship>, std::less<>>>
      relationships_;
  mutable runtime::PoisonableMutex<std::shared_ptr<QuerySessionRegistry>> sessions_;
};

}  // namespace tessary::connections
