#include <algorithm>
#include <charconv>

#include "ask/ask.hpp"
#include "ask/ask_internal.hpp"
#include "connections/connection_info.hpp"
#include "query_analysis/query_analysis.hpp"
#include "query_analysis/statement_rules.hpp"
#include "sources/connector.hpp"

namespace tessary::ask {

namespace {

const wire::Value* member(const wire::Value& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

const wire::Value* path(const wire::Value& v, std::initializer_list<std::string_view> keys) {
  const wire::Value* at = &v;
  for (auto k : keys) {
    at = member(*at, k);
    if (!at) return nullptr;
  }
  return at;
}

const std::string* text_at(const wire::Value& v, std::initializer_list<std::string_view> keys) {
  const wire::Value* at = path(v, keys);
  return at && at->is_string() ? &at->as_string() : nullptr;
}

wire::Value copy_or_null(const wire::Value* v) { return v ? *v : wire::Value(); }

// An integer `at`; anything else counts as 0.
int64_t record_at(const wire::Value& record) {
  const wire::Value* at = member(record, "at");
  if (!at || !at->is_number()) return 0;
  std::string_view t = at->number_text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

bool is_approval(const wire::Value& record) {
  const std::string* kind = text_at(record, {"kind"});
  return kind && (*kind == "approved" || *kind == "schema_discovery_approved");
}

// data.conversationId when it is a text, else the record's runId when that is one.
const std::string* conversation_of(const wire::Value& record) {
  if (const std::string* c = text_at(record, {"data", "conversationId"})) return c;
  return text_at(record, {"runId"});
}

}  // namespace

Result<std::vector<wire::Value>> conversation_followup_context(const std::vector<wire::Value>& records,
                                                               const std::optional<std::string>& conversation_id,
                                                               std::string_view connection_key,
                                                               std::string_view database) {
  std::vector<wire::Value> turns;
  if (!conversation_id) return turns;
  std::vector<const wire::Value*> selected;
  for (const auto& r : records) {
    const std::string* c = is_approval(r) ? conversation_of(r) : nullptr;
    if (c && *c == *conversation_id) selected.push_back(&r);
  }
  // One foreign or old record anywhere in the conversation blocks every follow-up.
  for (const wire::Value* r : selected) {
    if (!text_at(*r, {"data", "connectionKey"})) {
      return fail("Older prompt history has no saved connection identity. Start a new conversation for follow-ups; "
                  "its saved SQL remains available.");
    }
  }
  for (const wire::Value* r : selected) {
    const std::string* db = text_at(*r, {"data", "database"});
    if (*text_at(*r, {"data", "connectionKey"}) != connection_key || (db && *db != database)) {
      return fail("This conversation belongs to another connection. Start a new conversation for this database.");
    }
  }
  std::vector<const wire::Value*> kept;
  for (const wire::Value* r : selected) {
    if (*text_at(*r, {"kind"}) == "schema_discovery_approved") {
      const wire::Value* run = member(*r, "runId");
      bool approved = std::any_of(records.begin(), records.end(), [&](const wire::Value& o) {
        const std::string* k = text_at(o, {"kind"});
        const wire::Value* other = member(o, "runId");
        return k && *k == "approved" && run && other && *other == *run;
      });
      if (approved) continue;
    }
    kept.push_back(r);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const wire::Value* a, const wire::Value* b) { return record_at(*a) < record_at(*b); });
  std::vector<const wire::Value*> runs;
  std::vector<std::string_view> seen;
  for (const wire::Value* r : kept) {
    const std::string* run = text_at(*r, {"runId"});
    if (!run || std::find(seen.begin(), seen.end(), *run) != seen.end()) continue;
    seen.push_back(*run);
    runs.push_back(r);
  }
  if (runs.size() > 6) runs.erase(runs.begin(), runs.end() - 6);
  for (const wire::Value* a : runs) {
    const wire::Value* run = member(*a, "runId");
    const wire::Value* generated = nullptr;
    for (const auto& r : records) {
      const std::string* k = text_at(r, {"kind"});
      const wire::Value* id = member(r, "runId");
      if (k && *k == "generated" && id && *id == *run) {
        generated = &r;
        break;
      }
    }
    if (!generated) continue;
    auto turn = wire::Value::object();
    turn.add("question", copy_or_null(path(*a, {"data", "question"})));
    if (auto recovered = recover_planning_sql(*a, *generated, records)) {
      turn.add("sql", wire::Value::string(std::move(*recovered)));
    } else {
      turn.add("sql", copy_or_null(path(*generated, {"data", "plan", "sql"})));
    }
    turn.add("clarification", copy_or_null(path(*generated, {"data", "plan", "clarification"})));
    turn.add("tables", copy_or_null(path(*a, {"data", "schemaTables"})));
    turns.push_back(std::move(turn));
  }
  auto list = wire::Value::array();
  for (const auto& t : turns) list.push_back(t);
  if (wire::to_json(list).size() > kMaxConversationBytes) {
    return fail("Conversation context exceeds limits. Start a new conversation.");
  }
  return turns;
}

std::string question_hints(std::string_view question, const std::vector<wire::Value>& turns) {
  std::string out(question);
  for (const auto& turn : turns) {
    for (std::string_view key : {"question", "sql"}) {
      if (const std::string* text = text_at(turn, {key})) {
        out.push_back('\n');
        out += *text;
      }
    }
  }
  return out;
}

const wire::Value* find_accepted_planning_attempt(const std::vector<wire::Value>& records, std::string_view run_id,
                                                  std::string_view plan_sql) {
  for (const auto& r : records) {
    const std::string* run = text_at(r, {"runId"});
    const std::string* kind = text_at(r, {"kind"});
    const std::string* stage = text_at(r, {"data", "stage"});
    const std::string* status = text_at(r, {"data", "status"});
    const std::string* sql = text_at(r, {"data", "plan", "sql"});
    if (run && *run == run_id && kind && *kind == "model_attempt" && stage && *stage == "planning" && status &&
        *status == "accepted" && sql && *sql == plan_sql) {
      return &r;
    }
  }
  return nullptr;
}

std::optional<std::string> recover_planning_sql(const wire::Value& approval, const wire::Value& generated,
                                                const std::vector<wire::Value>& records) {
  const wire::Value* source = path(approval, {"data", "source"});
  if (!source) return std::nullopt;
  auto kind = wire::read_source(*source);
  if (!kind) return std::nullopt;
  const auto rules = sources::connector_for(*kind)->statement_rules;
  if (!rules || !rules->expands_shorthand()) return std::nullopt;
  const std::string* candidate = text_at(generated, {"data", "planningSql"});
  const std::string* ran = text_at(generated, {"data", "plan", "sql"});
  const std::string* run = text_at(generated, {"runId"});
  const std::string* approval_run = text_at(approval, {"runId"});
  if (!candidate || !ran || !run || !approval_run || *run != *approval_run) return std::nullopt;
  const wire::Value* attempt = find_accepted_planning_attempt(records, *run, *ran);
  if (!attempt) return std::nullopt;
  const std::string* raw = text_at(*attempt, {"data", "rawOutput"});
  if (!raw) return std::nullopt;
  auto output = wire::parse_json(*raw);
  const std::string* proposed = output ? text_at(*output, {"sql"}) : nullptr;
  if (!proposed || *proposed != *candidate) return std::nullopt;
  auto expanded = query_analysis::expand_sql_functions(*kind, *candidate);
  if (!expanded || *expanded == *candidate || *expanded != *ran) return std::nullopt;
  const wire::Value* plan = path(generated, {"data", "plan"});
  if (!plan || !plan->is_object()) return std::nullopt;
  return *candidate;
}

namespace {

wire::Value common_approval_data(const PendingAsk& ask, const wire::ConnectionInput& input) {
  auto data = wire::Value::object();
  data.add("provider", wire::Value::string(ask.provider));
  data.add("source", wire::source_value(ask.kind));
  data.add("requestedModel", wire::Value::string(ask.requested_model));
  data.add("question", wire::Value::string(ask.question));
  data.add("database", wire::Value::string(input.database));
  data.add("conversationId", opt_value(ask.conversation_id));
  data.add("connectionKey", wire::Value::string(connections::connection_key(input)));
  data.add("connectionId", wire::Value::string(ask.connection_id));
  data.add("knowledgeRefs", refs_value(ask.knowledge_refs));
  data.add("endpoint", wire::Value::string(ask.endpoint));
  return data;
}

}  // namespace

wire::Value build_discovery_approval_data(const PendingAsk& ask, const wire::ConnectionInput& input,
                                          const wire::Value& payload) {
  auto data = common_approval_data(ask, input);
  data.add("payload", payload);
  data.add("schemaHash", wire::Value::string(ask.schema_hash));
  return data;
}

wire::Value build_approval_data(const PendingAsk& ask, const wire::ConnectionInput& input) {
  auto data = common_approval_data(ask, input);
  data.add("payload", ask.planning_body);
  data.add("schemaHash", wire::Value::string(ask.schema_hash));
  data.add("parentRunId", opt_value(ask.parent_run_id));
  data.add("correction", ask.correction ? *ask.correction : wire::Value());
  data.add("schemaTables", texts_value(ask.schema_tables));
  if (ask.schema_selection) {
    auto s = wire::Value::object();
    s.add("includedTables", wire::Value::number(ask.schema_selection->included_tables));
    s.add("availableTables", wire::Value::number(ask.schema_selection->available_tables));
    data.add("schemaSelection", std::move(s));
  } else {
    data.add("schemaSelection", wire::Value());
  }
  data.add("knowledgeUsed", ask.knowledge_used.is_array() ? ask.knowledge_used : wire::Value::array());
  data.add("knowledgeSkipped", texts_value(ask.knowledge_skipped));
  return data;
}

}  // namespace tessary::ask
