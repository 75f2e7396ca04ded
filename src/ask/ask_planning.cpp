#include "ask/ask.hpp"
#include "ask/ask_internal.hpp"
#include "ask/ask_texts.hpp"
#include "ask/assist_texts.hpp"
#include "providers/providers.hpp"
#include "sources/connector.hpp"

namespace tessary::ask {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

wire::Value typed(std::string_view type) {
  auto o = wire::Value::object();
  o.add("type", wire::Value::string(std::string(type)));
  return o;
}

wire::Value nullable_text() {
  auto types = wire::Value::array();
  types.push_back(wire::Value::string("string"));
  types.push_back(wire::Value::string("null"));
  auto o = wire::Value::object();
  o.add("type", std::move(types));
  return o;
}

wire::Value names(std::initializer_list<const char*> keys) {
  auto a = wire::Value::array();
  for (const char* k : keys) a.push_back(wire::Value::string(k));
  return a;
}

// A closed object: every property required, nothing else allowed.
wire::Value closed(wire::Value properties, std::initializer_list<const char*> keys) {
  auto o = typed("object");
  o.add("properties", std::move(properties));
  o.add("required", names(keys));
  o.add("additionalProperties", wire::Value::boolean(false));
  return o;
}

wire::Value or_null(wire::Value object) {
  auto branches = wire::Value::array();
  branches.push_back(typed("null"));
  branches.push_back(std::move(object));
  auto o = wire::Value::object();
  o.add("anyOf", std::move(branches));
  return o;
}

wire::Value array_of(wire::Value items) {
  auto o = typed("array");
  o.add("items", std::move(items));
  return o;
}

}  // namespace

wire::Value revisions_value(const std::vector<knowledge::Revision>& revisions) {
  auto out = wire::Value::array();
  for (const auto& r : revisions) {
    auto v = wire::parse_json(knowledge::serialize_revision(r));
    out.push_back(v ? std::move(*v) : wire::Value());
  }
  return out;
}

std::string ask_planning_instruction(wire::Source kind) {
  const auto c = sources::connector_for(kind);
  const std::string_view engine = wire::source_display_name(kind);
  std::string text;
  if (!c->ask_plan_template.empty()) {
    text = std::string(c->ask_plan_template);
    replace_all(text, "{engine}", engine);
    replace_all(text, "{guidance}", c->native_query_guidance);
  } else if (c->json_queries) {
    text = "Generate one ";
    text.append(engine).append(kJsonPlanMiddle).append(c->ask_query_form).append(kJsonPlanTail);
  } else {
    text = "Generate one ";
    text.append(engine).append(kSqlPlanTail);
  }
  text += ' ';
  text += c->prompt_guidance;
  text += kIdentifiersRule;
  text += kRelationshipsRule;
  text += ' ';
  text += kClarificationGuidance;
  text += ' ';
  if (!c->json_queries) text += kSqlAnswerGuidance;
  text += ' ';
  text += c->ask_dialect_guidance;
  return text;
}

wire::Value ask_plan_schema() {
  auto chart = wire::Value::object();
  auto kind = typed("string");
  kind.add("enum", names({"table", "kpi", "line", "bar"}));
  chart.add("kind", std::move(kind));
  chart.add("title", typed("string"));
  chart.add("x", nullable_text());
  chart.add("y", nullable_text());

  auto period = wire::Value::object();
  period.add("start", typed("string"));
  period.add("endExclusive", typed("string"));
  period.add("timeZone", nullable_text());
  auto currency = wire::Value::object();
  currency.add("column", typed("string"));
  currency.add("currency", typed("string"));
  auto coverage = wire::Value::object();
  coverage.add("valueColumn", typed("string"));
  coverage.add("matchedRowsColumn", typed("string"));
  coverage.add("nonNullRowsColumn", nullable_text());
  auto analytics = wire::Value::object();
  analytics.add("reportingPeriod", or_null(closed(std::move(period), {"start", "endExclusive", "timeZone"})));
  analytics.add("currencies", array_of(closed(std::move(currency), {"column", "currency"})));
  analytics.add("coverage",
                array_of(closed(std::move(coverage), {"valueColumn", "matchedRowsColumn", "nonNullRowsColumn"})));
  analytics.add("ratios", array_of(typed("string")));

  auto properties = wire::Value::object();
  properties.add("sql", nullable_text());
  properties.add("explanation", typed("string"));
  properties.add("assumptions", array_of(typed("string")));
  properties.add("clarification", nullable_text());
  properties.add("visualization", or_null(closed(std::move(chart), {"kind", "title", "x", "y"})));
  properties.add("analytics", or_null(closed(std::move(analytics), {"reportingPeriod", "currencies", "coverage", "ratios"})));
  return closed(std::move(properties), {"sql", "explanation", "assumptions", "clarification", "visualization", "analytics"});
}

wire::Value build_planning_request(const PlanningInputs& in) {
  return providers::build_model_request(in.provider, build_planning_template(in));
}

wire::Value build_planning_template(const PlanningInputs& in) {
  auto context = wire::Value::object();
  auto conversation = wire::Value::array();
  if (in.conversation) {
    for (const auto& turn : *in.conversation) conversation.push_back(turn);
  }
  context.add("conversation", std::move(conversation));
  context.add("question", wire::Value::string(std::string(in.question)));
  context.add("referenceDate", wire::Value::string(std::string(in.reference_date)));
  context.add("timeZone", wire::Value::string(std::string(in.time_zone)));
  context.add("columns", in.columns ? rows_value(*in.columns) : wire::Value::array());
  context.add("schemaPartial", wire::Value::boolean(in.schema_partial));
  context.add("knowledge", in.knowledge ? revisions_value(*in.knowledge) : wire::Value::array());
  if (in.selected_namespace) context.add("selectedNamespace", *in.selected_namespace);
  if (!in.relationships.empty()) {
    auto pairs = wire::Value::array();
    for (const auto& [from, to] : in.relationships) {
      auto pair = wire::Value::array();
      pair.push_back(wire::Value::string(from));
      pair.push_back(wire::Value::string(to));
      pairs.push_back(std::move(pair));
    }
    context.add("relationships", std::move(pairs));
  }
  return providers::neutral_model_body(in.provider, in.model, ask_planning_instruction(in.kind), wire::to_json(context),
                                      "query_plan", ask_plan_schema(), 2048);
}

}  // namespace tessary::ask
