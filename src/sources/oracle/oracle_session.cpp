// The Oracle session engine: a session keeps one Oracle connection (opened by connect_oracle,
// with the session formats) in a slot; each statement and transaction step runs as a job on the
// blocking pool, raced against the cancellation and the budget. Outside a transaction a write is
// committed and anything else rolled back. Any failure ends the native session: the slot is
// emptied and a running call is broken. On a read-only connection every transaction the session
// starts is read-only.
#include "sources/oracle/oracle_session.hpp"

#include "query_analysis/query_analysis.hpp"
#include "runtime/race.hpp"
#include "sources/oracle/oracle_worker.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::oracle {

using namespace tessary::sources;

namespace {

// Asks for writes to be verified because the interruption can fall on either side of the commit
// that follows a write outside a transaction.
constexpr std::string_view kCancelled = "Query cancelled; Oracle session discarded. Verify writes before retrying.";
constexpr std::string_view kTimedOut = "Query timed out; Oracle session discarded. Verify writes before retrying.";
constexpr std::string_view kDiscarded = "Oracle session was discarded.";
constexpr std::string_view kUnavailable = "Oracle session unavailable.";
constexpr std::string_view kCommitUnknown = "Oracle commit outcome is unknown; verify writes before retrying.";
constexpr std::string_view kBinaryRefused = "Binary bind parameters are not supported in Oracle Query sessions yet.";

Result<void> rollback(OracleConnection& c) {
  if (auto r = c.rollback(); !r) return fail(oracle_error_message(r.error()));
  return {};
}

// The statement job: run, then settle the transaction when the session holds none.
Result<wire::QueryResult> run_oracle_session_statement(OracleConnection& c, const PreparedSessionStatement& statement,
                                                       uint64_t row_limit, bool in_transaction, bool read_only,
                                                       const std::atomic<bool>& cancelled) {
  // Converted before anything is sent, so a refused value leaves no transaction open on the
  // server.
  auto binds = oracle_session_parameters(statement.values);
  if (!binds) return std::unexpected(std::move(binds.error()));
  // Inside a transaction this is skipped: the begin step has already set the access mode, and
  // Oracle takes it only at the start.
  if (!in_transaction && read_only) {
    if (auto r = execute_oracle_statement(c, "SET TRANSACTION READ ONLY"); !r) return std::unexpected(std::move(r.error()));
  }
  auto rows = oracle_query_rows(c, statement.text, *binds, row_limit, kSessionResultBytes, cancelled);
  // The open transaction belongs to the caller, so neither a result nor an error settles it here.
  if (in_transaction) return rows;
  // Whatever the read check does not accept counts as a write. An UPDATE that ran is committed, a
  // SELECT is rolled back, and a failed statement has no rows and is rolled back as well.
  const bool write = rows && !query_analysis::check_read_query(statement.text, wire::Source::kOracle);
  if (write) {
    // The last point at which a cancellation can still keep the write from being committed.
    if (cancelled.load()) return fail(std::string(kCancelledBeforeCommit));
    // A failed commit call does not show whether the server had already committed, so the fixed
    // sentence replaces the driver's error.
    if (!c.commit()) return fail(std::string(kCommitUnknown));
    return rows;
  }
  // Ends the transaction, so the next statement does not inherit it. If the rollback fails, its
  // error takes the place of the statement's own result or error.
  if (auto r = rollback(c); !r) return std::unexpected(std::move(r.error()));
  return rows;
}

class OracleNativeSession final : public NativeSession {
 public:
  // A slot broken while the connection goes in answers every step with its sentence.
  explicit OracleNativeSession(OracleConnectionHandle connection) : slot_(std::make_shared<OracleSlot>()) {
    (void)slot_->put(std::move(connection));
  }

  // Converts the values and drops the result. A caller can thus refuse an unsupported value up
  // front, without going through run_statement, where the same failure would cost the session.
  Result<void> check_values(const PreparedSessionStatement& statement, std::string_view) const override {
    if (auto b = oracle_session_parameters(statement.values); !b) return std::unexpected(std::move(b.error()));
    return {};
  }

