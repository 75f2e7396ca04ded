// query_session_execute: runs a prepared script statement by statement on the session's native
// session under the row limit, the script's result caps and one time budget, and reports where
// and why it stopped.
#include <fmt/format.h>

#include "connections/connection_label.hpp"
#include "query_analysis/query_analysis.hpp"
#include "query_sessions/internal.hpp"
#include "runtime/race.hpp"
#include "workspace/workspace.hpp"

namespace tessary::query_sessions {

namespace {

uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

wire::QuerySessionExecution refused(QuerySession& session, std::string message, SessionErrorKind kind) {
  wire::QuerySessionExecution e;
  e.status = session_state(session);
  e.session = session_info_with_state(session, e.status);
  e.stopped_at = 0;
  e.error = session_error(std::move(message), kind);
  return e;
}

void set_running(QuerySession& s, std::optional<std::string> id) {
  if (auto slot = s.running_query.lock()) **slot = std::move(id);
}

}  // namespace

Result<wire::QuerySessionExecution> query_session_execute(connections::ConnectionRegistry& connections,
                                                          SessionRegistry& sessions,
                                                          const ExecuteArgs& args) {
  auto permit = connections.try_read_connection_settings();
  if (!permit) return fail(permit.error());
  if (!valid_owner_id(args.owner_id)) return fail(std::string(kOwnerRequiredSentence));
  if (args.query_id.empty()) return fail("Query ID is required for session execution.");
  auto found = sessions.find_owned_session(args.session_id, args.owner_id, args.connection_id);
  if (!found) return fail(found.error());
  QuerySession& s = **found;

  SessionLimits defaults;
  auto limits = check_session_limits(args.limits ? args.limits->rows : defaults.rows,
                                     args.limits ? args.limits->seconds : defaults.seconds);
  if (!limits) return refused(s, limits.error(), SessionErrorKind::kValidation);
  auto prepared = prepare_session_statements(args.statements, s.source, args.allow_write,
                                             s.connection->input.read_only);
  if (!prepared) return refused(s, prepared.error(), SessionErrorKind::kValidation);

  auto lock = s.lock.try_acquire();
  if (!lock) return fail("A query is already running in this session.");
  if (auto runnable = check_session_runnable(s); !runnable) {
    if (!s.closed.load() && session_state(s) == QuerySessionState::kFailed) {
      return refused(s, runnable.error(), SessionErrorKind::kTransactionFailed);
    }
    return fail(runnable.error());
  }
  for (size_t i = 0; i < prepared->size(); ++i) {
    const std::string suffix =
        prepared->size() > 1 ? " of statement " + std::to_string(i + 1) : std::string();
    if (auto ok = s.native->check_values((*prepared)[i], suffix); !ok) {
      return refused(s, ok.error(), SessionErrorKind::kValidation);
    }
  }
  if (session_state(s) == QuerySessionState::kTransaction) {
    for (const auto& p : *prepared) {
      if (query_analysis::sql_has_implicit_commit_ddl(p.text, s.source)) {
        return refused(s,
                       "DDL commits implicitly on this engine. Finish the current transaction "
                       "before running DDL.",
                       SessionErrorKind::kValidation);
      }
    }
  }

  auto tracked = connections.begin_tracked_query(args.connection_id, args.query_id);
  if (!tracked) return fail(tracked.error());
  if (tracked->connection.get() != s.connection.get()) {
    return fail("The connection changed while this Query session was opening.");
  }
  set_running(s, args.query_id);
  const auto start = runtime::steady_now();

  std::shared_ptr<workspace::WorkspaceStore> store;
  if (auto st = connections.workspace_store()) store = *st;
  if (store) {
    auto label = connections::build_connection_label(*store, s.connection->input);
    if (!label) {
      set_running(s, std::nullopt);
      return fail(label.error());
    }
    std::string joined;
    for (size_t i = 0; i < prepared->size(); ++i) {
      if (i) joined += ";\n";
      joined += (*prepared)[i].text;
    }
    auto inserted = runtime::run_blocking(
        "History", [store, id = args.query_id, label = *label, joined, kind = s.source] {
          return workspace::insert_query_history(*store, id, label, std::string_view(joined), kind);
        });
    if (!inserted) {
      set_running(s, std::nullopt);
      return fail(inserted.error());
    }
  }

  wire::QuerySessionExecution run;
  run.statements.reserve(prepared->size());
  uint64_t rows_total = 0, bytes_total = 0;
  const auto budget = std::chrono::seconds(limits->seconds);
  const runtime::CancelWatcher& watcher = tracked->watcher;
  for (size_t i = 0; i < prepared->size(); ++i) {
    if (watcher.is_cancelled()) {
      run.error = session_error(std::string(kCancelledSentence), SessionErrorKind::kCancelled);
      set_session_state(s, QuerySessionState::kLost);
      run.stopped_at = i;
      break;
    }
    auto elapsed = runtime::steady_now() - start;
    if (elapsed >= budget) {
      run.error = session_error("Session script timed out; the native session was discarded.", SessionErrorKind::kTimeout);
      set_session_state(s, QuerySessionState::kLost);
      run.stopped_at = i;
      break;
    }
    const auto statement_start = runtime::steady_now();
    StatementCall call{(*prepared)[i], watcher, limits->rows,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(budget - elapsed),
                       session_state(s) == QuerySessionState::kIdle, s.connection->input};
    StatementOutcome outcome = s.native->run_statement(call);
    wire::SessionStatementResult item;
    item.index = i;
    item.duration_ms = whole_ms(runtime::steady_now() - statement_start);
    if (watcher.is_cancelled()) {
      outcome = std::unexpected(session_error(
          "Query cancelled; the native session was discarded. A write may have an uncertain "
          "outcome.",
          SessionErrorKind::kCancelled));
    }
    if (outcome) {
      rows_total = saturating_add(rows_total, outcome->result.returned_rows);
      bytes_total = saturating_add(bytes_total, outcome->result.result_bytes);
      item.affected_rows = outcome->result.affected_rows;
      item.command_tag = outcome->command_tag;
      item.result = std::move(outcome->result);
      if (rows_total > kScriptRowCap || bytes_total > kScriptByteCap) {
        item.result.reset();
        run.statements.push_back(std::move(item));
        run.error = session_error(
            "Script result limit reached. This statement completed, but its result was not "
            "retained; later statements were not run.",
            SessionErrorKind::kResultLimit);
        run.stopped_at = i + 1;
        break;
      }
      run.statements.push_back(std::move(item));
      continue;
    }
    if (wire::session_is_lost_by(outcome.error().kind)) {
      set_session_state(s, QuerySessionState::kLost);
    } else if (session_state(s) == QuerySessionState::kTransaction) {
      set_session_state(s, QuerySessionState::kFailed);
    }
    item.error = outcome.error();
    run.statements.push_back(std::move(item));
    run.error = std::move(outcome.error());
    run.stopped_at = i;
    break;
  }

  set_running(s, std::nullopt);
  if (s.closed.load() && !run.error) {
    run.error = session_error("The database connection closed; the native session was discarded.", SessionErrorKind::kLost);
    if (!run.stopped_at) run.stopped_at = run.statements.size();
  }
  run.duration_ms = whole_ms(runtime::steady_now() - start);
  run.status = session_state(s);
  run.session = session_info_with_state(s, run.status);

  if (store) {
    std::string status = !run.error                           ? "completed"
                         : run.error->kind == SessionErrorKind::kCancelled ? "cancelled"
                                                               : "failed";
    int64_t kept_rows = 0;
    bool truncated = false;
    for (const auto& item : run.statements) {
      if (!item.result) continue;
      kept_rows += static_cast<int64_t>(item.result->returned_rows);
      truncated = truncated || item.result->truncated;
    }
    (void)runtime::run_blocking("History", [store, id = args.query_id, status,
                                            ms = *run.duration_ms, kept_rows, truncated] {
      return workspace::finish_query_history(*store, id, status, ms, kept_rows, truncated);
    });
  }
  tracked->guard.release();
  if (run.status == QuerySessionState::kLost) (void)sessions.remove(s.session_id, &s);
  return run;
}

}  // namespace tessary::query_sessions
