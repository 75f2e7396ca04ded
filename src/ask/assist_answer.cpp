#include "ask/ask.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/connector.hpp"
#include "sql/text_util.hpp"
#include "sql/token.hpp"

namespace tessary::ask {

namespace {

constexpr std::string_view kFormat = "Model did not return the required Query assistance format.";
constexpr std::string_view kOneProposal = "Model must return one validated SQL proposal or a clarification.";

bool blank(std::string_view s) { return sql::trim_unicode_space(s).empty(); }

struct Model {
  std::optional<std::string> sql;
  std::string explanation;
  std::vector<std::string> assumptions;
  std::optional<std::string> clarification;
};

bool read_optional_text(const wire::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

bool read_assumptions(const wire::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v.items()) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

std::optional<Model> read_model(const wire::Value& v) {
  Model m;
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.size() != 4 || !read_optional_text(items[0], m.sql) || !items[1].is_string() ||
        !read_assumptions(items[2], m.assumptions) || !read_optional_text(items[3], m.clarification)) {
      return std::nullopt;
    }
    m.explanation = items[1].as_string();
    return m;
  }
  if (!v.is_object()) return std::nullopt;
  bool seen[4] = {false, false, false, false};
  for (const auto& member : v.members()) {
    int at = member.key == "sql" ? 0 : member.key == "explanation" ? 1 : member.key == "assumptions" ? 2
             : member.key == "clarification" ? 3 : -1;
    if (at < 0 || seen[at]) return std::nullopt;
    seen[at] = true;
    bool ok = at == 0   ? read_optional_text(member.value, m.sql)
              : at == 1 ? member.value.is_string()
              : at == 2 ? read_assumptions(member.value, m.assumptions)
                        : read_optional_text(member.value, m.clarification);
    if (!ok) return std::nullopt;
    if (at == 1) m.explanation = member.value.as_string();
  }
  if (!seen[1] || !seen[2]) return std::nullopt;
  return m;
}

wire::Value optional_text(const std::optional<std::string>& s) { return s ? wire::Value::string(*s) : wire::Value(); }

}  // namespace

Result<AssistAnswer> validate_assist_output(const wire::Value& answer, wire::Source kind, QueryAssistPurpose purpose,
                                            bool allow_changes) {
  auto model = read_model(answer);
  if (!model) return fail(std::string(kFormat));
  bool within = !blank(model->explanation) && model->explanation.size() <= 8000 && model->assumptions.size() <= 16 &&
                (!model->clarification || model->clarification->size() <= 2000);
  for (const auto& a : model->assumptions) within = within && a.size() <= 2000;
  if (!within) return fail("Model assistance response exceeds limits or has no explanation.");
  AssistAnswer out{purpose, model->sql, std::move(model->explanation), std::move(model->assumptions),
                   model->clarification, std::nullopt};
  if (purpose == QueryAssistPurpose::kExplain || purpose == QueryAssistPurpose::kPerformance) {
    if (out.sql) return fail("Explanation and performance responses must not contain SQL.");
    return out;
  }
  if (!out.sql) {
    if (out.clarification && !blank(*out.clarification)) return out;
    return fail(std::string(kOneProposal));
  }
  if (out.clarification) return fail(std::string(kOneProposal));
  // An empty proposal for Modify asks the user to remove the captured SQL.
  if (purpose == QueryAssistPurpose::kModify && out.sql->empty()) return out;
  if (blank(*out.sql)) return fail(std::string(kOneProposal));
  if (!allow_changes) {
    if (auto r = query_analysis::check_read_query(*out.sql, kind); !r) return fail(r.error());
    return out;
  }
  if (auto r = query_analysis::check_manual_statement(*out.sql, wire::StatementMode::kCommit, kind); !r) {
    return fail(r.error());
  }
  out.change = query_analysis::classify_write_statement(*out.sql, kind);
  return out;
}

Result<std::string> normalize_assist_sql(std::string_view text, wire::Source kind) {
  if (sources::connector_for(kind)->json_queries) return std::string(text);
  auto tokens = sql::tokenize(text, query_analysis::sql_dialect_for_source(kind));
  if (!tokens) return fail("Model SQL could not be normalized safely.");
  bool ends_with_semicolon = false;
  for (const auto& t : *tokens) {
    if (!t.is_trivia()) ends_with_semicolon = t.kind == sql::TokenKind::Semicolon;
  }
  std::string out;
  out.reserve(text.size() + 4);
  out.push_back('\n');
  out.append(text);
  out.push_back('\n');
  if (!ends_with_semicolon) out += ";\n";
  if (out.size() > 65536) return fail("Model assistance response exceeds the 64 KiB limit.");
  return out;
}

std::string write_assist_result(const AssistAnswer& a) {
  auto v = wire::Value::object();
  v.add("purpose", wire::Value::string(std::string(assist_purpose_name(a.purpose))));
  v.add("sql", optional_text(a.sql));
  v.add("explanation", wire::Value::string(a.explanation));
  auto assumptions = wire::Value::array();
  for (const auto& s : a.assumptions) assumptions.push_back(wire::Value::string(s));
  v.add("assumptions", std::move(assumptions));
  v.add("clarification", optional_text(a.clarification));
  v.add("change", optional_text(a.change));
  return wire::to_json(v);
}

}  // namespace tessary::ask
