#include "ask/ask.hpp"
#include "ask/assist_texts.hpp"
#include "knowledge/knowledge.hpp"
#include "sources/connector.hpp"

namespace tessary::ask {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string fill(std::string_view templ, std::string_view engine) {
  std::string out(templ);
  replace_all(out, "{engine}", engine);
  return out;
}

std::string sql_head(QueryAssistPurpose purpose, std::string_view engine, bool allow_changes) {
  using P = QueryAssistPurpose;
  if (purpose == P::kExplain) return fill(kExplainTemplate, engine);
  if (purpose == P::kPerformance) return fill(kPerformanceTemplate, engine);
  if (allow_changes) {
    std::string_view verb = purpose == P::kBuild    ? "Draft exactly one"
                            : purpose == P::kModify ? "Revise the supplied SQL for the requested change into exactly one"
                                                    : "Fix the supplied SQL using the explicitly supplied error when "
                                                      "present, as exactly one";
    std::string out = fill(kChangeTemplate, engine);
    replace_all(out, "{verb}", verb);
    return out;
  }
  if (purpose == P::kBuild) return fill(kBuildTemplate, engine);
  if (purpose == P::kModify) return fill(kModifyTemplate, engine);
  return fill(kFixTemplate, engine);
}

}  // namespace

std::string query_assist_system_text(QueryAssistPurpose purpose, wire::Source kind, bool allow_changes) {
  auto c = sources::connector_for(kind);
  std::string text;
  if (!c->assist_template.empty()) {
    text = std::string(c->assist_template);
    replace_all(text, "{purpose text}", c->assist_purpose_texts[static_cast<std::size_t>(purpose)]);
    replace_all(text, "{guidance}", c->native_query_guidance);
  } else {
    text = sql_head(purpose, wire::source_display_name(kind), allow_changes);
  }
  text += ' ';
  text += c->prompt_guidance;
  text += kNamesRule;
  text += kRelationshipsRule;
  if (!c->native_query_guidance.empty()) {
    text += ' ';
    text += c->native_query_guidance;
  }
  return text;
}

wire::Value query_assist_user_object(const PromptInputs& in) {
  auto user = wire::Value::object();
  user.add("purpose", wire::Value::string(std::string(assist_purpose_name(in.purpose))));
  if (in.purpose == QueryAssistPurpose::kExplain) {
    user.add("sql", wire::Value::string(std::string(in.sql)));
    user.add("scope", wire::Value::string(std::string(assist_scope_name(in.scope))));
    return user;
  }
  user.add("question", wire::Value::string(std::string(in.question)));
  user.add("sql", wire::Value::string(std::string(in.sql)));
  user.add("scope", wire::Value::string(std::string(assist_scope_name(in.scope))));
  auto columns = wire::Value::array();
  if (in.columns) {
    for (const auto& row : *in.columns) {
      auto cells = wire::Value::array();
      for (const auto& c : row) cells.push_back(c ? wire::Value::string(*c) : wire::Value());
      columns.push_back(std::move(cells));
    }
  }
  user.add("columns", std::move(columns));
  user.add("schemaPartial", wire::Value::boolean(in.schema_partial));
  auto knowledge = wire::Value::array();
  if (in.knowledge) {
    for (const auto& r : *in.knowledge) {
      auto v = wire::parse_json(knowledge::serialize_revision(r));
      knowledge.push_back(v ? std::move(*v) : wire::Value());
    }
  }
  user.add("knowledge", std::move(knowledge));
  if (in.error) user.add("error", wire::Value::string(*in.error));
  if (!in.relationships.empty()) {
    auto pairs = wire::Value::array();
    for (const auto& [from, to] : in.relationships) {
      auto pair = wire::Value::array();
      pair.push_back(wire::Value::string(from));
      pair.push_back(wire::Value::string(to));
      pairs.push_back(std::move(pair));
    }
    user.add("relationships", std::move(pairs));
  }
  return user;
}

wire::Value query_assist_answer_schema() {
  auto typed = [](wire::Value type) {
    auto o = wire::Value::object();
    o.add("type", std::move(type));
    return o;
  };
  auto nullable = [] {
    auto a = wire::Value::array();
    a.push_back(wire::Value::string("string"));
    a.push_back(wire::Value::string("null"));
    return a;
  };
  auto properties = wire::Value::object();
  properties.add("sql", typed(nullable()));
  properties.add("explanation", typed(wire::Value::string("string")));
  auto assumptions = typed(wire::Value::string("array"));
  assumptions.add("items", typed(wire::Value::string("string")));
  properties.add("assumptions", std::move(assumptions));
  properties.add("clarification", typed(nullable()));
  auto schema = typed(wire::Value::string("object"));
  schema.add("properties", std::move(properties));
  auto required = wire::Value::array();
  for (const char* k : {"sql", "explanation", "assumptions", "clarification"}) required.push_back(wire::Value::string(k));
  schema.add("required", std::move(required));
  schema.add("additionalProperties", wire::Value::boolean(false));
  return schema;
}

}  // namespace tessary::ask
