// Query sessions: one dedicated native database session per Query document and connection, kept
// open across commands so that session settings, temporary objects and a transaction begun by
// hand carry over from one script to the next.
//
// Owns: the SessionRegistry (at most 8 sessions, one open session per owner and connection),
// each session's native engine session, its one-permit session lock, its state and its
// running-query slot; the table of session engines (one per Source kind that has sessions).
// Locks, in this order: the connection-settings permit (held by every command for its whole
// run, never waited for), the session registry's mutex (briefly; the connection registry's
// locks may be taken under it, never the reverse), the session lock (only ever tried, except by
// cancellation, which waits at most 15 seconds), the state and running-query mutexes (briefly).
// Never: reuses a native session whose state cannot be trusted (a time-out, a cancellation, a
// failed commit or rollback, a lost connection): it becomes lost, is removed and is dropped;
// sends user text to PostgreSQL other than through the extended protocol, one statement a call.
// Blocks: every command body waits for its database work; call them from a worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connections/registry.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/result.hpp"
#include "runtime/semaphore.hpp"
#include "wire/query_session.hpp"
#include "wire/requests.hpp"

namespace tessary::query_sessions {

using wire::QuerySessionState;
using wire::SessionStatementError;

inline constexpr size_t kMaxSessions = 8;
inline constexpr size_t kMaxOwnerIdBytes = 256;

// ---- Statements, limits and parameters -----------------------------------------------------

inline constexpr uint64_t kDefaultSessionRows = 1000;
inline constexpr uint64_t kDefaultSessionSeconds = 15;
inline constexpr size_t kMaxSessionStatements = 100;
inline constexpr size_t kMaxSessionScriptBytes = 65536;
inline constexpr size_t kMaxSessionParameters = 128;
inline constexpr size_t kMaxParameterBytes = 262144;
// Kept cell bytes of one statement's result.
inline constexpr uint64_t kSessionResultBytes = 2097152;
// Caps on the results kept across one script.
inline constexpr uint64_t kScriptRowCap = 8000;
inline constexpr uint64_t kScriptByteCap = 8388608;

// The typed value of one bound parameter. Integer, Numeric and Float keep the decimal text as it
// was sent (validated); Bytes keeps the decoded bytes in `text`.
struct BoundValue {
  enum class Kind : uint8_t { kNull, kText, kInteger, kNumeric, kFloat, kBool, kBytes };
  Kind kind = Kind::kNull;
  std::string text;
  bool boolean = false;
  friend bool operator==(const BoundValue&, const BoundValue&) = default;
};

struct PreparedSessionStatement {
  std::string text;  // normalised
  std::vector<BoundValue> values;
};

struct SessionLimits {
  uint64_t rows = kDefaultSessionRows;
  uint64_t seconds = kDefaultSessionSeconds;
};

// 1 to 5,000 rows and 1 to 300 seconds, else the limits sentence.
Result<SessionLimits> check_session_limits(uint64_t rows, uint64_t seconds);
Result<BoundValue> bind_session_parameter(const wire::SessionParameter& parameter);
// Validates a whole script before anything runs; the first refusal is its sentence.
Result<std::vector<PreparedSessionStatement>> prepare_session_statements(
    const std::vector<wire::QuerySessionStatement>& statements, wire::Source kind,
    bool allow_write, bool read_only);
// The first white-space separated word, semicolons trimmed from its ends, ASCII upper case.
std::optional<std::string> session_command_tag(std::string_view text);
// The kinds that have query sessions at all.
bool source_has_sessions(wire::Source kind);

// ---- Native sessions and their engines -------------------------------------------------------

struct StatementSuccess {
  wire::QueryResult result;
  std::optional<std::string> command_tag;
};
using StatementOutcome = std::expected<StatementSuccess, SessionStatementError>;

// One statement handed to an engine: the budget left of the script, the tracked query's
// cancellation, the per-statement row limit.
struct StatementCall {
  const PreparedSessionStatement& statement;
  const runtime::CancelWatcher& watcher;
  uint64_t row_limit = kDefaultSessionRows;
  std::chrono::nanoseconds budget{0};
  bool idle = true;  // the session holds no transaction
  const wire::ConnectionInput& input;
};

enum class TransactionAction : uint8_t { kBegin, kCommit, kRollback };

struct TransactionStepFailure {
  bool timed_out = false;
  SessionStatementError error;
};
using TransactionStepOutcome = std::expected<void, TransactionStepFailure>;

// An engine's own session. run_statement and transaction_step are called by one command at a
// time (the session lock); discard may be called from any thread at any time, never waits and
// may run more than once.
class NativeSession {
 public:
  virtual ~NativeSession() = default;
  virtual StatementOutcome run_statement(const StatementCall& call) = 0;
  virtual TransactionStepOutcome transaction_step(TransactionAction action, bool read_only,
                                                  runtime::SteadyTime deadline) = 0;
  // Values this engine cannot take as they are, refused before anything of the script runs;
  // `subject_suffix` completes the parameter's name in the sentence (" of statement 2").
  virtual Result<void> check_values(const PreparedSessionStatement&, std::string_view) const {
    return {};
  }
  // Whether COMMIT of a transaction that a failed statement aborted ends it by rolling it back
  // (the server answers the commit so); otherwise such a commit is refused.
  virtual bool commit_of_failed_transaction_rolls_back() const { return false; }
  virtual void discard() = 0;
  // Test hook: the value of a session setting as the server reports it on this very session
  // (PostgreSQL: SHOW of a fixed name; SQLite: PRAGMA of a fixed name).
  virtual Result<std::string> read_setting_for_test(std::string_view name) = 0;
};

// How a kind's native session opens from the live connection's settings.
struct SessionEngine {
  Result<std::unique_ptr<NativeSession>> (*open)(const wire::ConnectionInput& input) = nullptr;
};
// The registration list of the application fills the table once at start-up.
void register_session_engine(wire::Source kind, SessionEngine engine);
const SessionEngine* session_engine(wire::Source kind);

SessionEngine postgres_session_engine();
SessionEngine sqlite_session_engine();
SessionEngine mysql_session_engine();  // mysql and mariadb
SessionEngine duckdb_session_engine();

// ---- The registry ---------------------------------------------------------------------------

struct QuerySession {
  std::string session_id;
  std::string owner_id;
  std::string connection_id;
  wire::Source source{};
  connections::LiveConnectionHandle connection;
  std::unique_ptr<NativeSession> native;
  runtime::Semaphore lock{1};
  runtime::PoisonableMutex<std::optional<std::string>> running_query;
  runtime::PoisonableMutex<QuerySessionState> state{QuerySessionState::kIdle};
  std::atomic<bool> closed{false};
};
using QuerySessionPtr = std::shared_ptr<QuerySession>;

// A poisoned state mutex reads as lost; a write to it is skipped.
QuerySessionState session_state(QuerySession& session);
void set_session_state(QuerySession& session, QuerySessionState state);
wire::QuerySessionInfo session_info(QuerySession& session);
wire::QuerySessionInfo session_info_with_state(const QuerySession& session, QuerySessionState s);
Result<void> check_session_runnable(QuerySession& session);
SessionStatementError session_error(std::string message, std::optional<std::string> kind = {});

class SessionRegistry final : public connections::QuerySessionRegistry {
 public:
  Result<QuerySessionPtr> find_owned_session(std::string_view session_id, std::string_view owner_id,
                                             std::string_view connection_id);
  // Removes the entry under the id only when it is this very session (nullptr: any).
  // "Query session state unavailable." when the registry is poisoned.
  Result<void> remove(std::string_view session_id, const QuerySession* only = nullptr);
  Result<size_t> size();

