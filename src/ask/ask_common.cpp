#include <algorithm>
#include <chrono>
#include <set>

#include "ask/ask.hpp"
#include "ask/ask_internal.hpp"
#include "connections/registry.hpp"
#include "runtime/clock.hpp"
#include "sql/text_util.hpp"

namespace tessary::ask {

// 1 to 80 bytes of ASCII letters, digits, '+', '-', '/' and '_' (the form only; no lookup).
bool valid_time_zone_name(std::string_view z) {
  if (z.empty() || z.size() > 80) return false;
  return std::all_of(z.begin(), z.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '/' || c == '_';
  });
}

bool blank(std::string_view s) { return sql::trim_unicode_space(s).empty(); }

uint64_t now_ms() {
  int64_t t = runtime::wall_now_ms();
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

bool expired(uint64_t created_at) {
  return static_cast<int64_t>(now_ms()) - static_cast<int64_t>(created_at) >= kAssistPreviewLifetimeMs;
}

std::vector<std::pair<std::string, std::string>> focused_relationship_pairs(
    const std::vector<connections::SchemaRelationship>& relationships, const std::vector<wire::Row>& rows) {
  std::set<std::pair<std::string, std::string>> tables;
  for (const auto& row : rows) {
    if (row.size() >= 2 && row[0] && row[1]) tables.emplace(*row[0], *row[1]);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : relationships) {
    if (out.size() >= kMaxRelationshipPairs) break;
    if (!tables.count({r.source_schema, r.source_table}) || !tables.count({r.target_schema, r.target_table})) continue;
    out.emplace_back(r.source_schema + "." + r.source_table + "." + r.source_column,
                     r.target_schema + "." + r.target_table + "." + r.target_column);
  }
  return out;
}

wire::Value refs_value(const std::vector<wire::RevisionRef>& refs) {
  auto a = wire::Value::array();
  for (const auto& r : refs) {
    auto o = wire::Value::object();
    o.add("id", wire::Value::string(r.id));
    o.add("version", wire::Value::number(uint64_t{r.version}));
    a.push_back(std::move(o));
  }
  return a;
}

wire::Value texts_value(const std::vector<std::string>& texts) {
  auto a = wire::Value::array();
  for (const auto& t : texts) a.push_back(wire::Value::string(t));
  return a;
}

wire::Value opt_value(const std::optional<std::string>& s) { return s ? wire::Value::string(*s) : wire::Value(); }

wire::Value rows_value(const std::vector<wire::Row>& rows) {
  auto out = wire::Value::array();
  out.items().reserve(rows.size());
  for (const auto& row : rows) {
    auto cells = wire::Value::array();
    cells.items().reserve(row.size());
    for (const auto& c : row) cells.push_back(c ? wire::Value::string(*c) : wire::Value());
    out.push_back(std::move(cells));
  }
  return out;
}

}  // namespace tessary::ask
