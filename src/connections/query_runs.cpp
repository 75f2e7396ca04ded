#include "connections/query_runs.hpp"

#include <mutex>
#include <utility>

#include "connections/connection_label.hpp"
#include "connections/statement_steps.hpp"
#include "providers/providers.hpp"
#include "providers/result_mask.hpp"
#include "query_analysis/query_analysis.hpp"
#include "runtime/race.hpp"
#include "settings/provider_keys.hpp"
#include "sources/connector.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "sources/stop_kind.hpp"
#include "sources/text_helpers.hpp"
#include "workspace/workspace.hpp"

namespace tessary::connections {

namespace {

using Outcome = std::expected<wire::QueryResult, sources::StatementError>;
using wire::Source;

constexpr std::string_view kHistoryInterrupted = "History task interrupted.";
constexpr std::string_view kKnowledgeInterrupted = "Knowledge context task interrupted.";

std::unexpected<sources::StatementError> failure(std::string message) {
  return std::unexpected(manual_query_error_from_message(std::move(message)));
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

std::unexpected<sources::StatementError> failure(sources::Stop stop) {
  auto e = manual_query_error_from_message(std::move(stop.sentence));
  e.stop_kind = stop.kind;
  e.termination_confirmed = stop.termination_confirmed;
  e.failure_code = std::move(stop.failure_code);
  return std::unexpected(std::move(e));
}

std::unexpected<sources::StatementError> failure(sources::Stop stop, sources::StopKind& kind) {
  kind = stop.kind;
  return failure(std::move(stop));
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

// The returned rows and truncated flag the finished row records: the result's for "completed".
std::pair<std::optional<int64_t>, bool> finished_counts(std::string_view status,
                                                        const Outcome& outcome) {
  if (outcome && status == "completed") {
    return {static_cast<int64_t>(outcome->returned_rows), outcome->truncated};
  }
  return {std::nullopt, false};
}

// Finishes the row on the calling thread: for a caller that would only wait for the pool (a
// tracked read's task does nothing else meanwhile, so the hand-off to the pool and back would be
// two thread wake-ups of pure waiting). A finish that throws counts as interrupted, as on the pool.
FinishOutcome finish_history_here(workspace::WorkspaceStore& store, std::string_view query_id,
                                  std::string_view status, runtime::SteadyTime start,
                                  std::optional<int64_t> rows, bool truncated) {
  try {
    return workspace::finish_query_history(store, query_id, status,
                                           wire::duration_ms_since(start), rows, truncated)
               ? FinishOutcome::kDone
               : FinishOutcome::kFailed;
  } catch (...) {
    return FinishOutcome::kInterrupted;
  }
}

// The same finish on the blocking pool; the store's own message is not kept.
FinishOutcome record_history_finish(const workspace::StoreRef& store, std::string_view query_id,
                                    std::string_view status, runtime::SteadyTime start,
                                    const Outcome& outcome) {
  auto [rows, truncated] = finished_counts(status, outcome);
  auto r = runtime::run_blocking(
      "History", [store, id = std::string(query_id), status = std::string(status), start, rows,
                  truncated] { return finish_history_here(*store, id, status, start, rows, truncated); });
  return r ? *r : FinishOutcome::kInterrupted;
}

// `stop` is set to how the read stopped when it fails.
Outcome run_read(ConnectionRegistry& registry, const TrackedQuery& tq, std::string_view sql,
                 bool reviewed, bool document, runtime::SteadyTime t0, sources::StopKind& stop) {
  const auto& input = tq.connection->input;
  stop = sources::StopKind::kFailed;
  const sources::ConnectorHandle connector = sources::connector_for(input.source);
  if (!connector->tracked_read || !connector->reviewed_read) {
    auto r =
        sources::run_source_statement(sql, wire::StatementMode::kRead, tq.watcher, nullptr, input,
                                      /*describe=*/false, document, /*packed=*/true);
    if (!r) return failure(std::move(r.error()), stop);
    return std::move(*r);
  }
  if (!reviewed) {
    auto r = connector->tracked_read(input, sql, tq.watcher, sources::query_timeout_secs());
    if (!r) return failure(std::move(r.error()), stop);
    return std::move(*r);
  }
  (void)registry;
  // The step owns copies of what it uses: a lost step may still be running after this returns.
  auto race = race_statement_step(
      [connection = tq.connection, sql = std::string(sql), document,
       t0](const StepControl& control) {
        return run_reviewed_read_step(connection, sql, document, t0, control);
      },
      &tq.watcher, /*time_limited=*/true);
  switch (race.end) {
    case runtime::RaceEnd::kCancelled: {
      auto cancelled = race.ended_on_server()
                           ? sources::stop(sources::StopKind::kCancelled, "Query cancelled; session discarded.")
                           : sources::stop(sources::StopKind::kCancelled,
                                           sources::format_unconfirmed_cancel_message(wire::StatementMode::kRead));
      cancelled.termination_confirmed = race.ended_on_server();
      return failure(std::move(cancelled), stop);
    }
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

// Masks the provider keys in what a read of the model's query answers; true when it held one.
// Keys that cannot be listed leave nothing to show: the read fails with the settings' sentence.
bool mask_provider_keys(workspace::WorkspaceStore& store, Outcome& outcome) {
  auto keys = settings::provider_keys_for_masking(store);
  if (!keys) {
    outcome = failure(std::move(keys.error()));
    return false;
  }
  if (outcome) return providers::mask_query_result(*outcome, *keys);
  sources::StatementError& e = outcome.error();
  bool found = providers::mask_secret_text(e.message, *keys);
  for (auto* text : {&e.detail, &e.hint})
    if (*text) found = providers::mask_secret_text(**text, *keys) || found;
  return found;
}

}  // namespace

// ---- Reads --------------------------------------------------------------------------------------

namespace {

std::mutex g_knowledge_mutex;
KnowledgeContextReader g_knowledge_reader;

KnowledgeContextReader knowledge_reader() {
  std::lock_guard lock(g_knowledge_mutex);
  return g_knowledge_reader;
}

}  // namespace

void set_knowledge_context_reader(KnowledgeContextReader reader) {
  std::lock_guard lock(g_knowledge_mutex);
  g_knowledge_reader = std::move(reader);
}

std::expected<wire::QueryResult, sources::StatementError> execute_read_query_core(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, const ReadKnowledge& knowledge, bool reviewed, bool document,
    query_analysis::ReadAsker asker, bool* echoed_secret) {
  if (echoed_secret) *echoed_secret = false;
  auto store = registry.workspace_store();
  if (!store) return failure(store.error());
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return failure(tracked.error());
  // Everything below ends with `tq`, which unregisters the query and returns its permit.
  TrackedQuery tq = std::move(*tracked);
  const auto& input = tq.connection->input;

  std::optional<wire::FileImportMetadata> file_snapshot;
  if (sources::connector_for(input.source)->file_snapshots) {
    auto meta = workspace::load_file_snapshot_metadata(**store, input.database);
    if (!meta) return failure(meta.error());
    file_snapshot = std::move(*meta);
  }

  // The blocking steps before the read (the knowledge context, the history row) run on this
  // task, which would only wait for them on the pool, in their order with the steps between
  // them; a step that throws ends the read as an interrupted task would.
  struct Prepared {
    std::string context = "[]";
    std::optional<CapturedSchemaSummary> schema;
    std::string label;
  };
  auto prepared = [&, reader = knowledge_reader()]() -> Result<Prepared> {
    try {
      return [&]() -> Result<Prepared> {
        Prepared p;
        if (reader) {
          auto context = reader(**store, knowledge, input);
          if (!context) return fail(std::move(context.error()));
          p.context = std::move(*context);
        }
        auto schema = registry.captured_schema_summary(connection_id);
        if (!schema) return fail(std::move(schema.error()));
        p.schema = std::move(*schema);
        auto label = build_connection_label(**store, input);
        if (!label) return fail(std::move(label.error()));
        p.label = std::move(*label);
        try {
          auto started = workspace::insert_query_history(**store, query_id, p.label, sql, input.source);
          if (!started) return fail(std::move(started.error()));
        } catch (...) {
          return fail(std::string(kHistoryInterrupted));
        }
        return p;
      }();
    } catch (...) {
      return fail(std::string(kKnowledgeInterrupted));
    }
  }();
  if (!prepared) return failure(std::move(prepared.error()));
  std::string* context = &prepared->context;
  const std::optional<CapturedSchemaSummary>* schema = &prepared->schema;
  const std::string* label = &prepared->label;
  auto t0 = runtime::steady_now();
  int64_t executed_at = workspace::now_ms();

  sources::StopKind stop = sources::StopKind::kRefused;
  Outcome outcome = [&]() -> Outcome {
    if (auto gate = query_analysis::check_read_query(sql, input.source, asker); !gate) {
      return failure(gate.error());
    }
    return run_read(registry, tq, sql, reviewed, document, t0, stop);
  }();
  if (asker == query_analysis::ReadAsker::kAssistant) {
    if (mask_provider_keys(**store, outcome) && echoed_secret) *echoed_secret = true;
  }
  std::string_view status = read_status(outcome, stop, sql, input.source);

  if (outcome) {
    RetainedQueryResult record;
    record.query_id = std::string(query_id);
    record.connection_id = std::string(connection_id);
    record.connection_label = *label;
    record.sql = std::string(sql);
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
    record.knowledge_json = std::move(*context);
    record.knowledge_mode = std::string(wire::enum_name(knowledge.mode));
    record.parent_run_id = knowledge.parent_run_id;
    // A connection closed meanwhile keeps nothing; an unusable member ends the run here, and
    // its history row stays "running".
    if (auto kept = registry.retain_result_if_open(std::move(record), *outcome); !kept) {
      return failure(kept.error());
    }
  }

  auto [rows, truncated] = finished_counts(status, outcome);
  switch (finish_history_here(**store, query_id, status, t0, rows, truncated)) {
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
                                                  const ReadKnowledge& knowledge, bool reviewed,
                                                  bool keep_packed) {
  auto r = execute_read_query_core(registry, connection_id, query_id, sql, knowledge, reviewed,
                                   /*document=*/false);
  if (!r) return fail(std::move(r.error().message));
  if (!keep_packed) wire::unpack_rows(*r);
  return std::move(*r);
}

// ---- Transaction queries ----------------------------------------------------------------------

namespace {

// The transaction run; `mode_or_unknown` is empty for a mode text that names no mode, which is
// refused once registration and the read-only checks have passed.
Outcome run_transaction_query(ConnectionRegistry& registry, std::string_view connection_id,
                              std::string_view query_id, std::string_view statement,
                              std::optional<wire::StatementMode> mode_or_unknown, bool structured_errors,
                              bool allow_implicit_commit_ddl) {
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return failure(tracked.error());
  TrackedQuery tq = std::move(*tracked);
  const auto& input = tq.connection->input;
  const sources::ConnectorHandle connector = sources::connector_for(input.source);

  const bool read = mode_or_unknown == wire::StatementMode::kRead;
  if (!read && !connector->read_only_refusal.empty()) {
    return failure(std::string(connector->read_only_refusal));
  }
  if (input.read_only && !read) {
    return failure(
        "This connection is read-only. Turn off Read-only in its connection settings before "
        "making changes.");
  }
  if (!mode_or_unknown) {
    if (wire::is_always_read_only(input.source)) {
      return failure(std::string(wire::source_display_name(input.source)) + " connections are read-only.");
    }
    return failure("Unknown transaction mode.");
  }
  const wire::StatementMode mode = *mode_or_unknown;
  if (auto ok = query_analysis::check_manual_statement(statement, mode, input.source); !ok) {
    return failure(ok.error());
  }
  if (connector->implicit_commit_ddl && !allow_implicit_commit_ddl &&
      query_analysis::sql_has_implicit_commit_ddl(statement, input.source)) {
    return failure(std::string(wire::source_display_name(input.source)) +
                   " DDL can commit implicitly. This connector supports reviewed INSERT, UPDATE "
                   "and DELETE only.");
  }
  // A kind that cannot roll back what the statement writes refuses it here, before the history
  // row: the run would otherwise answer a rollback while the change stayed.
  if (mode == wire::StatementMode::kRollback && connector->rollback_check) {
    auto checked = connector->rollback_check(sources::StatementRun{
        statement, mode, tq.watcher, nullptr, input, false, structured_errors, sources::query_timeout_secs()});
    if (!checked) return failure(std::move(checked.error()));
  }
  auto store = registry.workspace_store();
  if (!store) return failure(store.error());
  auto label = build_connection_label(**store, input);
  if (!label) return failure(label.error());
  std::string history_label =
      *label + " [manual " + std::string(wire::statement_mode_name(mode)) + "]";
  if (auto started = record_history_start(*store, query_id, history_label, statement, input.source);
      !started) {
    return failure(started.error());
  }

  auto start = runtime::steady_now();
  runtime::CancelWatcher step_watcher = tq.watcher;
  bool single_dml = query_analysis::sql_is_single_dml(statement, input.source);
  // The step owns copies of what it uses: a lost step may still be running after this returns.
  StatementStep step = [statement = std::string(statement), mode,
                        step_watcher, connection = tq.connection, structured_errors,
                        reg = registry.shared_from_this(), start,
                        single_dml](const StepControl& control) {
    return run_manual_statement_step(statement, mode, step_watcher, connection, structured_errors,
                                     *reg, start, single_dml, control);
  };

  Outcome outcome = failure("");
  if (connector->time_limited) {
    auto race = race_statement_step(std::move(step), &tq.watcher, /*time_limited=*/true);
    switch (race.end) {
      case runtime::RaceEnd::kCancelled: {
        // "Cancelled" only of a statement the server was seen to stop.
        auto cancelled = sources::stop(sources::StopKind::kCancelled,
                                       race.ended_on_server()
                                           ? sources::format_read_stop_message("cancelled", mode)
                                           : sources::format_unconfirmed_cancel_message(mode));
        cancelled.termination_confirmed = race.ended_on_server();
        outcome = failure(std::move(cancelled));
        break;
      }
      case runtime::RaceEnd::kTimedOut:
        outcome = failure(sources::stop(sources::StopKind::kTimedOut,
                                        sources::format_time_limit_stop_message(mode)));
        break;
      case runtime::RaceEnd::kFinished:
        if (race.threw || !race.value) {
          outcome = failure(sources::stop(sources::StopKind::kInterrupted,
                                          sources::format_read_stop_message("interrupted", mode)));
        } else {
          outcome = std::move(*race.value);
        }
        break;
    }
  } else {
    outcome = step(StepControl{std::make_shared<runtime::Interrupt>(), nullptr});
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

}  // namespace

std::expected<wire::QueryResult, sources::StatementError> execute_transaction_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, wire::StatementMode mode, bool structured_errors,
    bool allow_implicit_commit_ddl) {
  return run_transaction_query(registry, connection_id, query_id, statement, mode, structured_errors,
                               allow_implicit_commit_ddl);
}

std::expected<wire::QueryResult, sources::StatementError> execute_tool_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view statement, wire::StatementMode mode) {
  return execute_transaction_query(registry, connection_id, query_id, statement, mode,
                                   /*structured_errors=*/true, /*allow_implicit_commit_ddl=*/false);
}

std::expected<wire::QueryResult, sources::StatementError> execute_reviewed_query(
    ConnectionRegistry& registry, std::string_view connection_id, std::string_view query_id,
    std::string_view sql, std::string_view mode, const ReadKnowledge& knowledge, bool document) {
  const std::optional<wire::StatementMode> parsed = wire::parse_statement_mode(mode);
  if (parsed == wire::StatementMode::kRead) {
    auto r = execute_read_query_core(registry, connection_id, query_id, sql, knowledge,
                                     /*reviewed=*/true, document);
    if (r) wire::unpack_rows(*r);
    return r;
  }
  return run_transaction_query(registry, connection_id, query_id, sql, parsed,
                               /*structured_errors=*/document,
                               /*allow_implicit_commit_ddl=*/document);
}

std::string serialize_manual_query_error(const sources::StatementError& e) {
  return sources::write_statement_error_json(e);
}

}  // namespace tessary::connections
