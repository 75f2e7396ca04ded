// Query sessions: one dedicated native database session per Query document and connection, kept
// open across commands so that session settings, temporary objects and a transaction begun by
// hand carry over from one script to the next.
//
// Owns: the SessionRegistry (at most 8 sessions, one open session per owner and connection),
// each session's native engine session, its one-permit session lock, its state and its
// running-query slot. A kind's native sessions are the SessionEngine slot of its descriptor
// (sources/capabilities/session_engine.hpp), which also carries actual query analysis where the
// engine offers it; a kind without the slot has no sessions.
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
#include "sources/capabilities/session_engine.hpp"
#include "wire/query_session.hpp"
#include "wire/requests.hpp"

namespace tessary::query_sessions {

using wire::QuerySessionState;
using wire::SessionErrorKind;
using wire::SessionStatementError;

inline constexpr size_t kMaxSessions = 8;
inline constexpr size_t kMaxOwnerIdBytes = 256;

// ---- Statements, limits and parameters -----------------------------------------------------

using sources::kDefaultSessionRows;
inline constexpr uint64_t kDefaultSessionSeconds = 15;
inline constexpr size_t kMaxSessionStatements = 100;
inline constexpr size_t kMaxSessionScriptBytes = 65536;
inline constexpr size_t kMaxSessionParameters = 128;
inline constexpr size_t kMaxParameterBytes = 262144;
using sources::kSessionResultBytes;
// Caps on the results kept across one script.
inline constexpr uint64_t kScriptRowCap = 8000;
inline constexpr uint64_t kScriptByteCap = 8388608;

using sources::BoundValue;
using sources::PreparedSessionStatement;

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
using sources::session_command_tag;

// ---- Native sessions and their engines -------------------------------------------------------

using StatementSuccess = sources::SessionStatementSuccess;
using StatementOutcome = sources::SessionStatementOutcome;
using StatementCall = sources::SessionStatementCall;
using TransactionAction = sources::SessionTransactionAction;
using TransactionStepFailure = sources::SessionStepFailure;
using TransactionStepOutcome = sources::SessionStepOutcome;
using sources::NativeSession;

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
using sources::session_error;

// Why a session was not found for its owner, beside the sentence that says so.
enum class SessionLookupFailure : std::uint8_t { kUnavailable, kClosed, kMismatch };
struct SessionLookupError {
  SessionLookupFailure kind;
  std::string sentence;
};

class SessionRegistry final : public connections::QuerySessionRegistry {
 public:
  std::expected<QuerySessionPtr, SessionLookupError> lookup_owned_session(std::string_view session_id,
                                                                          std::string_view owner_id,
                                                                          std::string_view connection_id);
  // The same with the sentence alone.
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

// ---- Actual query analysis ------------------------------------------------------------------

// The checks of a query to analyse, by the engine that offers actual analysis (a call without a
// connection: the first kind whose session engine has an analyzer).
Result<void> check_analyze_query(std::string_view sql);
bool inspect_analyze_query(std::string_view sql);
// The executed plan of one checked read by the connection's engine, on a fresh connection inside
// a read-only transaction that is always rolled back; 15 seconds in all, cancellable through the
// tracked query.
Result<wire::QueryResult> analyze_query(connections::ConnectionRegistry& connections,
                                        std::string_view connection_id, std::string_view query_id,
                                        std::string_view sql, bool confirmed);

}  // namespace tessary::query_sessions
