#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "ask/ask.hpp"
#include "ask/ask_internal.hpp"
#include "ask/ask_texts.hpp"
#include "providers/providers.hpp"

namespace tessary::ask {

namespace {

std::string end_id(std::string_view schema, std::string_view table) {
  std::string id(schema);
  id.push_back('.');
  id.append(table);
  return id;
}

wire::Value selection_schema() {
  auto items = wire::Value::object();
  items.add("type", wire::Value::string("string"));
  auto tables = wire::Value::object();
  tables.add("type", wire::Value::string("array"));
  tables.add("items", std::move(items));
  tables.add("minItems", wire::Value::number(uint64_t{1}));
  tables.add("maxItems", wire::Value::number(uint64_t{8}));
  auto properties = wire::Value::object();
  properties.add("tables", std::move(tables));
  auto schema = wire::Value::object();
  schema.add("type", wire::Value::string("object"));
  schema.add("properties", std::move(properties));
  auto required = wire::Value::array();
  required.push_back(wire::Value::string("tables"));
  schema.add("required", std::move(required));
  schema.add("additionalProperties", wire::Value::boolean(false));
  return schema;
}

}  // namespace

Result<void> check_relevant_table_limit(std::size_t tables) {
  if (tables > kMaxRelevantTables) {
    return fail("Relevant tables exceed the focused schema limit. Mention fewer tables or select fewer definitions.");
  }
  return {};
}

Result<wire::Value> select_tables_for_question(std::string_view provider, std::string_view model,
                                               std::string_view question, const std::vector<wire::Value>& conversation,
                                               const std::vector<wire::Row>& rows,
                                               const std::vector<knowledge::Revision>& knowledge,
                                               const std::vector<std::string>& required,
                                               const std::vector<connections::SchemaRelationship>& relationships) {
  auto hints = ai_context::build_table_hints(rows, knowledge, question);
  auto catalogue = wire::Value::array();
  catalogue.items().reserve(hints.size());
  for (const auto& h : hints) catalogue.push_back(ai_context::table_hint_value(h));
  if (wire::to_json(catalogue).size() > kMaxTableCatalogBytes) {
    for (auto& entry : catalogue.items()) {
      std::erase_if(entry.members(), [](const wire::Member& m) { return m.key == "fieldHints" || m.key == "descriptions"; });
    }
    if (wire::to_json(catalogue).size() > kMaxTableCatalogBytes) {
      return fail("Table catalog exceeds discovery limits. Mention specific tables or choose a schema.");
    }
  }
  const auto ids = ai_context::distinct_table_ids(rows);
  const std::unordered_set<std::string> offered(ids.begin(), ids.end());
  std::vector<std::pair<std::string, std::string>> paths;
  for (const auto& r : relationships) {
    if (paths.size() >= kMaxRelationshipPairs) break;
    std::pair<std::string, std::string> path{end_id(r.source_schema, r.source_table), end_id(r.target_schema, r.target_table)};
    if (!offered.count(path.first) || !offered.count(path.second)) continue;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  auto join_paths = wire::Value::array();
  for (auto& [from, to] : paths) {
    auto pair = wire::Value::array();
    pair.push_back(wire::Value::string(std::move(from)));
    pair.push_back(wire::Value::string(std::move(to)));
    join_paths.push_back(std::move(pair));
  }
  auto user = wire::Value::object();
  user.add("question", wire::Value::string(std::string(question)));
  auto turns = wire::Value::array();
  for (const auto& t : conversation) turns.push_back(t);
  user.add("conversation", std::move(turns));
  user.add("requiredTables", texts_value(required));
  user.add("tables", std::move(catalogue));
  user.add("joinPaths", std::move(join_paths));
  auto neutral = providers::neutral_model_body(provider, model, kTableSelectionInstruction, wire::to_json(user),
                                               "table_selection", selection_schema(), 1024);
  return providers::build_model_request(provider, std::move(neutral));
}

bool local_choice_trusted(const RoutingFigures& f) {
  if (f.seeds > 0) return true;
  if (f.available < 5) return true;
  if (f.top > 1.6 * f.second && f.top_name_matches >= 1) return true;
  return f.top_matched_words >= 2 && f.top > 1.8 * f.second;
}

LocalRouting route_tables_locally(const std::vector<wire::Row>& working_rows, const std::vector<std::string>& available,
                                  const std::vector<std::string>& required, std::string_view hints,
                                  const std::vector<knowledge::Revision>& knowledge,
                                  const std::vector<wire::RevisionRef>& pinned,
                                  const std::vector<std::string>& knowledge_tables,
                                  const std::vector<connections::SchemaRelationship>& relationships) {
  const std::size_t n = available.size();
  std::vector<std::string> words = ai_context::identifier_words(hints);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::unordered_map<std::string, std::size_t> df;
  auto matches = ai_context::table_match_records(available, working_rows, words, df);
  std::vector<double> score(n, 0);
  std::vector<std::size_t> matched(n, 0);
  for (std::size_t t = 0; t < n; ++t) {
    const auto& m = matches[t];
    auto weight = [&](const std::string& w) { return std::log(static_cast<double>(n) / static_cast<double>(df[w]) + 1.0); };
    double a = 0, b = 0;
    for (const auto& w : m.name_matches) a += weight(w);
    std::size_t union_size = m.name_matches.size();
    for (const auto& w : m.column_matches) {
      if (std::find(m.name_matches.begin(), m.name_matches.end(), w) != m.name_matches.end()) continue;
      b += weight(w);
      ++union_size;
    }
    score[t] = 10 * a + 3 * b;
    matched[t] = union_size;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return score[x] > score[y]; });

  const std::unordered_set<std::string> availability(available.begin(), available.end());
  std::set<std::string> seed_set;
  for (const auto& t : required) {
    if (availability.count(t)) seed_set.insert(t);
  }
  for (const auto& t : knowledge_tables) {
    if (availability.count(t)) seed_set.insert(t);
  }

  RoutingFigures f;
  f.seeds = seed_set.size();
  f.available = n;
  if (n > 0) {
    f.top = score[order[0]];
    f.top_name_matches = matches[order[0]].name_matches.size();
    f.top_matched_words = matched[order[0]];
  }
  if (n > 1) f.second = score[order[1]];
  const bool trusted = local_choice_trusted(f);

  LocalRouting out;
  out.chosen.assign(seed_set.begin(), seed_set.end());
  std::unordered_set<std::string> in_list(out.chosen.begin(), out.chosen.end());
  for (std::size_t t : order) {
    if (out.chosen.size() > 7) break;
    if (score[t] > 0 && score[t] >= 0.45 * f.top && !in_list.count(available[t])) {
      out.chosen.push_back(available[t]);
      in_list.insert(available[t]);
    }
  }
  if (out.chosen.empty() && n <= 4) {
    out.chosen = available;
    in_list.insert(available.begin(), available.end());
  }
  if (trusted) {
    const std::unordered_set<std::string> before(in_list);
    for (const auto& r : relationships) {
      if (out.chosen.size() >= kMaxRelevantTables) break;
      const std::string source = end_id(r.source_schema, r.source_table);
      const std::string target = end_id(r.target_schema, r.target_table);
      if (before.count(source) && availability.count(target) && !in_list.count(target)) {
        out.chosen.push_back(target);
        in_list.insert(target);
      } else if (before.count(target) && availability.count(source) && !in_list.count(source)) {
        out.chosen.push_back(source);
        in_list.insert(source);
      }
    }
  }
  out.focus = ai_context::focus_selected_tables(working_rows, out.chosen, hints, knowledge, pinned);
  out.needs_selection = !trusted;
  return out;
}

}  // namespace tessary::ask
