// The MySQL and MariaDB session engine: the session's connection sits in a slot behind a lock;
// each statement runs on the blocking pool, raced against the cancellation and the budget. A
// statement that loses the race is killed on the server from a side connection and the
// connection is dropped; a refusal by the server keeps the connection, and every other failure
// (a lost or killed connection among them) drops it.
#include "sources/mysql/mysql_session_engine.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "query_analysis/query_analysis.hpp"
#include "runtime/race.hpp"
#include "runtime/thread_pool.hpp"
#include "sources/mysql/mysql_rollback.hpp"
#include "sources/session_support.hpp"

namespace tessary::engines::mysql {

using namespace tessary::sources;
using namespace tessary::mysql;

namespace {

using StatementOutcome = SessionStatementOutcome;
using StatementSuccess = SessionStatementSuccess;
using StatementCall = SessionStatementCall;
using TransactionAction = SessionTransactionAction;
using TransactionStepFailure = SessionStepFailure;
using TransactionStepOutcome = SessionStepOutcome;

constexpr std::string_view kDiscarded = "MySQL/MariaDB session was discarded.";
// This sentence and the next ask for a check of writes because a kill stops the connection but
// does not tell whether the server had already carried out the statement.
constexpr std::string_view kMysqlCancelled =
    "Query cancelled; the session was discarded. Verify any write before retrying.";
constexpr std::string_view kMysqlTimedOut =
    "Query timed out; the session was discarded. Verify any write before retrying.";
constexpr std::string_view kInterrupted = "MySQL/MariaDB session task interrupted.";
constexpr std::string_view kServerName = "MySQL/MariaDB";

using Slot = SessionSlot<MysqlSession>;

// One session whose connection lives in a shared slot. Statements and transaction steps run as
// jobs that hold the slot's lock for their whole duration. Kills go by connection id over a
// separate side session, so they need neither the lock nor the connection itself.
class MysqlNativeSession final : public NativeSession {
 public:
  MysqlNativeSession(MysqlSession session, wire::ConnectionInput input)
      : slot_(std::make_shared<Slot>()), input_(std::move(input)) {
    // The id is read before the session is moved into the slot. From then on the connection may be
    // reached only under the slot's lock, while a kill has to start even when a running statement
    // holds that lock.
    connection_id_ = session.connection_id();
    slot_->connection.emplace(std::move(session));
  }

  // Converts the parameters, races the statement against the watcher and the deadline, then sorts
  // the outcome. A success or a server refusal keeps the connection; a cancel, a timeout, a thrown
  // job or a broken connection goes through lose().
  StatementOutcome run_statement(const StatementCall& call) override {
    std::vector<MysqlValue> values;
    values.reserve(call.statement.values.size());
    for (const auto& v : call.statement.values) {
      auto converted = mysql_session_parameter(v);
      // A parameter that cannot be converted fails before the guard exists and before anything is
      // sent, so the session stays usable.
      if (!converted) return std::unexpected(session_error(converted.error()));
      values.push_back(std::move(*converted));
    }
    // Armed before the job starts, so any exit that does not disarm it kills the server
    // connection. Each path that leaves the connection in order must therefore call disarm()
    // itself.
    MysqlCancelGuard guard(input_, connection_id_);
    // Fixed before the job is handed over, so time spent waiting for the slot's lock counts
    // against the budget too.
    const auto deadline = runtime::steady_now() + call.budget;
    struct JobResult {
      bool discarded = false;
      std::expected<wire::QueryResult, MysqlFailure> rows;
    };
    // The job captures its own share of the slot and copies of the text and values, never this
    // object, because it may still be running after a lost race has returned to the caller.
    auto slot = slot_;
    auto out = runtime::race(
        [slot, text = call.statement.text, values = std::move(values),
         rows = call.row_limit]() -> JobResult {
          std::lock_guard lock(slot->mu);
          MysqlSession* connection = slot->usable();
          // The empty failure is only a filler: the discarded flag is tested before the rows are
          // looked at.
          if (!connection) return {true, std::unexpected(MysqlFailure{})};
          return {false, collect_mysql_rows_typed(*connection, text, values, rows, kSessionResultBytes)};
        },
        &call.watcher, deadline);
    switch (out.end) {
      case runtime::RaceEnd::kCancelled:
        return std::unexpected(lose(guard, std::string(kMysqlCancelled), SessionErrorKind::kCancelled));
      case runtime::RaceEnd::kTimedOut:
        return std::unexpected(lose(guard, std::string(kMysqlTimedOut), SessionErrorKind::kTimeout));
      case runtime::RaceEnd::kFinished:
        break;
    }
    if (out.threw || !out.value) {
      return std::unexpected(lose(guard, std::string(kInterrupted), SessionErrorKind::kLost));
    }
    // The slot held no usable connection, so nothing was sent and there is nothing to kill.
    if (out.value->discarded) {
      guard.disarm();
      return std::unexpected(session_error(std::string(kDiscarded), SessionErrorKind::kLost));
    }
    auto& rows = out.value->rows;
    if (!rows) {
      // The server answered with a refusal, for example a syntax error. The connection stays in
      // the slot for the next statement.
      if (rows.error().connection_usable) {
        guard.disarm();
        return std::unexpected(session_error(std::move(rows.error().sentence)));
      }
      std::string sentence = std::move(rows.error().sentence);
      // The sentence changes only for a statement run while call.idle is set that does not pass
      // the read check, since such a statement may have written something before its answer was
      // lost.
      if (call.idle && !query_analysis::check_read_query(call.statement.text, call.input.source)) {
        sentence = lost_outside_transaction(std::move(sentence));
      }
      return std::unexpected(lose(guard, std::move(sentence), SessionErrorKind::kLost));
    }
    guard.disarm();
    StatementSuccess success;
    success.result = std::move(*rows);
    // The count is kept only for a single DML statement; for anything else it is cleared, so that
    // the caller does not show a number of changed rows.
    if (!query_analysis::sql_is_single_dml(call.statement.text, call.input.source)) {
      success.result.affected_rows.reset();
    }
    return success;
  }

