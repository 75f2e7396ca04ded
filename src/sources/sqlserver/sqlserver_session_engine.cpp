/*
 * Adapts one SQL Server connection to the engine-neutral session interface: statements,
 * transaction steps and discarding. The connection sits in a slot shared with the jobs that use
 * it; each job takes the slot's mutex, asks for a usable client and makes its blocking db-lib
 * call, while runtime::race watches the deadline. When a statement or step fails after reaching
 * the client, the connection is given up, so later calls find the slot without a usable client and
 * report a discarded session. Bound values are converted before any job starts, so a bad parameter
 * leaves the session usable.
 */
#include "sources/sqlserver/sqlserver_session_engine.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "query_analysis/query_analysis.hpp"
#include "runtime/race.hpp"
#include "runtime/thread_pool.hpp"
#include "sources/session_support.hpp"

namespace tessary::engines::sqlserver {

using namespace tessary::sources;
using namespace tessary::sqlserver;

namespace {

constexpr std::string_view kDiscarded = "SQL Server session was discarded.";
constexpr std::string_view kCancelled = "Query cancelled; session discarded. Verify writes before retrying.";
constexpr std::string_view kTimedOut = "Query timed out; session discarded. Verify writes before retrying.";
constexpr std::string_view kInterrupted = "SQL Server session task interrupted.";
constexpr std::string_view kServerName = "SQL Server";
// Starts with a newline so that a trailing line comment in the statement cannot swallow it: after
// "DELETE FROM t -- old" the SELECT still stands on its own line. It must directly follow the
// statement, because @@ROWCOUNT reports only the last one executed.
constexpr std::string_view kAffectedSuffix = "\n; SELECT CAST(@@ROWCOUNT AS bigint) AS __tessary_affected_rows";

using Slot = SessionSlot<SqlserverSession>;

class SqlserverNativeSession final : public NativeSession {
 public:
  // The shutdown function is taken in the initializer list, before the body moves the session into
  // the slot. It can then be called without the slot's mutex, which a blocked statement holds.
  explicit SqlserverNativeSession(SqlserverSession session)
      : slot_(std::make_shared<Slot>()), shutdown_(session.remote_shutdown()) {
    slot_->connection.emplace(std::move(session));
  }

  SessionStatementOutcome run_statement(const SessionStatementCall& call) override {
    std::vector<SqlserverParam> params;
    params.reserve(call.statement.values.size());
    for (const auto& v : call.statement.values) {
      auto converted = sqlserver_session_parameter(v);
      if (!converted) return std::unexpected(session_error(converted.error()));
      params.push_back(std::move(*converted));
    }
    // One flag drives three things that must agree: the appended count query, the marker argument
    // that reads its column as a count, and whether affected_rows is kept at the end.
    const bool counted = query_analysis::sql_is_single_dml(call.statement.text, wire::Source::kSqlserver);
    std::string text = call.statement.text;
    if (counted) text += kAffectedSuffix;
    struct JobResult {
      bool discarded = false;
      Result<wire::QueryResult> rows;
      bool client_failure = false;
    };
    // The job captures its own reference to the slot, not `this`, so the slot outlives this object
    // if the job is still running when the session is destroyed.
    auto slot = slot_;
    auto out = runtime::race(
        [slot, text = std::move(text), params = std::move(params), rows = call.row_limit, counted]() -> JobResult {
          std::lock_guard lock(slot->mu);
          SqlserverSession* client = slot->usable();
          if (!client) return {true, fail(std::string(kDiscarded))};
          JobResult r{false, {}};
          r.rows = sqlserver_query_rows(*client, text, params, rows, kSessionResultBytes, counted, &r.client_failure);
          return r;
        },
        &call.watcher, runtime::steady_now() + call.budget, shutdown_);
    switch (out.end) {
      case runtime::RaceEnd::kCancelled:
        return std::unexpected(lose(std::string(kCancelled), SessionErrorKind::kCancelled));
      case runtime::RaceEnd::kTimedOut:
        return std::unexpected(lose(std::string(kTimedOut), SessionErrorKind::kTimeout));
      case runtime::RaceEnd::kFinished:
        break;
    }
    if (out.threw || !out.value) return std::unexpected(lose(std::string(kInterrupted), SessionErrorKind::kLost));
    // No call to lose here: the job found no usable client, so there is nothing left to shut down
    // or drop.
    if (out.value->discarded) return std::unexpected(session_error(std::string(kDiscarded), SessionErrorKind::kLost));
    if (!out.value->rows) {
      std::string sentence = std::move(out.value->rows.error());
      // The sentence is changed only if all three hold: the call was idle, the failure was the
      // client's own, and the text does not pass as a read query. Such a statement may have taken
      // effect although no answer came back. A server refusal keeps its own sentence.
      if (call.idle && out.value->client_failure &&
          !query_analysis::check_read_query(call.statement.text, wire::Source::kSqlserver)) {
        sentence = lost_outside_transaction(std::move(sentence));
      }
      // Any failed statement ends the session, even one the server merely refused, such as a
      // syntax error.
      return std::unexpected(lose(std::move(sentence), SessionErrorKind::kLost));
    }
    SessionStatementSuccess success;
    success.result = std::move(*out.value->rows);
    if (!counted) success.result.affected_rows.reset();
    return success;
  }

