// The SQLite session engine: the session's connection stays open behind a mutex; each statement
// runs as a job on the blocking pool, raced against the cancellation and the budget, and stopped
// through the connection's interrupt handle and a progress handler.
#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <mutex>

#include "connection_transport/connection_transport.hpp"
#include "query_analysis/query_analysis.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "runtime/race.hpp"
#include "sources/sqlite/sqlite_connections.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sources/session_support.hpp"

namespace tessary::engines::sqlite {

namespace lite = tessary::sqlite;
using namespace tessary::sources;

// ---- Openers and error sentences ------------------------------------------------------------

std::string sqlite_query_error_message(int code, bool engine_failure) {
  // A refusal that did not come from the engine has no useful code, so this sentence carries no
  // number; the other one puts the code in brackets, for example "(5)" for a busy database.
  if (!engine_failure) return "SQLite could not complete the statement. Check SQL syntax and database format.";
  return fmt::format("SQLite rejected the statement ({}). Check syntax, permissions or locks.", code);
}

std::string sqlite_edit_error_message(int code, bool engine_failure) {
  if (!engine_failure) return "SQLite could not complete the edit operation.";
  return fmt::format("SQLite rejected the edit operation ({}). Check permissions, constraints or locks.",
                     code);
}

namespace {

// Both conditions are needed: a refusal by the access layer is not SQLite's verdict, and code 0 is
// SQLite's success code, so neither may be shown as a rejection with a code.
bool engine_failure(const lite::Error& e) { return !e.access_layer && e.code != 0; }

std::string query_sentence(const lite::Error& e) {
  return sqlite_query_error_message(e.code, engine_failure(e));
}
std::string edit_sentence(const lite::Error& e) {
  return sqlite_edit_error_message(e.code, engine_failure(e));
}

// The caller passes its own wording as `sentence`, so edits and sessions share one way of opening.
// A validation failure is passed on in its own words, since it arises before SQLite is involved.
Result<lite::Database> open_file(const wire::ConnectionInput& input, bool read_only,
                                   std::string (*sentence)(const lite::Error&)) {
  if (auto valid = connection_transport::validate_connection_input(input); !valid) {
    return fail(valid.error());
  }
  // Never created: a file deleted after the check fails here. Its users run one call at a time
  // (other threads only interrupt), so SQLite's own locking is left out.
  auto db = lite::Database::open(input.database,
                                 (read_only ? lite::open_flags::kReadOnly : lite::open_flags::kReadWrite) |
                                     lite::open_flags::kNoMutex);
  if (!db) return fail(sentence(db.error()));
  if (auto b = db->busy_timeout(kSqliteBusyTimeoutMs); !b) return fail(sentence(b.error()));
  return std::move(*db);
}

}  // namespace

Result<lite::Database> open_sqlite_edit_connection(const wire::ConnectionInput& input, bool read_only) {
  auto db = open_file(input, read_only, &edit_sentence);
  if (!db) return db;
  // Foreign key enforcement is a setting of each connection, not of the file, so it is turned on
  // at every open. A read-only connection changes no rows and does without it.
  if (!read_only) {
    if (auto fk = db->exec("PRAGMA foreign_keys=ON"); !fk) return fail(edit_sentence(fk.error()));
  }
  return db;
}

Result<lite::Database> open_sqlite_session_connection(const wire::ConnectionInput& input) {
  auto db = open_file(input, input.read_only, &query_sentence);
  if (!db) return db;
  if (auto fk = db->exec("PRAGMA foreign_keys=ON"); !fk) return fail(query_sentence(fk.error()));
  if (input.read_only) {
    if (auto q = db->exec("PRAGMA query_only=ON"); !q) return fail(query_sentence(q.error()));
  }
  return db;
}

// Only an engine failure gets a `code`. SQLite's own text is preferred, cut to 1,024 bytes; with
// an empty text the general sentence names the code instead. Code 5 with "database is locked"
// yields that message and code "5".
wire::SessionStatementError session_error_from_sqlite(const lite::Error& error) {
  wire::SessionStatementError e;
  if (!engine_failure(error)) {
    e.message = "SQLite could not complete the statement. Check SQL syntax and database format.";
    return e;
  }
  if (error.message.empty()) {
    e.message = fmt::format("SQLite rejected the statement ({}). Check syntax, permissions or locks.",
                            error.code);
  } else {
    e.message = error.message.substr(0, 1024);
  }
  e.code = std::to_string(error.code);
  return e;
}

// ---- The session ----------------------------------------------------------------------------

namespace {

using StatementOutcome = SessionStatementOutcome;
using StatementSuccess = SessionStatementSuccess;
using StatementCall = SessionStatementCall;
using TransactionAction = SessionTransactionAction;
using TransactionStepFailure = SessionStepFailure;
using TransactionStepOutcome = SessionStepOutcome;

// Binds one value at `index`, counted from 1. A bad integer is refused here, before SQLite sees
// it; whatever the bind call itself reports is translated once, after the switch.
std::expected<void, wire::SessionStatementError> bind_value(lite::Statement& st, int index,
                                                      const BoundValue& v) {
  using K = BoundValue::Kind;
  lite::Status s;
  switch (v.kind) {
    case K::kNull:
      s = st.bind(index, nullptr);
      break;
    case K::kInteger: {
      std::string_view t = v.text;
      // std::from_chars accepts a leading minus but no plus, so "+42" would fail to parse without
      // this step.
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // Checking `end` refuses trailing text: "12a" parses as 12 but stops at the "a".
      // 9223372036854775808 is one past the largest value and is reported through `ec`.
      if (ec != std::errc() || end != t.data() + t.size()) {
        return std::unexpected(session_error("SQLite integer parameters must fit its signed 64-bit integer range."));
      }
      s = st.bind(index, n);
      break;
    }
    case K::kBool:
      // SQLite has no boolean storage class; true and false are stored as 1 and 0.
      s = st.bind(index, static_cast<int64_t>(v.boolean ? 1 : 0));
      break;
    case K::kBytes:
      s = st.bind_blob(index, v.text);
      break;
    // Numeric and float values travel as their text, so no digit is rounded here; a column with
    // numeric affinity may still convert the text when it stores it.
    case K::kText:
    case K::kNumeric:
    case K::kFloat:
      s = st.bind(index, std::string_view(v.text));
      break;
  }
  if (!s) return std::unexpected(session_error_from_sqlite(s.error()));
  return {};
}

// Held jointly by the session and its running job, so the connection lives until the last of them
// lets go. `handle` is taken once here because a job holds the mutex while it runs, and an
// interrupt must reach the connection without waiting for that mutex.
struct SqliteShared {
  explicit SqliteShared(lite::Database db) : connection(std::move(db)) {
    if (auto g = connection.lock()) handle = &**g;
  }
  runtime::PoisonableMutex<lite::Database> connection;
  lite::Database* handle = nullptr;  // stable; interrupt() only, from any thread
};

// The job, on a blocking thread; holds the connection mutex for its whole run.
StatementOutcome run_sqlite_session_statement(SqliteShared& shared, const PreparedSessionStatement& statement,
                                              std::atomic<bool>& flag, std::chrono::nanoseconds budget,
                                              uint64_t row_limit) {
  // Taken before the lock, so time spent waiting for the mutex counts against the budget.
  const auto start = runtime::steady_now();
  auto guard = shared.connection.lock();
  if (!guard) return std::unexpected(session_error("SQLite session state unavailable."));
  lite::Database& db = **guard;
  // SQLite calls this roughly every 1,000 virtual machine steps and interrupts the statement when
  // it returns true. The flag has two writers: this handler when the budget is spent, and the stop
  // callback in `run_statement`.
  db.set_progress_handler(1000, [&flag, start, budget] {
    if (runtime::steady_now() - start >= budget) flag.store(true);
    return flag.load();
  });
  // The connection outlives the statement, while the handler refers to this call's flag and
  // budget; left installed, it would act on a later COMMIT. Declared after `guard`, it is
  // destroyed first, so the handler is removed while the mutex is still held.
  struct RemoveHandler {
    lite::Database& db;
    ~RemoveHandler() { db.set_progress_handler(0, {}); }
  } remove{db};

  auto prepared = db.prepare(statement.text);
  if (!prepared) return std::unexpected(session_error_from_sqlite(prepared.error()));
  lite::Statement& st = *prepared;
  // SQLite treats an unbound parameter as NULL, so too few values would run the statement with
  // silent NULLs; the counts must match exactly.
  if (static_cast<size_t>(st.parameter_count()) != statement.values.size()) {
    return std::unexpected(session_error_from_sqlite(sources::sqlite_access_error("parameter count")));
  }
  for (size_t i = 0; i < statement.values.size(); ++i) {
    if (auto b = bind_value(st, static_cast<int>(i + 1), statement.values[i]); !b) {
      return std::unexpected(b.error());
    }
  }
  StatementSuccess out;
  wire::QueryResult& result = out.result;
  if (st.column_count() > 0) {
    auto columns = sources::sqlite_result_columns(st);
    while (true) {
      auto more = st.step();
      // An interrupted step also ends up here as an ordinary SQLite error; `run_statement` then
      // sees the flag and replaces it with the cancelled or timed-out sentence.
      if (!more) return std::unexpected(session_error_from_sqlite(more.error()));
      if (!*more) break;
      // Rows that are cheap to produce can pass between two calls of the progress handler, so the
      // flag is also looked at for each row.
      if (flag.load()) return std::unexpected(session_error(std::string(kSessionCancelledSentence), SessionErrorKind::kCancelled));
      auto cells = sources::sqlite_row_cells(st, columns.columns, columns.tracked, columns.scales);
      if (!cells) return std::unexpected(session_error(cells.error()));
      uint64_t size = 0;
      // NULL counts as 4 bytes: a row of "abc" and NULL adds 7.
      for (const auto& c : *cells) size += c ? c->size() : 4;
      // Testing `truncated` first keeps the result a prefix: after one row too large, a smaller
      // later row is not let in. With a limit of 2, a third row sets the mark, while exactly two
      // rows leave it unset.
      if (result.truncated || result.rows.size() >= row_limit ||
          result.result_bytes + size > kSessionResultBytes) {
        result.truncated = true;  // read on to the end; the row is dropped
        continue;
      }
      result.rows.push_back(std::move(*cells));
      result.result_bytes += size;
    }
    // Moved only after the last row, because `sqlite_row_cells` may still settle the type of a
    // column whose declared type is unknown.
    result.columns = std::move(columns.columns);
  } else if (auto run = st.run(); !run) {
    return std::unexpected(session_error_from_sqlite(run.error()));
  }
  if (flag.load()) return std::unexpected(session_error(std::string(kSessionCancelledSentence), SessionErrorKind::kCancelled));
  // SQLite keeps the change count of the last data change, so after a SELECT it would still show
  // an earlier statement's number; it is read only for a single data-changing statement.
  if (query_analysis::sql_is_single_dml(statement.text, wire::Source::kSqlite)) {
    result.affected_rows = std::to_string(db.changes());
  }
  result.returned_rows = result.rows.size();
  result.duration_ms = wire::duration_ms_since(start);
  out.command_tag = session_command_tag(statement.text);
  return out;
}

class SqliteNativeSession final : public NativeSession {
 public:
  explicit SqliteNativeSession(lite::Database db) : shared_(std::make_shared<SqliteShared>(std::move(db))) {}

