#include "ask/ask.hpp"
#include "conversations/conversations.hpp"
#include "presentation/presentation.hpp"
#include "sqlite/sqlite.hpp"
#include "workspace/workspace.hpp"

namespace tessary::conversations {

namespace {

constexpr std::string_view kWorkspaceUnavailable = "Workspace unavailable.";

const wire::Value* member(const wire::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

std::optional<std::string> text_member(const wire::Value* v, std::string_view key) {
  const wire::Value* m = v ? member(*v, key) : nullptr;
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// The newest record of `kind` for the run (records are newest first).
const wire::Value* newest(const std::vector<wire::Value>& records, std::string_view run, std::string_view kind) {
  for (const auto& r : records) {
    if (text_member(&r, "runId") == run && text_member(&r, "kind") == kind) return &r;
  }
  return nullptr;
}

}  // namespace

Result<void> save_conversation_snapshot(workspace::WorkspaceStore& store, std::string_view run_id,
                                        const wire::QueryResult& result) {
  const std::string text = wire::write_json(result);
  if (text.size() > kMaxSnapshotBytes) return fail("Result exceeds conversation snapshot limit.");
  return workspace::with_connection(store, kWorkspaceUnavailable, [&](sqlite::Database& db) -> Result<void> {
    auto sum = db.prepare("SELECT coalesce(sum(length(CAST(payload AS BLOB))),0) FROM ask_snapshots");
    auto row = sum ? sum->step() : sqlite::Expected<bool>(false);
    if (!sum || !row || !*row) return fail("Snapshot storage unavailable.");
    if (static_cast<uint64_t>(sum->column_int64(0)) + text.size() > kMaxSnapshotTotalBytes) {
      return fail("Conversation snapshot storage is full.");
    }
    auto insert = db.prepare("INSERT INTO ask_snapshots(run_id,payload) VALUES (?1,?2)");
    if (!insert || !insert->bind_all(run_id, text) || !insert->step()) return fail("Result snapshot could not be saved.");
    return {};
  });
}

Result<std::vector<wire::ConversationResult>> load_conversation_results(workspace::WorkspaceStore& store,
                                                                        std::string_view conversation_id) {
  auto records = ask::load_ai_events(store);
  if (!records) return fail(records.error());
  std::vector<std::string> runs;
  for (const auto& r : *records) {
    if (text_member(&r, "kind") != "approved") continue;
    auto run = text_member(&r, "runId");
    auto conversation = text_member(member(r, "data"), "conversationId");
    if (!conversation) conversation = run;
    if (conversation == conversation_id && run) runs.push_back(*run);
  }
  using Snapshots = std::vector<std::pair<std::string, std::string>>;
  auto snapshots = workspace::with_connection(store, kWorkspaceUnavailable, [&](sqlite::Database& db) -> Result<Snapshots> {
    Snapshots out;
    std::size_t total = 0;
    for (const auto& run : runs) {
      auto st = db.prepare("SELECT payload FROM ask_snapshots WHERE run_id=?1");
      if (!st || !st->bind(1, run)) return fail("Snapshot unavailable.");
      auto row = st->step();
      if (!row) return fail("Snapshot unavailable.");
      if (!*row) continue;
      std::string payload = st->column_text(0);
      total += payload.size();
      if (total > kMaxConversationLoadBytes) break;
      out.emplace_back(run, std::move(payload));
    }
    return out;
  });
  if (!snapshots) return fail(snapshots.error());
  std::vector<wire::ConversationResult> out;
  for (auto& [run, payload] : *snapshots) {
    auto result = wire::read_json<wire::QueryResult>(payload);
    if (!result) return fail("Invalid result snapshot.");
    std::optional<wire::ChartSpec> chart;
    if (const wire::Value* generated = newest(*records, run, "generated")) {
      const wire::Value* plan = member(*generated, "data");
      plan = plan ? member(*plan, "plan") : nullptr;
      const wire::Value* visualization = plan ? member(*plan, "visualization") : nullptr;
      if (visualization) {
        auto spec = read_chart_spec(*visualization);
        if (spec) chart = std::move(*spec);  // an unreadable request is only no chart
      }
    }
    std::string query_id = run;
    if (const wire::Value* completed = newest(*records, run, "query_completed")) {
      if (auto q = text_member(member(*completed, "data"), "queryId")) query_id = *q;
    }
    auto presentation = presentation::build_presentation(query_id, *result, chart);
    if (!presentation) return fail(presentation.error());
    std::optional<wire::Source> source;
    if (const wire::Value* approved = newest(*records, run, "approved")) {
      const wire::Value* data = member(*approved, "data");
      source = wire::stored_source(data ? member(*data, "source") : nullptr);
    }
    out.push_back({run, source, std::move(*result), std::move(*presentation)});
  }
  return out;
}

}  // namespace tessary::conversations
