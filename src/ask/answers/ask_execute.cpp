#include <algorithm>

#include "ask/answers/answers.hpp"
#include "ask/answers/answers_internal.hpp"
#include "ask/ask_plans.hpp"
#include "connections/connection_info.hpp"
#include "connections/query_runs.hpp"
#include "connections/registry.hpp"
#include "conversations/conversations.hpp"
#include "knowledge/knowledge.hpp"
#include "runtime/uuid.hpp"
#include "sources/connector.hpp"

namespace tessary::ask {

namespace {

constexpr std::string_view kAttemptUnavailable = "Attempt is unavailable.";

wire::Value opt_text(const std::optional<std::string>& s) { return s ? wire::Value::string(*s) : wire::Value(); }

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------------

const wire::Value* find_record(const std::vector<wire::Value>& records, std::string_view run_id,
                               std::string_view kind) {
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    const wire::Value* id = r.find("runId");
    const wire::Value* k = r.find("kind");
    if (id && k && id->is_string() && k->is_string() && id->as_string() == run_id && k->as_string() == kind) return &r;
  }
  return nullptr;
}

bool has_record(const std::vector<wire::Value>& records, std::string_view run_id, std::string_view kind) {
  return find_record(records, run_id, kind) != nullptr;
}

const wire::Value* member(const wire::Value& v, std::initializer_list<std::string_view> path) {
  const wire::Value* at = &v;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

std::optional<std::string> string_member(const wire::Value& v, std::initializer_list<std::string_view> path) {
  const wire::Value* at = member(v, path);
  if (!at || !at->is_string()) return std::nullopt;
  return at->as_string();
}

std::optional<std::string> approval_question(const wire::Value& approval) {
  if (auto q = string_member(approval, {"data", "question"})) return q;
  const wire::Value* messages = member(approval, {"data", "payload", "messages"});
  if (!messages || !messages->is_array() || messages->items().size() < 2) return std::nullopt;
  const wire::Value* content = messages->items()[1].is_object() ? messages->items()[1].find("content") : nullptr;
  if (!content || !content->is_string()) return std::nullopt;
  auto parsed = wire::parse_json(content->as_string());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return string_member(*parsed, {"question"});
}

// ---- Failure codes -------------------------------------------------------------------------------

std::optional<std::string> failure_kind(wire::Source kind, std::string_view code) {
  for (const auto& f : sources::connector_for(kind)->correctable_failures) {
    if (f.code == code) return std::string(f.kind);
  }
  return std::nullopt;
}

std::optional<std::string> failure_kind(std::string_view code) {
  for (const wire::Source source : wire::every_source()) {
    if (auto kind = failure_kind(source, code)) return kind;
  }
  return std::nullopt;
}

bool is_correctable_failure(const std::optional<std::string>& code) { return code && failure_kind(*code); }

// ---- ask_execute -----------------------------------------------------------------------------------

Result<wire::QueryResult> ask_execute(connections::ConnectionRegistry& registry, std::string_view id) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto records = load_ai_events(**store);
  if (!records) return fail(records.error());
  if (has_record(*records, id, "query_started")) {
    return fail("This plan has already been submitted. Use Query for a new run.");
  }
  const wire::Value* approved = find_record(*records, id, "approved");
  const wire::Value* generated = approved ? find_record(*records, id, "generated") : nullptr;
  if (!approved || !generated) return fail(std::string(kAttemptUnavailable));
  auto connection_id = string_member(*approved, {"data", "connectionId"});
  if (!connection_id) return fail("Missing connection.");
  const wire::Value* stored_plan = member(*generated, {"data", "plan"});
  wire::Value plan_value = stored_plan ? *stored_plan : wire::Value();
  const wire::Value* refs_value = member(*approved, {"data", "knowledgeRefs"});
  const auto approved_key = string_member(*approved, {"data", "connectionKey"});

  auto live = registry.get_live_connection(*connection_id);
  if (!live) return fail(live.error());
  // The plan was made for the target of the approval: an identifier reused by a connection to
  // another target must not run it there.
  if (!approved_key || *approved_key != connections::connection_key((*live)->input)) {
    return fail("Reconnect the database used for this answer before running its query.");
  }
  auto plan = parse_model_plan(std::move(plan_value), (*live)->input.source);
  if (!plan) return fail(plan.error());
  if (!plan->sql) return fail("This plan requires clarification.");
  if (!refs_value || !refs_value->is_array()) return fail("Invalid knowledge references.");
  auto refs = wire::revision_refs_from_value_array(*refs_value);
  if (!refs) return fail("Invalid knowledge references.");
  auto again = registry.get_live_connection(*connection_id);
  if (!again) return fail(again.error());
  auto context = knowledge::prepare_knowledge_context(**store, *refs, std::nullopt, wire::SelectionMode::kManual,
                                                      (*again)->input);
  if (!context) return fail(context.error());

  const std::string query_id = runtime::new_uuid_v4();
  auto started = wire::Value::object();
  started.add("queryId", wire::Value::string(query_id));
  if (auto r = append_ai_event(**store, id, "query_started", started); !r) return fail(r.error().sentence);

  connections::ReadKnowledge knowledge{std::move(*refs), std::nullopt, wire::SelectionMode::kManual};
  // The read's failure keeps the engine's code beside its sentence; a provider key its answer
  // spelled is masked before anything here sees it.
  bool echoed_secret = false;
  auto outcome = connections::execute_read_query_core(registry, *connection_id, query_id, *plan->sql, knowledge,
                                                      /*reviewed=*/false, /*document=*/false,
                                                      query_analysis::ReadAsker::kAssistant, &echoed_secret);
  if (outcome) wire::unpack_rows(*outcome);

  auto data = wire::Value::object();
  data.add("queryId", wire::Value::string(query_id));
  std::string kind;
  if (outcome) {
    bool saved = conversations::save_conversation_snapshot(**store, id, *outcome).has_value();
    data.add("snapshotSaved", wire::Value::boolean(saved));
    data.add("returnedRows", wire::Value::number(outcome->returned_rows));
    data.add("failureCode", wire::Value());
    data.add("failureKind", wire::Value());
    data.add("correctionEligible", wire::Value::boolean(false));
    kind = "query_completed";
  } else {
    const auto& code = outcome.error().failure_code;
    auto failure = code ? failure_kind((*again)->input.source, *code) : std::nullopt;
    data.add("snapshotSaved", wire::Value::boolean(false));
    data.add("returnedRows", wire::Value());
    data.add("failureCode", opt_text(code));
    data.add("failureKind", opt_text(failure));
    data.add("correctionEligible", wire::Value::boolean(failure.has_value()));
    kind = "query_failed";
  }
  if (echoed_secret) data.add("echoedSecret", wire::Value::boolean(true));
  if (auto r = append_ai_event(**store, id, kind, data); !r) return fail(r.error().sentence);
  if (!outcome) return fail(std::move(outcome.error().message));
  return std::move(*outcome);
}

Result<void> ask_cancel_query(connections::ConnectionRegistry& registry, std::string_view id) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto records = load_ai_events(**store);
  if (!records) return fail(records.error());
  const wire::Value* started = find_record(*records, id, "query_started");
  if (!started) return fail("No query is running for this attempt.");
  auto query_id = string_member(*started, {"data", "queryId"});
  if (!query_id) return fail("Missing query ID.");
  if (auto r = registry.cancel_tracked_query(*query_id); !r) return fail(r.error());
  return {};
}

}  // namespace tessary::ask