  // Runs one fixed statement under the same lock as user statements. Unlike in run_statement, any
  // error the step itself reports costs the connection, even a refusal by the server.
  TransactionStepOutcome transaction_step(TransactionAction action, bool,
                                          runtime::SteadyTime deadline) override {
    std::string_view text = action == TransactionAction::kBegin    ? "START TRANSACTION"
                            : action == TransactionAction::kCommit ? "COMMIT"
                                                                   : "ROLLBACK";
    MysqlCancelGuard guard(input_, connection_id_);
    auto slot = slot_;
    struct JobResult {
      bool discarded = false;
      // Whether a rollback left a change the server could not roll back.
      std::expected<bool, MysqlError> done;
    };
    const bool rollback = action == TransactionAction::kRollback;
    // No watcher is passed, so a user's cancel does not end a step; the deadline does. The race
    // receives remote_fire() rather than the guard because that callable stays valid after the
    // guard is gone.
    auto out = runtime::race(
        [slot, text, rollback]() -> JobResult {
          std::lock_guard lock(slot->mu);
          MysqlSession* connection = slot->usable();
          if (!connection) return {true, false};
          // A rollback has its own call because the server can answer it with success and still
          // warn that some changes stayed; that warning arrives here as true.
          if (rollback) return {false, run_mysql_rollback(*connection)};
          auto done = run_mysql_statement_typed(*connection, text);
          if (!done) return {false, std::unexpected(std::move(done.error()))};
          return {false, false};
        },
        nullptr, deadline, guard.remote_fire());
    const bool commit = action == TransactionAction::kCommit;
    // A timeout is reported through the flag with an empty error. The guard is still armed, so
    // leaving this function starts the kill in the background.
    if (out.end == runtime::RaceEnd::kTimedOut) {
      drop_when_free();
      return std::unexpected(TransactionStepFailure{true, {}});
    }
    // The job ended without a result. For a COMMIT this leaves open whether the server applied it,
    // so the error says so instead of reporting a plain loss.
    if (out.end != runtime::RaceEnd::kFinished || out.threw || !out.value) {
      drop_when_free();
      return std::unexpected(TransactionStepFailure{
          false, commit ? commit_outcome_uncertain(kServerName)
                        : session_error(std::string(kInterrupted), SessionErrorKind::kLost)});
    }
    if (out.value->discarded) {
      guard.disarm();
      return std::unexpected(
          TransactionStepFailure{false, session_error(std::string(kDiscarded), SessionErrorKind::kLost)});
    }
    if (!out.value->done) {
      // The guard stays armed: its release kills the server connection, which is dropped here.
      drop_when_free();
      MysqlError& e = out.value->done.error();
      // A commit the server refused keeps the server's own sentence; one whose connection broke
      // got no answer, and may have been committed.
      if (commit && !mysql_error_keeps_connection(e)) {
        return std::unexpected(TransactionStepFailure{false, commit_outcome_uncertain(kServerName)});
      }
      return std::unexpected(TransactionStepFailure{
          false, session_error(mysql_error_message(std::move(e)).sentence,
                               commit ? SessionErrorKind::kCommitUncertain : SessionErrorKind::kLost)});
    }
    // The server has answered, so the connection is kept, even when the rollback below is reported
    // as incomplete.
    guard.disarm();
    if (*out.value->done) {
      // The transaction ended, but a change to a table without transactions stayed: no rollback
      // to report as done.
      return std::unexpected(
          TransactionStepFailure{false, session_error(std::string(kMysqlRollbackKeptChanges))});
    }
    return {};
  }

  // Never waits: the kill runs in the background, and a connection still held by a statement
  // is left to that statement, which the kill ends.
  void discard() override {
    // Started first, because the kill is what makes a blocked statement return and release the
    // slot.
    kill_mysql_in_background(input_, connection_id_);
    drop_when_free();
  }

