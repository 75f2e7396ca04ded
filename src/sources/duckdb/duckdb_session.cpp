// The DuckDB session engine: the session keeps one lease of the database file; each statement
// runs as a job on the blocking pool, raced against the cancellation and the budget. Any failure
// ends the native session: the job rolls back and lets go of the lease, and the session becomes
// lost.
#include "sources/duckdb/duckdb_session.hpp"

#include "query_analysis/query_analysis.hpp"
#include "runtime/race.hpp"
#include "sources/duckdb/duckdb_source.hpp"
#include "sources/session_support.hpp"

namespace tessary::engines::duckdb {

using namespace tessary::sources;

// One bound session value as a DuckDB value.
Result<sources::DuckDbValue> duckdb_session_parameter_value(const BoundValue& value) {
  using K = BoundValue::Kind;
  // A fresh value has kind kNull, so the null case returns it untouched. The text, boolean and
  // bytes cases set the kind together with the one field that kind reads, while the numeric kinds
  // go through parsers that can refuse the text.
  sources::DuckDbValue out;
  switch (value.kind) {
    case K::kNull:
      return out;
    case K::kText:
      out.kind = sources::DuckDbValue::Kind::kVarchar;
      out.text = value.text;
      return out;
    case K::kInteger:
      return sources::duckdb_integer_parameter(value.text);
    case K::kNumeric:
      return sources::parse_duckdb_decimal_parameter(value.text);
    case K::kFloat:
      return sources::duckdb_float_parameter(value.text);
    case K::kBool:
      out.kind = sources::DuckDbValue::Kind::kBoolean;
      out.boolean = value.boolean;
      return out;
    case K::kBytes:
      out.kind = sources::DuckDbValue::Kind::kBlob;
      out.text = value.text;
      return out;
  }
  return out;
}

namespace {

// The timeout and cancel sentences ask for a check of writes because the waiting side gives up
// without the job's answer: the statement may already have taken effect.
constexpr std::string_view kCancelledDuckDb =
    "Query cancelled; DuckDB session discarded. Verify writes before retrying.";
constexpr std::string_view kTimedOutDuckDb =
    "Query timed out; DuckDB session discarded. Verify writes before retrying.";

using StatementOutcome = SessionStatementOutcome;
using StatementSuccess = SessionStatementSuccess;
using StatementCall = SessionStatementCall;
using TransactionAction = SessionTransactionAction;
using TransactionStepFailure = SessionStepFailure;
using TransactionStepOutcome = SessionStepOutcome;

// Both kinds of job capture their own shared pointer to the state. A job that was given up on may
// still be running when this object is destroyed, and its copy keeps the lease and the connection
// alive until it returns.
class DuckDbNativeSession final : public NativeSession {
 public:
  explicit DuckDbNativeSession(sources::DuckDbLease lease)
      : state_(std::make_shared<sources::DuckDbSessionState>(std::move(lease))) {}

  StatementOutcome run_statement(const StatementCall& call) override {
    // The flag lives on the heap because the job can outlast this call: after a timeout the race
    // returns while the job still reads it. A local flag would be gone by then.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto state = state_;
    // Taken before the job is handed over, so time spent waiting for a free pool thread counts
    // against the budget too.
    const auto deadline = runtime::steady_now() + call.budget;
    auto out = runtime::race(
        [state, flag, statement = call.statement, in_transaction = !call.idle,
         rows = call.row_limit]() -> Result<wire::QueryResult> {
          std::vector<sources::DuckDbValue> values;
          values.reserve(statement.values.size());
          for (const auto& v : statement.values) {
            auto converted = duckdb_session_parameter_value(v);
            if (!converted) {
              // No SQL has run yet, but the failure is reported as kLost below, so the state has
              // to be dropped as well to agree with it.
              state->discard();
              return fail(converted.error());
            }
            values.push_back(std::move(*converted));
          }
          // The gate's verdict is passed along as a flag and does not refuse the statement here.
          const bool read =
              query_analysis::check_read_query(statement.text, wire::Source::kDuckdb).has_value();
          return state->statement(statement.text, values, read, in_transaction, rows, *flag);
        },
        &call.watcher, deadline,
        [flag, state] {
          // The flag is set before the interrupt, so a job whose statement is broken off finds the
          // flag already set.
          flag->store(true);
          state->interrupt();
        });
    // Common exit of the failing paths: it raises the flag for a job that may still be running,
    // discards the state, then builds the error from the sentence and kind.
    auto failed = [&](std::string_view sentence, SessionErrorKind kind) -> StatementOutcome {
      flag->store(true);
      state_->discard();
      return std::unexpected(session_error(std::string(sentence), kind));
    };
    switch (out.end) {
      case runtime::RaceEnd::kCancelled: return failed(kCancelledDuckDb, SessionErrorKind::kCancelled);
      case runtime::RaceEnd::kTimedOut: return failed(kTimedOutDuckDb, SessionErrorKind::kTimeout);
      case runtime::RaceEnd::kFinished: break;
    }
    // Two layers are tested in turn: first whether the job delivered anything at all, then whether
    // its own answer is a failure. The double dereference further down relies on both tests.
    if (out.threw || !out.value) return failed(sources::kDuckDbWorkerInterrupted, SessionErrorKind::kLost);
    if (!*out.value) return failed(out.value->error(), SessionErrorKind::kLost);
    StatementSuccess success;
    success.result = std::move(**out.value);
    return success;
  }

