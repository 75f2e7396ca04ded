#include <array>
#include <unordered_map>

#include "ask/answers/answers.hpp"
#include "ask/answers/answers_internal.hpp"
#include "ask/ask_plans.hpp"
#include "connections/connection_info.hpp"
#include "connections/registry.hpp"
#include "conversations/conversations.hpp"
#include "workspace/workspace.hpp"

namespace tessary::ask {

namespace {

constexpr std::array<std::string_view, 25> kShownKeys = {
    "plan",          "goal",          "runs",           "steps",          "source",
    "reason",        "answer",        "question",       "database",       "cancelled",
    "conclusion",    "sharedRows",    "parentRunId",    "failureCode",    "failureKind",
    "connectionId",  "knowledgeUsed", "snapshotSaved",  "sharedColumns",  "conversationId",
    "requestedModel", "resultComplete", "schemaSelection", "knowledgeSkipped", "correctionEligible"};
constexpr std::array<std::string_view, 9> kAttemptKeys = {"stage",     "usage",     "status",       "attempt",      "executed",
                                                          "rawOutput", "truncated", "finishReason", "returnedModel"};

wire::Value* child(wire::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (auto& m : v.members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::optional<std::string> text_of(const wire::Value& record, std::string_view key) {
  const wire::Value* v = record.is_object() ? record.find(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// One source per run: every approval of the run names the same readable kind.
struct RunSource {
  std::optional<wire::Source> source;
  bool mixed = false;
};

// Usable SQL: a text of at most 64 KiB that is not only white space (handed back untrimmed).
std::optional<std::string> usable_sql(const wire::Value* v) {
  if (!v || !v->is_string() || v->as_string().size() > 65536) return std::nullopt;
  if (workspace::trim_unicode(v->as_string()).empty()) return std::nullopt;
  return v->as_string();
}

// The common steps of both reuse commands: the open connection, the records, and an approval of
// the run made on the same target.
Result<std::vector<wire::Value>> reuse_records(connections::ConnectionRegistry& registry, std::string_view id,
                                               std::string_view connection_id, std::string_view no_context,
                                               std::string_view reconnect) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto records = load_ai_events(**store);
  if (!records) return fail(records.error());
  const std::string key = connections::connection_key((*live)->input);
  const wire::Value* approved = find_record(*records, id, "approved");
  if (!approved) return fail(std::string(no_context));
  auto approved_key = string_member(*approved, {"data", "connectionKey"});
  if (!approved_key || *approved_key != key) return fail(std::string(reconnect));
  return records;
}

}  // namespace

bool ask_record_key_allowed(bool model_attempt, std::string_view key) {
  for (auto k : kShownKeys) {
    if (k == key) return true;
  }
  if (!model_attempt) return false;
  for (auto k : kAttemptKeys) {
    if (k == key) return true;
  }
  return false;
}

void strip_ask_record_keys(wire::Value& object, bool model_attempt) {
  if (!object.is_object()) return;
  std::erase_if(object.members(), [&](const wire::Member& m) { return !ask_record_key_allowed(model_attempt, m.key); });
}

Result<std::vector<wire::Value>> ask_records(connections::ConnectionRegistry& registry) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto records = load_ai_events(**store);
  if (!records) return fail(records.error());

  std::unordered_map<std::string, RunSource> sources;
  for (const auto& r : *records) {
    if (text_of(r, "kind") != "approved") continue;
    auto run = text_of(r, "runId");
    if (!run) continue;
    auto source = wire::stored_source(member(r, {"data", "source"}));
    auto [it, fresh] = sources.try_emplace(*run);
    if (!source) {
      it->second.mixed = true;
    } else if (fresh) {
      it->second.source = source;
    } else if (it->second.source != source) {
      it->second.mixed = true;
    }
  }

  for (auto& r : *records) {
    if (text_of(r, "kind") != "generated") continue;
    wire::Value* plan = child(r, "data") ? child(*child(r, "data"), "plan") : nullptr;
    if (!plan) continue;
    if (wire::Value* analytics = child(*plan, "analytics"); analytics && analytics->is_object()) {
      std::erase_if(analytics->members(),
                    [](const wire::Member& m) { return m.key == "countColumns" || m.key == "supportingColumns"; });
    }
    auto run = text_of(r, "runId");
    if (!run) continue;
    auto it = sources.find(*run);
    if (it == sources.end() || it->second.mixed || !it->second.source) continue;
    auto parsed = parse_model_plan(*plan, *it->second.source);
    if (!parsed || !parsed->analytics || parsed->analytics->count_columns.empty()) continue;
    if (wire::Value* analytics = child(*plan, "analytics")) {
      *analytics = conversations::analytics_value(*parsed->analytics);
    } else {
      plan->add("analytics", conversations::analytics_value(*parsed->analytics));
    }
  }

  for (auto& r : *records) {
    const bool attempt = text_of(r, "kind") == "model_attempt";
    wire::Value* data = child(r, "data");
    if (!data) continue;
    if (text_of(r, "kind") == "approved") {
      wire::Value* question = child(*data, "question");
      if (!question || question->is_null()) {
        // The approval without its own question: the one the stored request carried.
        wire::Value probe = wire::Value::object();
        if (const wire::Value* payload = data->find("payload")) {
          auto inner = wire::Value::object();
          inner.add("payload", *payload);
          probe.add("data", std::move(inner));
        }
        if (auto restored = approval_question(probe)) {
          if (question) {
            *question = wire::Value::string(*restored);
          } else {
            data->add("question", wire::Value::string(*restored));
          }
        }
      }
    }
    strip_ask_record_keys(*data, attempt);
  }
  return records;
}

Result<std::string> ask_result_sql(connections::ConnectionRegistry& registry, std::string_view id,
                                   std::string_view connection_id) {
  auto records = reuse_records(
      registry, id, connection_id, "This answer has no saved query context. You can still copy its SQL.",
      "Reconnect the database used for this answer before opening or saving its query. You can still copy the SQL.");
  if (!records) return fail(records.error());
  if (!has_record(*records, id, "query_completed")) return fail("This answer has no completed query to reuse.");
  const wire::Value* generated = find_record(*records, id, "generated");
  auto sql = generated ? usable_sql(member(*generated, {"data", "plan", "sql"})) : std::nullopt;
  if (!sql) return fail("This answer has no complete saved SQL. Try the question again.");
  return *sql;
}

Result<std::string> ask_recovery_sql(connections::ConnectionRegistry& registry, std::string_view id,
                                     uint32_t attempt, std::string_view connection_id) {
  auto records = reuse_records(
      registry, id, connection_id, "This attempt has no saved query context. Copy the proposal to inspect it.",
      "Reconnect the database used for this question before opening its proposal. You can still copy the SQL.");
  if (!records) return fail(records.error());
  for (const auto& r : *records) {
    if (text_of(r, "runId") != id || text_of(r, "kind") != "model_attempt") continue;
    if (string_member(r, {"data", "stage"}) != "planning") continue;
    const wire::Value* n = member(r, {"data", "attempt"});
    if (!n || !n->is_number() || n->number_text() != std::to_string(attempt)) continue;
    const wire::Value* executed = member(r, {"data", "executed"});
    if (!executed || !executed->is_bool() || executed->as_bool()) continue;
    if (string_member(r, {"data", "status"}) == "accepted") continue;
    auto sql = usable_sql(member(r, {"data", "plan", "sql"}));
    if (!sql) return fail("This attempt has no complete SQL proposal. Try the question again.");
    return *sql;
  }
  return fail("No rejected query proposal is available for this attempt.");
}

}  // namespace tessary::ask
