#include <algorithm>
#include <cstdio>
#include <set>

#include "ai_context/ai_context.hpp"
#include "ask/ask.hpp"
#include "ask/ask_internal.hpp"
#include "connections/connection_info.hpp"
#include "connections/query_plans.hpp"
#include "connections/registry.hpp"
#include "connections/schema_discovery.hpp"
#include "connections/settings_changes.hpp"
#include "knowledge/knowledge.hpp"
#include "platform/http_client.hpp"
#include "providers/providers.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "settings/provider_keys.hpp"
#include "sources/connector.hpp"
#include "sql/text_util.hpp"

namespace tessary::ask {

namespace {

using connections::ConnectionRegistry;
using P = QueryAssistPurpose;

constexpr std::string_view kApprovalUnavailable = "Approval state unavailable.";
constexpr std::string_view kRequestUnavailable = "Request state unavailable.";
constexpr std::string_view kCancelled = "Model request cancelled. The provider may have already received the payload.";
constexpr std::string_view kSendFailed = "Model request failed or timed out. No retry was sent.";

// Appends a key to the JSON object that is the content of the user message.
Result<void> append_to_user_object(wire::Value& user, std::string key, wire::Value value) {
  user.add(std::move(key), std::move(value));
  return {};
}

void log_trim_failure(const std::string& sentence) { std::fprintf(stderr, "query assistance: %s\n", sentence.c_str()); }

struct Outcome {
  AssistAnswer answer;
  providers::TokenUsage usage;
  std::optional<std::string> returned_model;
};

// The one HTTP exchange and the checks on its answer.
// `echoed_secret`: the answer repeated the request's key (masked before anything read it).
Result<Outcome> request_model(const PendingAssist& p, const runtime::CancelWatcher& cancel, bool& echoed_secret) {
  auto client = providers::build_model_client();
  if (!client) return fail(client.error());
  auto request = providers::apply_provider_headers(p.provider, p.api_key, providers::model_post(p.endpoint, p.body_text));
  auto response = providers::read_model_response(*client, request, kSendFailed, &cancel, &echoed_secret);
  if (!response) return fail(response.error().sentence);
  auto completion = providers::check_model_completion(p.provider, std::move(*response));
  if (!completion) return fail(completion.error().sentence);
  auto answer = validate_assist_output(completion->plan, p.kind, p.purpose, p.allow_changes);
  if (!answer) return fail(answer.error());
  if (answer->sql) {
    auto scoped = ai_context::validate_proposal_scope(*answer->sql, p.kind, p.selected_namespace);
    if (!scoped) return fail(scoped.error());
    if (auto names = ai_context::validate_proposal_names(*scoped, p.kind, p.catalog_rows); !names) {
      return fail(names.error());
    }
    if (p.scope == QueryAssistScope::kSelection && p.purpose != P::kExplain && !answer->sql->empty()) {
      auto framed = normalize_assist_sql(*answer->sql, p.kind);
      if (!framed) return fail(framed.error());
      answer->sql = std::move(*framed);
    }
  }
  return Outcome{std::move(*answer), completion->usage, completion->model};
}

}  // namespace

std::string write_assist_preview(const QueryAssistPreview& preview) {
  std::string out = "{\"id\":";
  out += wire::to_json(wire::Value::string(preview.id));
  out += ",\"endpoint\":";
  out += wire::to_json(wire::Value::string(preview.endpoint));
  out += ",\"body\":";
  out += preview.body_text;
  out += '}';
  return out;
}

namespace {

// The request's key (the saved one when it asks for it) and the provider's endpoint; a provider
// that needs a key refuses a request without one.
Result<std::string> assist_endpoint(ConnectionRegistry& registry, QueryAssistRequest& request) {
  if (request.use_saved_key && request.api_key.empty() && request.provider != "ollama") {
    auto store = registry.workspace_store();
    if (!store) return fail(store.error());
    auto key = settings::resolve_provider_api_key(**store, request.provider, request.base_url);
    if (!key) return fail(key.error());
    request.api_key = std::move(*key);
  }
  auto endpoint = providers::resolve_provider_endpoint(request.provider, request.base_url, request.model);
  if (!endpoint) return fail(endpoint.error());
  if ((request.provider == "openai" || request.provider == "claude" || request.provider == "gemini") &&
      blank(request.api_key)) {
    return fail("Enter this provider\u2019s API key for this call.");
  }
  return endpoint;
}

// The schema and knowledge an assist request carries (none for explain): the focused rows of
// the chosen tables, the knowledge they bring, and the fingerprint of the captured schema.
struct AssistContext {
  std::vector<wire::Row> focused_rows;
  std::vector<wire::RevisionRef> knowledge_refs;
  std::vector<knowledge::Revision> revisions;
  std::optional<std::string> schema_hash;
  bool schema_partial = false;
};

Result<AssistContext> assist_context(ConnectionRegistry& registry, const QueryAssistRequest& request,
                                     const AssistInput& input, const wire::ConnectionInput& connection) {
  AssistContext out;
  if (request.purpose == P::kExplain) return out;
  auto captured = connections::require_captured_schema(registry, request.connection_id);
  if (!captured) return fail(captured.error());
  auto chosen = ask_working_rows(captured->rows, request.tables, request.schema_name);
  if (!chosen) return fail(chosen.error());
  std::string focus_text = request.question + "\n" + input.sql + "\n" + input.error.value_or("");
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto latest = knowledge::prepare_latest_knowledge_context(**store, connection);
  if (!latest) return fail(latest.error());
  auto relationships = connections::captured_relationships_or_empty(registry, request.connection_id);
  std::vector<ai_context::RelationshipEnds> ends;
  ends.reserve(relationships.size());
  for (const auto& r : relationships) ends.push_back({r.source_schema, r.source_table, r.target_schema, r.target_table});
  auto focused = ai_context::focus_relevant_tables(*chosen, {}, focus_text, *latest, request.knowledge_refs, ends,
                                                   kAssistFocusBudget);
  out.knowledge_refs = request.knowledge_refs;
  out.knowledge_refs.insert(out.knowledge_refs.end(), focused.knowledge.begin(), focused.knowledge.end());
  auto context =
      knowledge::prepare_knowledge_context(**store, out.knowledge_refs, std::nullopt, wire::SelectionMode{}, connection);
  if (!context) return fail(context.error());
  out.revisions = std::move(*context);
  auto hash = connections::schema_fingerprint(captured->rows);
  if (!hash) return fail(hash.error());
  out.schema_hash = std::move(*hash);
  auto summary = registry.captured_schema_summary(request.connection_id);
  out.schema_partial = focused.chosen < focused.total || (summary && *summary && (*summary)->partial);
  out.focused_rows = std::move(focused.rows);
  return out;
}

// The request body in the provider's form, within 256 KiB: the user object with the selected
// namespace of a catalog-scoped kind (but for explain) and, for a performance review, its evidence
// or a note that there is none.
Result<wire::Value> assist_body(const QueryAssistRequest& request, wire::Source kind, const AssistInput& input,
                                const AssistContext& context, std::vector<std::pair<std::string, std::string>> pairs,
                                const wire::ConnectionInput& connection, std::optional<wire::Value> evidence) {
  PromptInputs in;
  in.purpose = request.purpose;
  in.kind = kind;
  in.question = request.question;
  in.columns = &context.focused_rows;
  in.schema_partial = context.schema_partial;
  in.knowledge = &context.revisions;
  in.sql = input.sql;
  in.scope = request.scope;
  in.error = input.error;
  in.relationships = std::move(pairs);
  auto user = query_assist_user_object(in);
  const bool catalog_scoped = sources::connector_for(kind)->catalog_scoped;
  auto selected = ask_selected_namespace(catalog_scoped && request.purpose != P::kExplain, connection.database);
  if (!selected) return fail(selected.error());
  if (*selected) (void)append_to_user_object(user, "selectedNamespace", std::move(**selected));
  if (request.purpose == P::kPerformance) {
    if (!evidence) {
      evidence = wire::Value::object();
      evidence->add("status", wire::Value::string("unavailable"));
      evidence->add("reason", wire::Value::string("No planner evidence was captured; guidance only."));
    }
    (void)append_to_user_object(user, "performanceEvidence", std::move(*evidence));
  }
  auto neutral = providers::neutral_model_body(request.provider, request.model,
                                               query_assist_system_text(request.purpose, kind, request.allow_changes),
                                               wire::to_json(user), "query_assistance", query_assist_answer_schema(), 2048);
  return providers::build_model_request(request.provider, std::move(neutral));
}

// Keeps the preview under a new id: expired previews go first (on every prepare, send and revoke,
// so no abandoned key lingers), and a full list refuses it.
Result<std::string> keep_pending_assist(QueryAssistState& assist, PendingAssist p) {
  auto pending = assist.pending.lock();
  if (!pending) return fail(std::string(kApprovalUnavailable));
  std::erase_if(**pending, [](const auto& entry) { return expired(entry.second.created_at); });
  if ((*pending)->size() >= kMaxPendingAssists) return fail("Revoke an outstanding preview first.");
  std::string id = runtime::new_uuid_v4();
  (*pending)->emplace(id, std::move(p));
  return id;
}

}  // namespace

Result<QueryAssistPreview> prepare_query_assist(ConnectionRegistry& registry, QueryAssistState& assist,
                                                QueryAssistRequest request, std::optional<wire::Value> evidence) {
  auto endpoint = assist_endpoint(registry, request);
  if (!endpoint) return fail(endpoint.error());
  auto input = check_assist_input(request);
  if (!input) return fail(input.error());
  auto live = registry.get_live_connection(request.connection_id);
  if (!live) return fail(live.error());
  const wire::Source kind = (*live)->input.source;
  if (request.allow_changes && sources::connector_for(kind)->json_queries) {
    return fail("AI change drafts are available for SQL connections only.");
  }
  auto context = assist_context(registry, request, *input, (*live)->input);
  if (!context) return fail(context.error());

  // The connection as it is now: its key and the relationships of the focused tables.
  live = registry.get_live_connection(request.connection_id);
  if (!live) return fail(live.error());
  const wire::ConnectionInput& connection = (*live)->input;
  auto pairs = request.purpose == P::kExplain
                   ? std::vector<std::pair<std::string, std::string>>{}
                   : focused_relationship_pairs(connections::captured_relationships_or_empty(registry, request.connection_id),
                                                context->focused_rows);
  auto body = assist_body(request, kind, *input, *context, std::move(pairs), connection, std::move(evidence));
  if (!body) return fail(body.error());
  std::string body_text = wire::to_json(*body);
  if (body_text.size() > kMaxAssistBodyBytes) {
    return fail("The AI request exceeds the 256 KiB context limit. Shorten the SQL or reduce knowledge context.");
  }

  PendingAssist p;
  p.catalog_rows = std::move(context->focused_rows);
  p.connection_id = request.connection_id;
  p.connection_key = connections::connection_key(connection);
  p.provider = request.provider;
  p.requested_model = request.model;
  p.endpoint = *endpoint;
  p.api_key = request.provider == "ollama" ? std::string() : request.api_key;
  p.knowledge_refs = std::move(context->knowledge_refs);
  if (request.purpose != P::kExplain) {
    p.tables = request.tables;
    p.schema_name = request.schema_name;
  }
  p.sql = input->sql;
  if (sources::connector_for(kind)->catalog_scoped) p.selected_namespace = connection.database;
  p.schema_hash = std::move(context->schema_hash);
  p.error = input->error;
  p.body = std::move(*body);
  p.body_text = body_text;
  p.created_at = now_ms();
  p.scope = request.scope;
  p.allow_changes = request.allow_changes;
  p.purpose = request.purpose;
  p.kind = kind;
  auto id = keep_pending_assist(assist, std::move(p));
  if (!id) return fail(id.error());
  return QueryAssistPreview{std::move(*id), std::move(*endpoint), std::move(body_text)};
}

namespace {

// The plan of the request's SQL as evidence for a performance review.
Result<wire::Value> collect_performance_evidence(ConnectionRegistry& registry, const QueryAssistRequest& request,
                                                 const std::optional<std::string>& plan_query_id) {
  if (!plan_query_id) return fail("Missing performance query identifier.");
  if (!runtime::is_uuid_text(*plan_query_id)) return fail("Invalid performance query identifier.");
  if (auto input = check_assist_input(request); !input) return fail(input.error());
  auto live = registry.get_live_connection(request.connection_id);
  if (!live) return fail(live.error());
  auto captured = connections::require_captured_schema(registry, request.connection_id);
  if (!captured) return fail(captured.error());
  auto hash = connections::schema_fingerprint(captured->rows);
  if (!hash) return fail(hash.error());
  const wire::Source kind = (*live)->input.source;
  auto evidence = wire::Value::object();
  if (sources::connector_for(kind)->plan != sources::PlanRoute::kNone) {
    auto plan = connections::explain_query(registry, request.connection_id, *plan_query_id, request.sql);
    if (plan) {
      evidence.add("status", wire::Value::string("estimatedPlan"));
      evidence.add("source", wire::source_value(kind));
      auto columns = wire::Value::array();
      for (const auto& c : plan->columns) {
        auto o = wire::Value::object();
        o.add("name", wire::Value::string(c.name));
        o.add("key", wire::Value::string(c.key));
        o.add("dataType", wire::Value::string(c.data_type));
        columns.push_back(std::move(o));
      }
      evidence.add("columns", std::move(columns));
      auto rows = wire::Value::array();
      bool truncated = plan->truncated;
      std::size_t bytes = 0;
      for (const auto& row : plan->rows) {
        auto cells = wire::Value::array();
        for (const auto& c : row) cells.push_back(c ? wire::Value::string(*c) : wire::Value());
        std::size_t len = wire::to_json(cells).size();
        if (rows.items().size() >= 100 || bytes + len > 65536) {
          truncated = true;
          break;
        }
        bytes += len;
        rows.push_back(std::move(cells));
      }
      evidence.add("rows", std::move(rows));
      evidence.add("truncated", wire::Value::boolean(truncated));
    } else {
      evidence.add("status", wire::Value::string("unavailable"));
      evidence.add("reason", wire::Value::string(plan.error()));
    }
  } else {
    evidence.add("status", wire::Value::string("unsupported"));
    evidence.add("reason", wire::Value::string("This connector has no query plan. Provide source-specific guidance "
                                               "without measured timing claims."));
  }
  evidence.add("measuredExecution", wire::Value::boolean(false));
  auto after = registry.get_live_connection(request.connection_id);
  if (!after) return fail(after.error());
  auto recaptured = connections::require_captured_schema(registry, request.connection_id);
  if (!recaptured) return fail(recaptured.error());
  auto rehash = connections::schema_fingerprint(recaptured->rows);
  if (!rehash) return fail(rehash.error());
  if (after->get() != live->get() || *rehash != *hash) {
    return fail("Connection or schema changed while collecting the plan; retry the review.");
  }
  return evidence;
}

}  // namespace

Result<QueryAssistPreview> query_assist_prepare(ConnectionRegistry& registry, QueryAssistState& assist,
                                                QueryAssistRequest request,
                                                const std::optional<std::string>& plan_query_id) {
  if (request.purpose != P::kPerformance) return prepare_query_assist(registry, assist, std::move(request));
  auto evidence = collect_performance_evidence(registry, request, plan_query_id);
  if (!evidence) return fail(evidence.error());
  return prepare_query_assist(registry, assist, std::move(request), std::move(*evidence));
}

Result<void> query_assist_revoke(QueryAssistState& assist, std::string_view id) {
  auto request_lock = assist.request_lock.lock();
  if (!request_lock) return fail(std::string(kRequestUnavailable));
  {
    auto pending = assist.pending.lock();
    if (!pending) return fail(std::string(kApprovalUnavailable));
    if (auto it = (*pending)->find(id); it != (*pending)->end()) (*pending)->erase(it);
    std::erase_if(**pending, [](const auto& entry) { return expired(entry.second.created_at); });
  }
  auto running = assist.running.lock();
  if (!running) return fail(std::string(kRequestUnavailable));
  if (auto it = (*running)->find(id); it != (*running)->end()) {
    it->second.fire_always();
    (*running)->erase(it);
  }
  return {};
}

Result<void> recheck_assist_preview(ConnectionRegistry& registry, wire::Source kind, std::string_view connection_id,
                                    std::string_view connection_key, const std::optional<std::string>& schema_hash) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  if ((*live)->input.source != kind || connections::connection_key((*live)->input) != connection_key) {
    return fail("The Query connection changed since preview. Prepare another request.");
  }
  if (!schema_hash) return {};
  auto captured = connections::require_captured_schema(registry, connection_id);
  if (!captured) return fail(captured.error());
  auto hash = connections::schema_fingerprint(captured->rows);
  if (!hash) return fail(hash.error());
  if (*hash != *schema_hash) return fail("Schema changed since preview. Prepare another request.");
  return {};
}