  // Runs one control statement as a job. There is no watcher, so a user's cancellation does not
  // break a transaction step; the deadline alone can end the wait early.
  TransactionStepOutcome transaction_step(TransactionAction action, bool read_only,
                                          runtime::SteadyTime deadline) override {
    std::string text = action == TransactionAction::kBegin
                           ? (read_only ? "BEGIN TRANSACTION READ ONLY" : "BEGIN TRANSACTION")
                       : action == TransactionAction::kCommit ? "COMMIT"
                                                              : "ROLLBACK";
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto state = state_;
    auto out = runtime::race([state, flag, text] { return state->control(text, *flag); }, nullptr,
                             deadline, [flag, state] {
                               flag->store(true);
                               state->interrupt();
                             });
    if (out.end == runtime::RaceEnd::kFinished && !out.threw && out.value && *out.value) return {};
    flag->store(true);
    state_->discard();
    if (out.end != runtime::RaceEnd::kFinished) {
      // With no watcher this means the deadline passed. The step's first field is true here and
      // false on the other failing paths, and the sentence is left empty.
      return std::unexpected(TransactionStepFailure{true, session_error("", SessionErrorKind::kLost)});
    }
    // Applies to a failure the job itself answered. A refused COMMIT is kept apart from a refused
    // BEGIN or ROLLBACK, because its effect on the data is not known.
    const SessionErrorKind kind = text == "COMMIT" ? SessionErrorKind::kCommitUncertain : SessionErrorKind::kLost;
    if (out.threw || !out.value) {
      return std::unexpected(
          TransactionStepFailure{false, session_error("DuckDB transaction worker interrupted.", SessionErrorKind::kLost)});
    }
    return std::unexpected(TransactionStepFailure{false, session_error(out.value->error(), kind)});
  }

  void discard() override { state_->discard(); }

  // Runs on the calling thread, without race or deadline. The setting's name is bound as $1
  // instead of being spliced into the SQL, and one row is enough for the answer.
  Result<std::string> read_setting_for_test(std::string_view name) override {
    std::atomic<bool> not_cancelled{false};
    auto r = state_->statement("SELECT current_setting($1)", sources::duckdb_text_parameters({std::string(name)}),
                               true, false, 1, not_cancelled);
    if (!r) return fail(r.error());
    if (r->rows.empty() || !r->rows[0][0]) return fail("no value");
    return *r->rows[0][0];
  }

 private:
  std::shared_ptr<sources::DuckDbSessionState> state_;
};

// Opens the file on the pool and waits without limit, as there is neither a watcher nor a finite
// deadline. The job owns a clone of the input, and the lease it returns is moved into the new
// session.
Result<std::unique_ptr<NativeSession>> open_duckdb_session(const wire::ConnectionInput& input) {
  auto out = runtime::race(
      [input = wire::clone_connection_input(input)] { return sources::open_duckdb_connection(input); },
      nullptr, runtime::SteadyTime::max());
  if (out.threw || !out.value) return fail("DuckDB connection worker interrupted.");
  if (!*out.value) return fail(out.value->error());
  return std::unique_ptr<NativeSession>(std::make_unique<DuckDbNativeSession>(std::move(**out.value)));
}

}  // namespace

std::shared_ptr<const SessionEngine> session_engine() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together; later calls share that engine.
  static const auto engine = sources::session_engine_over(open_duckdb_session);
  return engine;
}

}  // namespace tessary::engines::duckdb