  Result<std::string> read_setting_for_test(std::string_view name) override {
    // The name is pasted into the SQL text below, so only lower-case letters and underscores get
    // through: sql_mode passes, while SQL_MODE or a name with a space is refused.
    for (char c : name) {
      if (!(c == '_' || (c >= 'a' && c <= 'z'))) return fail("setting name refused");
    }
    // Taken on the calling thread, so this waits for a statement that is still running.
    std::lock_guard lock(slot_->mu);
    MysqlSession* connection = slot_->usable();
    if (!connection) return fail(std::string(kDiscarded));
    auto r = mysql_query_rows(*connection, "SELECT @@" + std::string(name), {}, 1,
                                     4096);
    if (!r) return fail(r.error());
    if (r->rows.empty() || !r->rows[0][0]) return fail("no value");
    return *r->rows[0][0];
  }

 private:
  // A statement that lost its connection's trust: killed on the server (awaited, its own
  // failure ignored), then the connection leaves the slot once the statement lets go of it.
  wire::SessionStatementError lose(MysqlCancelGuard& guard, std::string sentence, SessionErrorKind kind) {
    // Disarmed first, because the next line does the kill itself and waits up to 2 seconds for it;
    // a guard left armed would start a second kill of the same connection on release.
    guard.disarm();
    (void)cancel_mysql_query(input_, connection_id_);
    drop_when_free();
    return session_error(std::move(sentence), kind);
  }

  void drop_when_free() { sources::drop_when_free(slot_); }

  std::shared_ptr<Slot> slot_;
  // Kept for the session's whole life because each kill opens its own side session with it.
  wire::ConnectionInput input_;
  uint32_t connection_id_ = 0;
};

Result<std::unique_ptr<NativeSession>> open_mysql_native(const wire::ConnectionInput& input) {
  auto session = open_mysql_session(input);
  if (!session) return fail(session.error());
  // Set before the session is handed out, so no user statement can run ahead of it. If it fails,
  // the session is dropped here, which closes the connection.
  if (input.read_only) {
    if (auto ro = run_mysql_statement(*session, "SET SESSION TRANSACTION READ ONLY"); !ro) {
      return fail(ro.error());
    }
  }
  return mysql_native_session(std::move(*session), input);
}

}  // namespace

std::shared_ptr<const SessionEngine> session_engine() {
  // Built on the first call, with thread-safe initialization, and shared by all later callers.
  static const auto engine = session_engine_over(open_mysql_native);
  return engine;
}

Result<MysqlValue> mysql_session_parameter(const BoundValue& value) {
  using K = BoundValue::Kind;
  MysqlValue out;
  switch (value.kind) {
    case K::kNull: return MysqlValue::null();
    case K::kInteger: {
      std::string_view t = value.text;
      const bool negative = t.starts_with('-');
      std::string_view digits = t;
      // from_chars does not accept a leading plus sign, so "+42" is parsed as "42".
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      int64_t s = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s);
      // The whole text must be consumed: "12x" parses 12 but stops before the end, so it is not
      // taken as a number.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
        out.kind = MysqlValue::Kind::kSigned;
        out.i = s;
        return out;
      }
      // Reached when the signed parse failed. "9223372036854775808" is one past the signed maximum
      // and is bound as unsigned; "18446744073709551616" and "-9223372036854775809" fit neither
      // type and fail.
      if (!negative && !digits.empty() && digits.front() != '-') {
        uint64_t u = 0;
        auto [uend, uec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (uec == std::errc() && uend == digits.data() + digits.size()) {
          out.kind = MysqlValue::Kind::kUnsigned;
          out.u = u;
          return out;
        }
      }
      return fail("Integer parameter exceeds MySQL's signed/unsigned 64-bit range; use decimal text.");
    }
    case K::kFloat: {
      const std::string text = value.text;
      char* end = nullptr;
      errno = 0;
      double d = std::strtod(text.c_str(), &end);
      // strtod stops at the first character it cannot use, so "1.5abc" ends early and is refused,
      // as is an empty text.
      if (text.empty() || end != text.c_str() + text.size()) return fail("Invalid float parameter.");
      out.kind = MysqlValue::Kind::kDouble;
      out.d = d;
      return out;
    }
    case K::kBool:
      out.kind = MysqlValue::Kind::kSigned;
      out.i = value.boolean ? 1 : 0;
      return out;
    // Sent as strings for the server to convert to the column's type. A numeric value thus keeps
    // all its digits, which a double could round.
    case K::kText:
    case K::kNumeric:
    case K::kBytes: return MysqlValue::of_text(value.text);
  }
  return MysqlValue::null();
}

// The input must be the one the session was opened with, since later kills use it to reach the
// same server.
std::unique_ptr<NativeSession> mysql_native_session(MysqlSession session,
                                                    wire::ConnectionInput input) {
  return std::make_unique<MysqlNativeSession>(std::move(session), std::move(input));
}

}  // namespace tessary::engines::mysql