  // The connection manager's calls: remove a disconnected or replaced connection's sessions
  // (their native sessions are discarded), and refuse a settings change while a session of the
  // listed connections holds a transaction.
  Result<void> close_connection_sessions(std::string_view connection_id) override;
  Result<void> ensure_connection_sessions_idle(const std::vector<std::string>& ids) override;

  void poison_for_test() { sessions_.poison(); }

 private:
  friend Result<wire::QuerySessionInfo> query_session_open(connections::ConnectionRegistry&,
                                                           SessionRegistry&, std::string_view,
                                                           std::string_view);
  runtime::PoisonableMutex<std::unordered_map<std::string, QuerySessionPtr>> sessions_;
};

// ---- Commands -------------------------------------------------------------------------------

Result<wire::QuerySessionInfo> query_session_open(connections::ConnectionRegistry& connections,
                                                  SessionRegistry& sessions,
                                                  std::string_view connection_id,
                                                  std::string_view owner_id);
Result<void> query_session_close(connections::ConnectionRegistry& connections,
                                 SessionRegistry& sessions, std::string_view session_id,
                                 std::string_view owner_id, std::string_view connection_id);
Result<void> query_session_cancel(connections::ConnectionRegistry& connections,
                                  SessionRegistry& sessions, std::string_view session_id,
                                  std::string_view owner_id, std::string_view connection_id,
                                  std::string_view query_id);

struct ExecuteArgs {
  std::string session_id;
  std::string owner_id;
  std::string connection_id;
  std::string query_id;
  bool allow_write = false;
  std::vector<wire::QuerySessionStatement> statements;
  std::optional<wire::QuerySessionLimits> limits;
};
Result<wire::QuerySessionExecution> query_session_execute(connections::ConnectionRegistry& connections,
                                                          SessionRegistry& sessions,
                                                          const ExecuteArgs& args);

Result<wire::QuerySessionInfo> query_session_transaction(connections::ConnectionRegistry& connections,
                                                         SessionRegistry& sessions,
                                                         std::string_view session_id,
                                                         std::string_view owner_id,
                                                         std::string_view connection_id,
                                                         std::string_view action);

// ---- Actual query analysis (PostgreSQL) ----------------------------------------------------

// The read-only gate plus the expression checks of an analysed query.
Result<void> check_analyze_query(std::string_view sql);
bool inspect_analyze_query(std::string_view sql);
// EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) on a fresh connection inside a read-only transaction
// that is always rolled back; 15 seconds in all, cancellable through the tracked query.
Result<wire::QueryResult> analyze_query(connections::ConnectionRegistry& connections,
                                        std::string_view connection_id, std::string_view query_id,
                                        std::string_view sql, bool confirmed);

// ---- SQLite connections ---------------------------------------------------------------------

// "SQLite rejected the statement (<code>). Check syntax, permissions or locks." for a failure of
// the engine, else "SQLite could not complete the statement. Check SQL syntax and database
// format.".
std::string sqlite_query_error_message(int code, bool engine_failure);
// "SQLite rejected the edit operation (<code>). Check permissions, constraints or locks." or
// "SQLite could not complete the edit operation.".
std::string sqlite_edit_error_message(int code, bool engine_failure);

}  // namespace tessary::query_sessions