  // No watcher is passed to the race, so a step ends early only through its deadline. The job may
  // hold `text` as a view because it points at string literals.
  SessionStepOutcome transaction_step(SessionTransactionAction action, bool, runtime::SteadyTime deadline) override {
    const std::string_view text = action == SessionTransactionAction::kBegin    ? "BEGIN TRANSACTION"
                                  : action == SessionTransactionAction::kCommit ? "COMMIT TRANSACTION"
                                                                                : "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";
    struct JobResult {
      bool discarded = false;
      std::expected<void, SqlserverError> done;
    };
    auto slot = slot_;
    auto out = runtime::race(
        [slot, text]() -> JobResult {
          std::lock_guard lock(slot->mu);
          SqlserverSession* client = slot->usable();
          if (!client) return {true, {}};
          return {false, sqlserver_batch(*client, text)};
        },
        nullptr, deadline, shutdown_);
    if (out.end == runtime::RaceEnd::kTimedOut) {
      drop_when_free();
      // A timeout is reported through the flag alone, with an empty error beside it.
      return std::unexpected(SessionStepFailure{true, {}});
    }
    const bool commit = action == SessionTransactionAction::kCommit;
    // If the job gave no result, a COMMIT may still have reached the server, so it is reported as
    // uncertain; BEGIN and ROLLBACK are reported as a lost session.
    if (out.end != runtime::RaceEnd::kFinished || out.threw || !out.value) {
      drop_when_free();
      return std::unexpected(SessionStepFailure{
          false, commit ? commit_outcome_uncertain(kServerName)
                        : session_error(std::string(kInterrupted), SessionErrorKind::kLost)});
    }
    if (out.value->discarded) return std::unexpected(SessionStepFailure{false, session_error(std::string(kDiscarded), SessionErrorKind::kLost)});
    if (!out.value->done) {
      drop_when_free();
      const SqlserverError& e = out.value->done.error();
      // A commit the server refused keeps the server's own sentence; one whose connection broke
      // got no answer, and may have been committed.
      if (commit && e.kind != SqlserverError::Kind::kServer) {
        return std::unexpected(SessionStepFailure{false, commit_outcome_uncertain(kServerName)});
      }
      return std::unexpected(SessionStepFailure{
          false, session_error(sqlserver_error_message(e),
                               commit ? SessionErrorKind::kCommitUncertain : SessionErrorKind::kLost)});
    }
    return {};
  }

  // Never waits: a client still held by a statement has its socket shut down and leaves the
  // slot once that statement lets go of it.
  void discard() override {
    if (shutdown_) shutdown_();
    drop_when_free();
  }

  // Locks the slot on the calling thread, so it waits for a running statement. A freshly opened
  // session yields "2000", the value its prologue set.
  Result<std::string> read_setting_for_test(std::string_view name) override {
    if (name != "lock_timeout") return fail("setting name refused");
    std::lock_guard lock(slot_->mu);
    SqlserverSession* client = slot_->usable();
    if (!client) return fail(std::string(kDiscarded));
    auto r = sqlserver_query(*client, "SELECT @@LOCK_TIMEOUT", {}, 1, 4096);
    if (!r) return fail(r.error());
    if (r->rows.empty() || !r->rows[0][0]) return fail("no value");
    return *r->rows[0][0];
  }

 private:
  // Shutting the socket down comes first: it makes a blocked call return and release the slot,
  // which lets the connection be dropped.
  wire::SessionStatementError lose(std::string sentence, SessionErrorKind kind) {
    if (shutdown_) shutdown_();
    drop_when_free();
    return session_error(std::move(sentence), kind);
  }
  void drop_when_free() { sources::drop_when_free(slot_); }
  std::shared_ptr<Slot> slot_;
  std::function<void()> shutdown_;  // the client's socket, for a race that gives up on it
};

Result<std::unique_ptr<NativeSession>> open_sqlserver_native(const wire::ConnectionInput& input) {
  auto session = open_sqlserver_session(input);
  if (!session) return fail(session.error());
  return std::unique_ptr<NativeSession>(std::make_unique<SqlserverNativeSession>(std::move(*session)));
}

}  // namespace

std::shared_ptr<const SessionEngine> session_engine() {
  // Built once on first use, with thread-safe initialization, and shared by every caller.
  static const auto engine = session_engine_over(open_sqlserver_native);
  return engine;
}

Result<SqlserverParam> sqlserver_session_parameter(const BoundValue& value) {
  using K = BoundValue::Kind;
  SqlserverParam out;
  switch (value.kind) {
    case K::kNull:
      return out;
    case K::kInteger: {
      std::string_view digits = value.text;
      // std::from_chars accepts a minus sign but no plus, so "+5" is parsed as "5".
      if (digits.starts_with('+')) digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Checking `end` refuses trailing characters, as in "12a"; `ec` refuses overflow, as in
      // "9223372036854775808", one above the BIGINT maximum.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return fail("Integer parameters must fit signed BIGINT; use decimal for larger values.");
      }
      out.kind = SqlserverParam::Kind::kBigint;
      out.integer = n;
      return out;
    }
    case K::kFloat: {
      const std::string& t = value.text;
      char* end = nullptr;
      const double d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
      // Empty text needs its own test, since strtod is skipped and `end` stays null. Comparing
      // with the full size refuses "1.5x" and text with an embedded NUL.
      if (t.empty() || end != t.c_str() + t.size()) return fail("Invalid float parameter.");
      out.kind = SqlserverParam::Kind::kFloat;
      out.real = d;
      return out;
    }
    case K::kBool:
      out.kind = SqlserverParam::Kind::kBit;
      out.bit = value.boolean;
      return out;
    case K::kBytes:
      out.kind = SqlserverParam::Kind::kBinary;
      out.text = value.text;
      return out;
    case K::kText:
    // Decimals travel as text, so their digits are not rounded through a double.
    case K::kNumeric:
      return SqlserverParam::of_text(value.text);
  }
  return out;
}

}  // namespace tessary::engines::sqlserver