  // Races the job against the cancellation and the deadline, then settles which ending to report.
  // The flag outranks the job's own result, so a statement that was stopped is never reported as a
  // plain SQLite error.
  StatementOutcome run_statement(const StatementCall& call) override {
    struct Job {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::atomic<bool> flag{false};
    };
    auto job = std::make_shared<Job>();
    const auto start = runtime::steady_now();
    auto shared = shared_;
    auto out = runtime::race(
        [job, shared, statement = call.statement, budget = call.budget,
         rows = call.row_limit]() -> StatementOutcome {
          // A destructor sets `done`, so the waiting thread wakes on an early return or an
          // exception too. It runs after the statement function has returned, when the connection
          // mutex is already released.
          struct Done {
            Job& job;
            ~Done() {
              std::lock_guard lock(job.mu);
              job.done = true;
              job.cv.notify_all();
            }
          } done{*job};
          return run_sqlite_session_statement(*shared, statement, job->flag, budget, rows);
        },
        &call.watcher, start + call.budget,
        [job, shared] {
          // The flag goes first: an interrupt affects only statements already running, so a job
          // that has yet to start stepping is stopped by the flag at its next check.
          job->flag.store(true);
          shared->handle->interrupt();
        });
    if (out.end != runtime::RaceEnd::kFinished) {
      // The connection is never used by two statements at once: wait for the job to let go.
      std::unique_lock lock(job->mu);
      job->cv.wait(lock, [&] { return job->done; });
      if (out.end == runtime::RaceEnd::kCancelled) {
        return std::unexpected(session_error(std::string(kSessionCancelledSentence), SessionErrorKind::kCancelled));
      }
      return std::unexpected(session_error(std::string(kSessionTimedOutSentence), SessionErrorKind::kTimeout));
    }
    if (out.threw || !out.value) {
      return std::unexpected(session_error(
          "SQLite session worker stopped unexpectedly; the session was discarded.", SessionErrorKind::kLost));
    }
    // The job finished the race but was flagged, by its own handler or by a late stop. Its clock
    // starts no earlier than `start`, so a spent budget shows here as elapsed time: with 30
    // seconds allowed, a flag seen at 12 means cancelled, at 30 timed out.
    if (job->flag.load()) {
      if (runtime::steady_now() - start < call.budget) {
        return std::unexpected(session_error(std::string(kSessionCancelledSentence), SessionErrorKind::kCancelled));
      }
      return std::unexpected(session_error(std::string(kSessionTimedOutSentence), SessionErrorKind::kTimeout));
    }
    return std::move(*out.value);
  }

