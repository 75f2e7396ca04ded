// Fills of the Connector descriptor (sources/connector.hpp) that several engines' register_engine()
// and descriptor functions share: the tool row of a SQL engine, a relationships query bounded by
// its row count, the failure codes of an engine whose sentences carry a number, the history label
// of a catalog and schema, and the ask traits of a kind queried by JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sources/connector.hpp"
#include "wire/connection.hpp"

namespace tessary::sources {

// The MCP tools of a SQL kind: names quoted by `quoting`, samples bounded by `sample`, row counts
// and distinct values, and writes.
McpToolRow sql_tool_row(sql::Dialect quoting, McpSample sample);

// The relationships query `head`, the row bound in decimal, then `tail` (both of static storage).
std::function<std::string(std::uint64_t max_rows)> bounded_relationships_sql(std::string_view head,
                                                                             std::string_view tail = {});

// The history label of a kind whose `database` setting names a catalog and schema:
// "<catalog>.<schema>" of the target that `read_target` finds in the setting, else `fallback`
// (of static storage).
template <class ReadTarget>
std::function<std::string(std::string_view database)> catalog_schema_label(ReadTarget read_target,
                                                                           std::string_view fallback) {
  return [read_target, fallback](std::string_view database) -> std::string {
    wire::ConnectionInput in;
    in.database = std::string(database);
    auto target = read_target(in);
    return target ? target->catalog + "." + target->schema : std::string(fallback);
  };
}

// The texts of a kind whose queries are JSON documents (each of static storage), and the member
// of a query that names the object it reads with the captured schema's prefix of such objects.
struct JsonQueryAskTexts {
  std::string_view prompt_guidance;
  std::string_view native_query_guidance;
  std::string_view assist_template;
  std::string_view ask_plan_template;
  std::array<std::string_view, 5> assist_purpose_texts{};
  std::string_view object_member;  // "table"
  std::string_view schema_prefix;  // "tables."
};

// The ask and assist traits of a JSON-query kind: its texts, `json_queries`, and the object an
// earlier ask query reads, "<schema_prefix><value of object_member>" of a query that is a JSON
// object with that member as a string.
void fill_json_query_ask(Connector& c, const JsonQueryAskTexts& texts);

}  // namespace tessary::sources