  // Takes the connection from the session's slot, also places it in a guard that can break it, and
  // races the job against the watcher and the budget. Success leaves the connection in the
  // session's slot; every failure from the guard onwards empties it.
  SessionStatementOutcome run_statement(const SessionStatementCall& call) override {
    auto connection = handle();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto guard = std::make_shared<OracleCancelGuard>();
    auto state = guard->state();
    // The guard needs its own hold on the connection to break a running call. If it cannot get
    // one, the statement is not started, since nothing could stop it.
    if (!state->slot.put(*connection)) {
      discard();
      return std::unexpected(session_error(std::string(kCancelStateUnavailable), SessionErrorKind::kLost));
    }
    const bool read_only = call.input.read_only;
    // The job captures handles and copies, not `call` or `this`, so it can finish on its own after
    // the race was lost. A call that is not idle means a transaction is open.
    auto out = runtime::race(
        [connection = *connection, state, statement = call.statement, rows = call.row_limit, in_transaction = !call.idle,
         read_only] {
          return run_oracle_session_statement(*connection, statement, rows, in_transaction, read_only,
                                              state->cancelled);
        },
        &call.watcher, runtime::steady_now() + call.budget, [guard] { guard->fire(); });
    // The slot is emptied before the break, so a later statement finds no connection instead of
    // one that was just interrupted.
    auto failed = [&](std::string sentence, SessionErrorKind kind) -> SessionStatementOutcome {
      discard();
      guard->fire();
      return std::unexpected(session_error(std::move(sentence), kind));
    };
    switch (out.end) {
      case runtime::RaceEnd::kCancelled: return failed(std::string(kCancelled), SessionErrorKind::kCancelled);
      case runtime::RaceEnd::kTimedOut: return failed(std::string(kTimedOut), SessionErrorKind::kTimeout);
      case runtime::RaceEnd::kFinished: break;
    }
    // These are two layers: an exception or no value means the worker itself failed, while an
    // error inside the value is the statement's own and keeps its sentence.
    if (out.threw || !out.value) return failed(std::string(kWorkerInterrupted), SessionErrorKind::kLost);
    if (!*out.value) return failed(std::move(out.value->error()), SessionErrorKind::kLost);
    // Reached on success alone. The connection stays in use for the next statement, so this guard
    // must no longer be able to break it.
    guard->disarm();
    SessionStatementSuccess success;
    success.result = std::move(**out.value);
    return success;
  }

  // Runs begin, commit or rollback under a guard, as run_statement does, but with a deadline and
  // no cancellation watcher.
  SessionStepOutcome transaction_step(SessionTransactionAction action, bool read_only,
                                      runtime::SteadyTime deadline) override {
    auto connection = handle();
    if (!connection) return std::unexpected(SessionStepFailure{false, std::move(connection.error())});
    auto guard = std::make_shared<OracleCancelGuard>();
    auto state = guard->state();
    if (!state->slot.put(*connection)) {
      discard();
      return std::unexpected(SessionStepFailure{false, session_error(std::string(kCancelStateUnavailable), SessionErrorKind::kLost)});
    }
    auto out = runtime::race(
        [connection = *connection, state, action, read_only]() -> Result<void> {
          // The job may start after the deadline has fired the guard; it then sends nothing, so a
          // commit already given up is not carried out late.
          if (state->cancelled.load()) return fail(std::string(kCancelledBeforeCommit));
          OracleResult<void> r;
          switch (action) {
            case SessionTransactionAction::kBegin:
              // Oracle has no separate begin statement; SET TRANSACTION opens the transaction and
              // fixes its access mode. `r` stays a success unless this call fails.
              if (auto b = connection->execute(read_only ? "SET TRANSACTION READ ONLY" : "SET TRANSACTION READ WRITE", {});
                  !b) {
                r = std::unexpected(std::move(b.error()));
              }
              break;
            case SessionTransactionAction::kCommit: r = connection->commit(); break;
            case SessionTransactionAction::kRollback: r = connection->rollback(); break;
          }
          if (!r) return fail(oracle_error_message(r.error()));
          return {};
        },
        nullptr, deadline, [guard] { guard->fire(); });
    // All four conditions are needed: the race finished, nothing was thrown, a value came back,
    // and that value is a success.
    if (out.end == runtime::RaceEnd::kFinished && !out.threw && out.value && *out.value) {
      guard->disarm();
      return {};
    }
    discard();
    guard->fire();
    if (out.end != runtime::RaceEnd::kFinished) {
      // The first field is true in this branch alone, marking a step that ran out of time; its
      // sentence is left empty.
      return std::unexpected(SessionStepFailure{true, session_error("", SessionErrorKind::kLost)});
    }
    if (out.threw || !out.value) {
      return std::unexpected(SessionStepFailure{false, session_error("Oracle transaction worker interrupted.", SessionErrorKind::kLost)});
    }
    // After a failed commit the changes may or may not be stored, so it gets a kind of its own. A
    // failed begin or rollback means just a lost session.
    const SessionErrorKind kind =
        action == SessionTransactionAction::kCommit ? SessionErrorKind::kCommitUncertain : SessionErrorKind::kLost;
    return std::unexpected(SessionStepFailure{false, session_error(std::move(out.value->error()), kind)});
  }

