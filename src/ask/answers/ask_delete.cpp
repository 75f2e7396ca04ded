#include <algorithm>

#include "ask/answers/answers.hpp"
#include "ask/answers/answers_internal.hpp"
#include "connections/registry.hpp"
#include "sqlite/sqlite.hpp"
#include "workspace/workspace.hpp"

namespace tessary::ask {

namespace {

constexpr std::string_view kWorkspaceUnavailable = "Workspace unavailable.";
constexpr std::string_view kRecordsUnavailable = "AI records unavailable.";

Result<int64_t> run_count(sqlite::Database& db, std::string_view sql, std::string_view run_id) {
  auto st = db.prepare(sql);
  if (!st || !st->bind(1, run_id)) return fail(std::string(kRecordsUnavailable));
  auto row = st->step();
  if (!row || !*row) return fail(std::string(kRecordsUnavailable));
  return st->column_int64(0);
}

bool delete_run_rows(sqlite::Database& db, std::string_view sql, std::string_view run_id) {
  auto st = db.prepare(sql);
  return st && st->bind(1, run_id) && st->step();
}

std::optional<std::string> text_of(const wire::Value& record, std::string_view key) {
  const wire::Value* v = record.is_object() ? record.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The conversation a run's approval names: its `conversationId`, else (not a string) its run.
bool names_conversation(const wire::Value& record, std::string_view conversation) {
  auto kind = text_of(record, "kind");
  if (kind != "approved" && kind != "schema_discovery_approved") return false;
  if (const wire::Value* c = member(record, {"data", "conversationId"}); c && c->is_string()) {
    return c->as_string() == conversation;
  }
  return text_of(record, "runId") == conversation;
}

// A run that nothing is still working on: its model request ended, its query (if any) ended,
// and every answer request it holds was answered.
bool settled(const std::vector<wire::Value>& records, std::string_view run) {
  std::size_t ended = 0, started = 0, finished = 0, asked = 0, answered = 0;
  for (const auto& r : records) {
    if (text_of(r, "runId") != run) continue;
    auto kind = text_of(r, "kind").value_or("");
    if (kind == "generated" || kind == "failed") ++ended;
    if (kind == "query_started") ++started;
    if (kind == "query_completed" || kind == "query_failed") ++finished;
    if (kind == "answer_requested") ++asked;
    if (kind == "answered" || kind == "answer_failed") ++answered;
  }
  return ended > 0 && (started == 0 || finished > 0) && answered >= asked;
}

}  // namespace

Result<void> ask_delete(connections::ConnectionRegistry& registry, std::string_view id) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  // One lock from the first count to the commit: no record of the run can arrive in between.
  return workspace::with_connection(**store, kWorkspaceUnavailable, [&](sqlite::Database& db) -> Result<void> {
    auto ended = run_count(db,
                           "SELECT count(*) FROM ai_events WHERE run_id=?1 AND json_extract(payload,'$.kind') IN "
                           "('generated','failed')",
                           id);
    if (!ended) return fail(ended.error());
    if (*ended == 0) return fail("Only completed model attempts can be deleted.");
    auto started = run_count(
        db, "SELECT count(*) FROM ai_events WHERE run_id=?1 AND json_extract(payload,'$.kind')='query_started'", id);
    if (!started) return fail(started.error());
    auto finished = run_count(db,
                              "SELECT count(*) FROM ai_events WHERE run_id=?1 AND json_extract(payload,'$.kind') IN "
                              "('query_completed','query_failed')",
                              id);
    if (!finished) return fail(finished.error());
    if (*started > *finished) return fail("Wait for the query to finish before deleting its attempt.");
    if (!db.exec("BEGIN IMMEDIATE")) return fail(std::string(kWorkspaceUnavailable));
    if (!delete_run_rows(db, "DELETE FROM ask_snapshots WHERE run_id=?1", id)) {
      (void)db.exec("ROLLBACK");
      return fail("Snapshot could not be deleted.");
    }
    if (!delete_run_rows(db, "DELETE FROM ai_events WHERE run_id=?1", id) || !db.exec("COMMIT")) {
      (void)db.exec("ROLLBACK");
      return fail("AI records could not be deleted.");
    }
    return {};
  });
}

Result<void> ask_delete_conversation(connections::ConnectionRegistry& registry, std::string_view id) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto records = load_ai_events(**store);
  if (!records) return fail(records.error());
  std::vector<std::string> runs;
  for (const auto& r : *records) {
    if (!names_conversation(r, id)) continue;
    auto run = text_of(r, "runId");
    if (run && std::find(runs.begin(), runs.end(), *run) == runs.end()) runs.push_back(*run);
  }
  if (runs.empty()) return fail("Conversation no longer exists.");
  std::vector<std::string> investigations;
  for (const auto& r : *records) {
    auto kind = text_of(r, "kind");
    if (!kind || !kind->starts_with("investigation_")) continue;
    if (string_member(r, {"data", "conversationId"}) != id) continue;
    if (auto run = text_of(r, "runId")) investigations.push_back(*run);
  }
  for (const auto& run : runs) {
    if (!settled(*records, run)) return fail("Wait for the conversation request to finish before deleting.");
  }
  return workspace::with_connection(**store, kWorkspaceUnavailable, [&](sqlite::Database& db) -> Result<void> {
    if (!db.exec("BEGIN IMMEDIATE")) return fail(std::string(kWorkspaceUnavailable));
    bool ok = true;
    for (const auto& run : runs) {
      ok = ok && delete_run_rows(db, "DELETE FROM ask_snapshots WHERE run_id=?1", run) &&
           delete_run_rows(db, "DELETE FROM ai_events WHERE run_id=?1", run);
    }
    for (const auto& run : investigations) ok = ok && delete_run_rows(db, "DELETE FROM ai_events WHERE run_id=?1", run);
    if (!ok || !db.exec("COMMIT")) {
      (void)db.exec("ROLLBACK");
      return fail("Conversation could not be deleted.");
    }
    return {};
  });
}

}  // namespace tessary::ask
