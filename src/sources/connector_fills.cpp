#include "sources/connector_fills.hpp"

#include "wire/value.hpp"

namespace tessary::sources {

void fill_json_query_ask(Connector& c, const JsonQueryAskTexts& texts) {
  c.prompt_guidance = texts.prompt_guidance;
  c.native_query_guidance = texts.native_query_guidance;
  c.json_queries = true;
  c.assist_template = texts.assist_template;
  c.ask_plan_template = texts.ask_plan_template;
  c.assist_purpose_texts = texts.assist_purpose_texts;
  c.ask_query_table = [member = texts.object_member,
                       prefix = texts.schema_prefix](std::string_view query) -> std::optional<std::string> {
    auto v = wire::parse_json(query);
    const wire::Value* named = v && v->is_object() ? v->find(member) : nullptr;
    if (!named || !named->is_string()) return std::nullopt;
    return std::string(prefix) + named->as_string();
  };
}

McpToolRow sql_tool_row(sql::Dialect quoting, McpSample sample) {
  McpToolRow row;
  row.quoting = quoting;
  row.sample = sample;
  row.counts = true;
  row.writes = true;
  return row;
}

std::function<std::string(std::uint64_t)> bounded_relationships_sql(std::string_view head, std::string_view tail) {
  return [head, tail](std::uint64_t max_rows) {
    return std::string(head) + std::to_string(max_rows) + std::string(tail);
  };
}

}  // namespace tessary::sources