  // Empties the slot (nothing to do when its lock is broken); the connection closes when its
  // last holder lets go.
  void discard() override { (void)slot_->take(); }

  Result<std::string> read_setting_for_test(std::string_view name) override {
    auto connection = handle();
    if (!connection) return fail(std::move(connection.error().message));
    // Never set, so this read cannot be cancelled.
    std::atomic<bool> no{false};
    auto r = oracle_query_rows(**connection, "SELECT value FROM nls_session_parameters WHERE parameter = :1",
                               {std::string(name)}, 1, kSessionResultBytes, no);
    if (!r) return fail(r.error());
    if (r->rows.empty() || !r->rows[0][0]) return fail("no value");
    return *r->rows[0][0];
  }

 private:
  // A shared handle to the session's connection, or the session's failure.
  std::expected<OracleConnectionHandle, wire::SessionStatementError> handle() {
    // There are two levels to tell apart: an error means the slot itself cannot be used, while an
    // empty handle means the session was discarded earlier.
    auto held = slot_->get();
    if (!held) return std::unexpected(session_error(std::string(kUnavailable), SessionErrorKind::kLost));
    if (!*held) return std::unexpected(session_error(std::string(kDiscarded), SessionErrorKind::kLost));
    return std::move(*held);
  }
  // Holds the connection between steps. Jobs take their own handle from it, so emptying it does
  // not pull the connection away from a running call.
  std::shared_ptr<OracleSlot> slot_;
};

class OracleSessionEngine final : public SessionEngine {
 public:
  Result<std::unique_ptr<NativeSession>> open(const wire::ConnectionInput& input) const override {
    // With no watcher and the latest possible deadline, the race ends when connect_oracle does,
    // which is why `out.end` is not examined.
    auto out = runtime::race([input = wire::clone_connection_input(input)] { return connect_oracle(input); }, nullptr,
                             runtime::SteadyTime::max());
    if (out.threw || !out.value) return fail("Oracle connection worker interrupted.");
    if (!*out.value) return fail(out.value->error());
    return std::unique_ptr<NativeSession>(std::make_unique<OracleNativeSession>(std::move(**out.value)));
  }
};

}  // namespace

// Produces one bind per value in the given order, so positions match the statement's placeholders.
// Null becomes an empty bind, true becomes "1" and false "0". A single binary value refuses the
// whole list.
Result<OracleBinds> oracle_session_parameters(const std::vector<BoundValue>& values) {
  OracleBinds out;
  out.reserve(values.size());
  for (const auto& v : values) {
    switch (v.kind) {
      case BoundValue::Kind::kNull: out.emplace_back(); break;
      case BoundValue::Kind::kBool: out.emplace_back(v.boolean ? "1" : "0"); break;
      case BoundValue::Kind::kBytes: return fail(std::string(kBinaryRefused));
      default: out.emplace_back(v.text);
    }
  }
  return out;
}

std::shared_ptr<const SessionEngine> session_engine() {
  // Built on first use and then shared by all callers; C++ makes this initialisation thread-safe,
  // and the engine has no fields that callers could disturb.
  static const auto engine = std::make_shared<const OracleSessionEngine>();
  return engine;
}

}  // namespace tessary::engines::oracle