  // Runs inline: the busy time-out bounds waiting for locks, so the deadline never cuts it short.
  TransactionStepOutcome transaction_step(TransactionAction action, bool,
                                          runtime::SteadyTime) override {
    // Waits until a running statement has released the connection, so a COMMIT or ROLLBACK cannot
    // slip into the middle of it.
    auto guard = shared_->connection.lock();
    if (!guard) return std::unexpected(TransactionStepFailure{false, session_error("SQLite session state unavailable.")});
    const char* text = action == TransactionAction::kBegin    ? "BEGIN"
                       : action == TransactionAction::kCommit ? "COMMIT"
                                                              : "ROLLBACK";
    auto r = (*guard)->exec(text);
    if (r) return {};
    auto e = session_error_from_sqlite(r.error());
    // After a failed COMMIT the caller must not assume either result, so it gets a kind of its
    // own; BEGIN and ROLLBACK failures keep the plain error.
    if (action == TransactionAction::kCommit) {
      e = session_error("SQLite commit outcome is uncertain: " + e.message, SessionErrorKind::kCommitUncertain);
    }
    return std::unexpected(TransactionStepFailure{false, std::move(e)});
  }

  // Takes no lock, so it can stop a statement that is holding the mutex. The connection itself
  // closes when the last holder of `shared_` is gone.
  void discard() override { shared_->handle->interrupt(); }

  Result<std::string> read_setting_for_test(std::string_view name) override {
    for (char c : name) {
      if (!(c == '_' || (c >= 'a' && c <= 'z'))) return fail("setting name refused");
    }
    auto guard = shared_->connection.lock();
    if (!guard) return fail("poisoned");
    auto st = (*guard)->prepare(fmt::format("PRAGMA {}", name));
    if (!st) return fail(st.error().message);
    auto row = st->step();
    if (!row || !*row) return fail("no value");
    return st->column_text(0);
  }

 private:
  std::shared_ptr<SqliteShared> shared_;
};

Result<std::unique_ptr<NativeSession>> open_sqlite_session(const wire::ConnectionInput& input) {
  auto db = open_sqlite_session_connection(input);
  if (!db) return fail(db.error());
  return std::unique_ptr<NativeSession>(std::make_unique<SqliteNativeSession>(std::move(*db)));
}

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and shared by all
// callers afterwards.
std::shared_ptr<const SessionEngine> session_engine() {
  static const auto engine = sources::session_engine_over(open_sqlite_session);
  return engine;
}

}  // namespace tessary::engines::sqlite
