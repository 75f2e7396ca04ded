#include "connections/query_runs.hpp"

#include <utility>

#include "knowledge/knowledge.hpp"
#include "connections/connection_label.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "connections/statement_steps.hpp"
#include "query_analysis/query_analysis.hpp"
#include "runtime/race.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "sources/stop_kind.hpp"
#include "sources/text_helpers.hpp"
#include "workspace/workspace.hpp"

namespace tessary::connections {

namespace {

using Outcome = std::expected<wire::QueryResult, postgres::ManualQueryError>;
using wire::Source;

std::unexpected<postgres::ManualQueryError> failure(std::string message) {
  return std::unexpected(manual_query_error_from_message(std::move(message)));
}

// Remaining time of a deadline armed at `start` for `secs` seconds; zero once it is used up.
runtime::SteadyTime remaining_deadline(runtime::SteadyTime start, uint64_t secs) {
  auto limit = sources::query_deadline(secs);
  if (limit == runtime::SteadyTime::max()) return limit;
  auto elapsed = runtime::steady_now() - start;
  auto total = std::chrono::duration_cast<runtime::SteadyTime::duration>(std::chrono::seconds(secs));
  if (elapsed >= total) return runtime::steady_now();
  return runtime::steady_now() + (total - elapsed);
}

// The history status of a read's outcome, from how it stopped (never from its sentence, which
// may quote a table named "cancelled").
std::string_view read_status(const Outcome& outcome, sources::StopKind stop, std::string_view sql,
                             Source kind) {
  if (outcome) return "completed";
  if (stop == sources::StopKind::kCancelled) return "cancelled";
  if (!query_analysis::check_read_query(sql, kind)) return "blocked";
  return "failed";
}

std::unexpected<postgres::ManualQueryError> failure(sources::Stop stop, sources::StopKind& kind) {
  kind = stop.kind;
  return failure(std::move(stop.sentence));
}

// Writes the running row on the blocking pool.
Result<void> record_history_start(const workspace::StoreRef& store, std::string_view query_id,
                                  std::string_view label, std::string_view sql, Source kind) {
  return runtime::run_blocking(
      "History", [store, id = std::string(query_id), label = std::string(label),
                  sql = std::string(sql), kind] {
        return workspace::insert_query_history(*store, id, label, std::string_view(sql), kind);
      });
}

enum class FinishOutcome { kDone, kFailed, kInterrupted };

// Finishes the row on the blocking pool; the store's own message is not kept.
FinishOutcome record_history_finish(const workspace::StoreRef& store, std::string_view query_id,
                                    std::string_view status, runtime::SteadyTime start,
                                    const Outcome& outcome) {
  std::optional<int64_t> rows;
  bool truncated = false;
  if (outcome && status == "completed") {
    rows = static_cast<int64_t>(outcome->returned_rows);
    truncated = outcome->truncated;
  }
  auto r = runtime::run_blocking(
      "History", [store, id = std::string(query_id), status = std::string(status), start, rows,
                  truncated]() -> bool {
        return workspace::finish_query_history(*store, id, status, wire::duration_ms_since(start),
                                               rows, truncated)
            .has_value();
      });
  if (!r) return FinishOutcome::kInterrupted;
  return *r ? FinishOutcome::kDone : FinishOutcome::kFailed;
}

// Kinds whose manual statements run under the query time limit and the cancellation race here;
// the others keep their own deadlines and cancellation in their connectors.
bool time_limited_kind(Source s) {
  switch (s) {
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
      return true;
    case Source::kLibsql:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return false;
  }
  std::unreachable();  // every kind is listed above
}

// The plain PostgreSQL read of run_fresh_postgres_read, with its stop kind.
sources::RunOutcome fresh_postgres_read(const wire::ConnectionInput& input, std::string_view sql,
                                        const runtime::CancelWatcher& watcher);

// `stop` is set to how the read stopped when it fails.
Outcome run_read(ConnectionRegistry& registry, const TrackedQuery& tq, std::string_view sql,
                 bool reviewed, bool document, runtime::SteadyTime t0, sources::StopKind& stop) {
  const auto& input = tq.connection->input;
  stop = sources::StopKind::kFailed;
  if (input.source != Source::kPostgres) {
    auto r = sources::run_source_statement(sql, "read", tq.watcher, nullptr, input,
                                           /*describe=*/false, document);
    if (!r) return failure(std::move(r.error()), stop);
    return std::move(*r);
  }
  if (!reviewed) {
    auto r = fresh_postgres_read(input, sql, tq.watcher);
    if (!r) return failure(std::move(r.error()), stop);
    return std::move(*r);
  }
  (void)registry;
  // The step owns copies of what it uses: a lost step may still be running after this returns.
  auto race = race_statement_step(
      [connection = tq.connection, sql = std::string(sql), document,
       t0](const std::shared_ptr<postgres::Interrupt>& interrupt) {
        return run_reviewed_read_step(connection, sql, document, t0, interrupt);
      },
      &tq.watcher, /*time_limited=*/true);
  switch (race.end) {
    case runtime::RaceEnd::kCancelled:
      return failure(sources::stop(sources::StopKind::kCancelled, "Query cancelled; session discarded."), stop);
    case runtime::RaceEnd::kTimedOut:
      return failure(sources::stop(sources::StopKind::kTimedOut, sources::query_time_limit_text()), stop);
    case runtime::RaceEnd::kFinished:
      break;
  }
  if (race.threw || !race.value) {
    return failure(sources::stop(sources::StopKind::kInterrupted, "Query task interrupted."), stop);
  }
  return std::move(*race.value);
}

}  // namespace

// ---- Reads --------------------------------------------------------------------------------------

namespace {

sources::RunOutcome fresh_postgres_read(const wire::ConnectionInput& input, std::string_view sql,
                                        const runtime::CancelWatcher& watcher) {
  using sources::StopKind;
  auto stopped = [](StopKind kind, std::string sentence) {
    return std::unexpected(sources::stop(kind, std::move(sentence)));
  };
  auto start = runtime::steady_now();
  auto connect = postgres::race_postgres_connect(input, &watcher,
                                       runtime::deadline_after(std::chrono::seconds(kConnectSeconds)));
  if (connect.end == runtime::RaceEnd::kCancelled) {
    return stopped(StopKind::kCancelled, "Query cancelled during connection.");
  }
  if (connect.end == runtime::RaceEnd::kTimedOut) return stopped(StopKind::kTimedOut, "Connection timed out.");
  if (connect.threw || !connect.value) return stopped(StopKind::kInterrupted, "Query task interrupted.");
  if (!*connect.value) return stopped(StopKind::kFailed, connect.value->error());
  postgres::PostgresClientPtr client = std::move(**connect.value);
  std::optional<postgres::CancelKey> key = client->cancel_key();

  // The query time-out is read now that the connect succeeded; it covers connect and read.
  auto deadline = remaining_deadline(start, sources::query_timeout_secs());
  // A lost read stops sending, but keeps reading its answers while the cancel below runs, so
  // that the cancel can tell when the server has stopped the statement.
  auto read = postgres::race_postgres_statement(
      client,
      [sql = std::string(sql), start](postgres::PostgresClient& c) -> Result<wire::QueryResult> {
        if (auto begun = postgres::begin_postgres_read_only(c); !begun) return fail(begun.error());
        auto collected = postgres::collect_postgres_result(c, sql, start, postgres::kManualMaxRows, postgres::kManualMaxBytes,
                                                 /*count_affected_rows=*/false);
        if (!collected) return fail(postgres::postgres_error_message(std::move(collected.error())));
        return std::move(*collected).to_query_result();
      },
      &watcher, deadline);

  sources::RunOutcome out = stopped(StopKind::kFailed, "");
  bool send_cancel = true;
  switch (read.end) {
    case runtime::RaceEnd::kCancelled:
      out = stopped(StopKind::kCancelled, "Query cancelled; database session discarded.");
      break;
    case runtime::RaceEnd::kTimedOut:
      out = stopped(StopKind::kTimedOut, sources::query_time_limit_text());
      break;
    case runtime::RaceEnd::kFinished:
      if (read.threw || !read.value) {
        out = stopped(StopKind::kInterrupted, "Query task interrupted.");
      } else {
        if (*read.value) {
          out = std::move(**read.value);
          send_cancel = out->truncated;
        } else {
          out = stopped(StopKind::kFailed, std::move(read.value->error()));
        }
      }
      break;
  }
  // A truncated read stopped reading while the server may still be producing rows. After a
  // cancellation or a time-out nothing of the read may go on running on the server: the cancel
  // is repeated until the server has answered the statement (or 2 seconds have passed).
  if (send_cancel) postgres::end_postgres_statement(input, std::move(client), key);
  else client->interrupt();
  return out;
}

}  // namespace

Result<wire::QueryResult> run_fresh_postgres_read(const wire::ConnectionInput& input,
                                                  std::string_view sql,
                                                  const runtime::CancelWatcher& watcher) {
  auto r = fresh_postgres_read(input, sql, watcher);
  if (!r) return fail(std::move(r.error().sentence));
  return std::move(*r);
}

std::expected<wire::QueryResult, postgres::ManualQueryError> execute_read_query_core(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, const ReadKnowledge& knowledge, bool reviewed, bool document) {
  auto store = registry.workspace_store();
  if (!store) return failure(store.error());
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return failure(tracked.error());
  // Everything below ends with `tq`, which unregisters the query and returns its permit.
  TrackedQuery tq = std::move(*tracked);
  const auto& input = tq.connection->input;

  std::optional<wire::FileImportMetadata> file_snapshot;
  if (input.source == Source::kDuckdb) {
    auto meta = workspace::load_file_snapshot_metadata(**store, input.database);
    if (!meta) return failure(meta.error());
    file_snapshot = std::move(*meta);
  }

  auto context = runtime::run_blocking(
      "Knowledge context",
      [s = *store, refs = knowledge.refs, parent = knowledge.parent_run_id, mode = knowledge.mode,
       in = input] { return knowledge::prepare_knowledge_context(*s, refs, parent, mode, in); });
  if (!context) return failure(context.error());

  auto schema = registry.captured_schema(connection_id);
  if (!schema) return failure(schema.error());

  auto label = build_connection_label(**store, input);
  if (!label) return failure(label.error());

  if (auto started = record_history_start(*store, query_id, *label, sql, input.source); !started) {
    return failure(started.error());
  }
  auto t0 = runtime::steady_now();
  int64_t executed_at = workspace::now_ms();

  sources::StopKind stop = sources::StopKind::kRefused;
  Outcome outcome = [&]() -> Outcome {
    if (auto gate = query_analysis::check_read_query(sql, input.source); !gate) {
      return failure(gate.error());
    }
    return run_read(registry, tq, sql, reviewed, document, t0, stop);
  }();
  std::string_view status = read_status(outcome, stop, sql, input.source);

  if (outcome) {
    RetainedQueryResult record;
    record.query_id = std::string(query_id);
    record.connection_id = std::string(connection_id);
    record.connection_label = *label;
    record.sql = std::string(sql);
    record.result = *outcome;
    record.executed_at = executed_at;
    record.connection = {input.source, input.host,  input.port, input.database, input.user,
                         input.tls,    input.ca_certificate.has_value(), file_snapshot};
    if (*schema) {
      record.schema_fingerprint = (*schema)->fingerprint;
      record.schema_partial = (*schema)->partial;
      record.schema_observed_at = (*schema)->observed_at_ms;
    } else {
      record.schema_partial = true;
    }
    record.knowledge_json = knowledge::serialize_revision_list(*context);
    record.knowledge_mode = std::string(wire::enum_name(knowledge.mode));
    record.parent_run_id = knowledge.parent_run_id;
    // A connection closed meanwhile keeps nothing; an unusable member ends the run here, and
    // its history row stays "running".
    if (auto kept = registry.retain_result_if_open(std::move(record)); !kept) {
      return failure(kept.error());
    }
  }

  switch (record_history_finish(*store, query_id, status, t0, outcome)) {
    case FinishOutcome::kDone:
      return outcome;
    case FinishOutcome::kInterrupted:
      return failure(
          "History finalization interrupted; the query may have completed. Do not automatically "
          "retry.");
    case FinishOutcome::kFailed:
      break;
  }
  return failure(
      "History finalization failed; the query may have completed. Do not automatically retry.");
}

Result<wire::QueryResult> execute_read_query_task(ConnectionRegistry& registry,
                                                  std::string_view connection_id,
                                                  std::string_view query_id, std::string_view sql,
                                                  const ReadKnowledge& knowledge, bool reviewed) {
  auto r = execute_read_query_core(registry, connection_id, query_id, sql, knowledge, reviewed,
                                   /*document=*/false);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

// ---- Transaction queries ----------------------------------------------------------------------

std::expected<wire::QueryResult, postgres::ManualQueryError> execute_transaction_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, std::string_view mode, bool structured_errors,
    bool allow_implicit_commit_ddl) {
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return failure(tracked.error());
  TrackedQuery tq = std::move(*tracked);
  const auto& input = tq.connection->input;

  if (input.read_only && mode != "read") {
    return failure(
        "This connection is read-only. Turn off Read-only in its connection settings before "
        "making changes.");
  }
  if (auto ok = query_analysis::check_manual_statement(statement, mode, input.source); !ok) {
    return failure(ok.error());
  }
  bool implicit_commit_kind = input.source == Source::kMysql || input.source == Source::kMariadb ||
                              input.source == Source::kOracle;
  if (implicit_commit_kind && !allow_implicit_commit_ddl &&
      query_analysis::sql_has_implicit_commit_ddl(statement, input.source)) {
    return failure(std::string(wire::source_display_name(input.source)) +
                   " DDL can commit implicitly. This connector supports reviewed INSERT, UPDATE "
                   "and DELETE only.");
  }
  auto store = registry.workspace_store();
  if (!store) return failure(store.error());
  auto label = build_connection_label(**store, input);
  if (!label) return failure(label.error());
  std::string history_label = *label + " [manual " + std::string(mode) + "]";
  if (auto started = record_history_start(*store, query_id, history_label, statement, input.source);
      !started) {
    return failure(started.error());
  }

  auto start = runtime::steady_now();
  runtime::CancelWatcher step_watcher = tq.watcher;
  bool single_dml = query_analysis::sql_is_single_dml(statement, input.source);
  // The step owns copies of what it uses: a lost step may still be running after this returns.
  StatementStep step = [statement = std::string(statement), mode = std::string(mode),
                        step_watcher, connection = tq.connection, structured_errors,
                        reg = registry.shared_from_this(), start,
                        single_dml](const std::shared_ptr<postgres::Interrupt>& interrupt) {
    return run_manual_statement_step(statement, mode, step_watcher, connection, structured_errors,
                                     *reg, start, single_dml, interrupt);
  };

  Outcome outcome = failure("");
  if (time_limited_kind(input.source)) {
    auto race = race_statement_step(std::move(step), &tq.watcher, /*time_limited=*/true);
    switch (race.end) {
      case runtime::RaceEnd::kCancelled:
        outcome = failure(sources::format_read_stop_message("cancelled", mode));
        break;
      case runtime::RaceEnd::kTimedOut:
        outcome = failure(sources::format_time_limit_stop_message(mode));
        break;
      case runtime::RaceEnd::kFinished:
        if (race.threw || !race.value) {
          outcome = failure(sources::format_read_stop_message("interrupted", mode));
        } else {
          outcome = std::move(*race.value);
        }
        break;
    }
  } else {
    outcome = step(std::make_shared<postgres::Interrupt>());
  }

  std::string_view status = outcome ? "completed" : "failed";
  switch (record_history_finish(*store, query_id, status, start, outcome)) {
    case FinishOutcome::kDone:
      return outcome;
    case FinishOutcome::kInterrupted:
      return failure("History interrupted; verify outcome before retrying.");
    case FinishOutcome::kFailed:
      break;
  }
  return failure("History finalization failed; verify outcome before retrying.");
}

std::expected<wire::QueryResult, postgres::ManualQueryError> execute_tool_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, std::string_view mode) {
  return execute_transaction_query(registry, connection_id, query_id, statement, mode,
                                   /*structured_errors=*/true, /*allow_implicit_commit_ddl=*/false);
}

std::expected<wire::QueryResult, postgres::ManualQueryError> execute_reviewed_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, std::string_view mode, const ReadKnowledge& knowledge, bool document) {
  if (mode == "read") {
    return execute_read_query_core(registry, connection_id, query_id, sql, knowledge,
                                   /*reviewed=*/true, document);
  }
  return execute_transaction_query(registry, connection_id, query_id, sql, mode,
                                   /*structured_errors=*/document,
                                   /*allow_implicit_commit_ddl=*/document);
}

std::string serialize_manual_query_error(const postgres::ManualQueryError& e) {
  return postgres::write_manual_query_error_json(e);
}

}  // namespace tessary::connections