Result<AssistAnswer> query_assist_send(ConnectionRegistry& registry, QueryAssistState& assist, std::string_view id) {
  PendingAssist p;
  runtime::CancelWatcher cancel;
  std::shared_ptr<workspace::WorkspaceStore> store;
  {
    // The approval phase: a revoke runs wholly before it or wholly after the cancel handle is
    // stored.
    auto request_lock = assist.request_lock.lock();
    if (!request_lock) return fail(std::string(kRequestUnavailable));
    {
      auto pending = assist.pending.lock();
      if (!pending) return fail(std::string(kApprovalUnavailable));
      auto it = (*pending)->find(id);
      if (it == (*pending)->end()) return fail("Preview was revoked or already used.");
      p = std::move(it->second);
      (*pending)->erase(it);
      std::erase_if(**pending, [](const auto& entry) { return expired(entry.second.created_at); });
    }
    if (expired(p.created_at)) return fail("Preview expired. Prepare another payload.");
    if (auto r = recheck_assist_preview(registry, p.kind, p.connection_id, p.connection_key, p.schema_hash); !r) {
      return fail(r.error());
    }
    auto s = registry.workspace_store();
    if (!s) return fail(s.error());
    store = *s;
    auto live = registry.get_live_connection(p.connection_id);
    if (!live) return fail(live.error());
    auto approved = wire::Value::object();
    approved.add("purpose", wire::Value::string(std::string(assist_purpose_name(p.purpose))));
    approved.add("scope", wire::Value::string(std::string(assist_scope_name(p.scope))));
    approved.add("source", wire::source_value(p.kind));
    approved.add("provider", wire::Value::string(p.provider));
    approved.add("requestedModel", wire::Value::string(p.requested_model));
    approved.add("connectionId", wire::Value::string(p.connection_id));
    approved.add("connectionKey", wire::Value::string(p.connection_key));
    approved.add("database", wire::Value::string((*live)->input.database));
    approved.add("schemaHash", opt_value(p.schema_hash));
    approved.add("knowledgeRefs", refs_value(p.knowledge_refs));
    approved.add("tables", texts_value(p.tables));
    approved.add("schemaName", opt_value(p.schema_name));
    approved.add("sql", wire::Value::string(p.sql));
    approved.add("error", opt_value(p.error));
    approved.add("allowChanges", wire::Value::boolean(p.allow_changes));
    if (auto r = append_ai_event(*store, id, "query_assist_approved", approved); !r) return fail(r.error().sentence);
    auto signal = runtime::make_cancel_signal();
    cancel = signal.watcher;
    auto running = assist.running.lock();
    if (!running) return fail(std::string(kRequestUnavailable));
    (**running)[std::string(id)] = std::move(signal.trigger);
  }

  bool echoed_secret = false;
  auto outcome = request_model(p, cancel, echoed_secret);
  const bool cancelled = cancel.is_cancelled();
  {
    auto running = assist.running.lock();
    if (!running) return fail(std::string(kRequestUnavailable));
    if (auto it = (*running)->find(id); it != (*running)->end()) (*running)->erase(it);
  }
  auto failed = [&](const std::string& reason, bool was_cancelled, bool stale) -> Result<AssistAnswer> {
    auto data = wire::Value::object();
    data.add("reason", wire::Value::string(reason));
    data.add("cancelled", wire::Value::boolean(was_cancelled));
    if (stale) data.add("stale", wire::Value::boolean(true));
    if (echoed_secret) data.add("echoedSecret", wire::Value::boolean(true));
    auto r = append_ai_event(*store, id, "query_assist_failed", data);
    if (!r && !stale && !r.error().record_kept) return fail(r.error().sentence);
    if (!r && r.error().record_kept) log_trim_failure(r.error().sentence);
    return fail(reason);
  };
  if (cancelled) return failed(std::string(kCancelled), true, false);
  if (!outcome) return failed(outcome.error(), false, false);
  if (auto r = recheck_assist_preview(registry, p.kind, p.connection_id, p.connection_key, p.schema_hash); !r) {
    return failed(r.error(), false, true);
  }
  const AssistAnswer& a = outcome->answer;
  auto data = wire::Value::object();
  data.add("purpose", wire::Value::string(std::string(assist_purpose_name(a.purpose))));
  data.add("sql", opt_value(a.sql));
  data.add("explanation", wire::Value::string(a.explanation));
  data.add("assumptions", texts_value(a.assumptions));
  data.add("clarification", opt_value(a.clarification));
  data.add("change", opt_value(a.change));
  data.add("usage", providers::token_usage_value(outcome->usage));
  data.add("returnedModel", opt_value(outcome->returned_model));
  if (echoed_secret) data.add("echoedSecret", wire::Value::boolean(true));
  if (auto r = append_ai_event(*store, id, "query_assist_generated", data); !r) {
    // When only the trimming of old runs failed the outcome is stored: the answer is returned.
    if (!r.error().record_kept) return fail(r.error().sentence);
    log_trim_failure(r.error().sentence);
  }
  return std::move(outcome->answer);
}

}  // namespace tessary::ask
