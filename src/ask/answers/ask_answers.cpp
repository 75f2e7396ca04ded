#include "ask/answers/answers.hpp"
#include "ask/answers/answers_internal.hpp"
#include "ask/ask_plans.hpp"
#include "connections/registry.hpp"
#include "connections/settings_changes.hpp"
#include "conversations/conversations.hpp"
#include "presentation/presentation.hpp"
#include "wire/evidence.hpp"
#include "wire/record.hpp"

namespace tessary::ask {

Result<knowledge::EvidenceCandidate> evidence_candidate(connections::RetainedQueryResult r) {
  knowledge::EvidenceCandidate e;
  auto revisions = wire::read_json<std::vector<knowledge::Revision>>(r.knowledge_json);
  if (!revisions) return fail(std::string(knowledge::kStorageUnavailable));
  if (r.knowledge_mode) {
    auto mode = wire::enum_from_name<wire::SelectionMode>(*r.knowledge_mode);
    if (!mode) return fail(std::string(knowledge::kStorageUnavailable));
    e.knowledge_mode = *mode;
  }
  e.query_id = std::move(r.query_id);
  e.connection_id = std::move(r.connection_id);
  e.connection_label = std::move(r.connection_label);
  e.connection = {r.connection.source,   std::move(r.connection.host), r.connection.port,
                  std::move(r.connection.database), std::move(r.connection.user),
                  r.connection.tls,      r.connection.custom_ca,       std::move(r.connection.file_snapshot)};
  e.executed_at = r.executed_at;
  e.sql = std::move(r.sql);
  e.schema_fingerprint = std::move(r.schema_fingerprint);
  e.schema_partial = r.schema_partial;
  e.schema_observed_at = r.schema_observed_at;
  e.knowledge = std::move(*revisions);
  e.result = std::move(r.result);
  e.parent_run_id = std::move(r.parent_run_id);
  return e;
}

Result<wire::Presentation> build_ask_presentation(connections::ConnectionRegistry& registry, std::string_view id) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto records = load_ai_events(**store);
  if (!records) return fail(records.error());
  const wire::Value* completed = find_record(*records, id, "query_completed");
  if (!completed) return fail("No completed result for this attempt.");
  const wire::Value* generated = find_record(*records, id, "generated");
  if (!generated) return fail("Missing query plan.");
  auto query_id = string_member(*completed, {"data", "queryId"});
  if (!query_id) return fail("Missing query ID.");
  auto retained = connections::lookup_result_for_evidence(registry, *query_id);
  if (!retained) return fail(retained.error());
  const wire::Value* stored_plan = member(*generated, {"data", "plan"});
  wire::Value plan_value = stored_plan ? *stored_plan : wire::Value();
  auto live = registry.get_live_connection(retained->connection_id);
  if (!live) return fail(live.error());
  auto plan = parse_model_plan(std::move(plan_value), (*live)->input.source);
  if (!plan) return fail(plan.error());
  return presentation::build_presentation(*query_id, retained->result, plan->visualization);
}

Result<knowledge::SavedRun> ask_save_evidence(connections::ConnectionRegistry& registry, std::string_view id,
                                              std::string_view title) {
  auto store = registry.workspace_store();
  if (!store) return fail(store.error());
  auto records = load_ai_events(**store);
  if (!records) return fail(records.error());
  const wire::Value* completed = find_record(*records, id, "query_completed");
  if (!completed) return fail("No completed query for this attempt.");
  auto query_id = string_member(*completed, {"data", "queryId"});
  if (!query_id) return fail("Missing query identifier.");
  const wire::Value* approved = find_record(*records, id, "approved");
  if (!approved) return fail("Missing approved payload.");
  const wire::Value* generated = find_record(*records, id, "generated");
  if (!generated) return fail("Missing generated plan.");
  auto endpoint = string_member(*approved, {"data", "endpoint"});
  if (!endpoint) return fail("Missing provider.");
  auto model = string_member(*approved, {"data", "requestedModel"});
  if (!model) model = string_member(*approved, {"data", "payload", "model"});
  if (!model) return fail("Missing model.");
  auto retained = connections::lookup_result_for_evidence(registry, *query_id);
  if (!retained) return fail(retained.error());

  const wire::Value* visualization = member(*generated, {"data", "plan", "visualization"});
  auto chart = conversations::read_chart_spec(visualization ? *visualization : wire::Value());
  if (!chart) return fail("Invalid chart specification.");
  auto shown = presentation::build_presentation(*query_id, retained->result, *chart);
  if (!shown) return fail(shown.error());

  std::optional<wire::CorrectionEvidence> correction;
  if (const wire::Value* c = member(*approved, {"data", "correction"}); c && !c->is_null()) {
    auto read = wire::read_correction_evidence(wire::to_json(*c));
    if (!read) return fail("Invalid original correction evidence.");
    correction = std::move(*read);
  }
  const wire::Value* assumptions_value = member(*generated, {"data", "plan", "assumptions"});
  std::vector<std::string> assumptions;
  if (!assumptions_value || !assumptions_value->is_array()) return fail("Invalid query-plan assumptions.");
  for (const auto& a : assumptions_value->items()) {
    if (!a.is_string()) return fail("Invalid query-plan assumptions.");
    assumptions.push_back(a.as_string());
  }
  wire::AskProvenance provenance{std::string(id), std::move(assumptions),
                                 string_member(*generated, {"data", "plan", "explanation"}),
                                 approval_question(*approved), std::move(correction)};
  const wire::Value* usage = member(*generated, {"data", "usage"});
  knowledge::AnsweringModel answering{*endpoint, *model, usage ? *usage : wire::Value()};

  auto evidence = evidence_candidate(std::move(*retained));
  if (!evidence) return fail(evidence.error());
  auto saved = knowledge::save_evidence_run(**store, title, std::move(*evidence), std::move(answering),
                                            std::move(*shown), std::move(provenance));
  if (!saved) return fail(saved.error());
  auto data = wire::Value::object();
  data.add("evidenceId", wire::Value::string(saved->id));
  data.add("queryId", wire::Value::string(*query_id));
  if (auto r = append_ai_event(**store, id, "evidence_saved", data); !r) return fail(r.error().sentence);
  return saved;
}

}  // namespace tessary::ask
