// Fills of the Connector descriptor (sources/connector.hpp) that several engines' register_engine()
// and descriptor functions share: the tool row of a SQL engine, a relationships query bounded by
// its row count, the failure codes of an engine whose sentences carry a number, and the capability
// slots of an engine that serves tables through classes of its own.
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

namespace tessary::sources {

// The MCP tools of a SQL kind: names quoted by `quoting`, samples bounded by `sample`, row counts
// and distinct values, and writes.
McpToolRow sql_tool_row(sql::Dialect quoting, McpSample sample);

// The relationships query `head`, the row bound in decimal, then `tail` (both of static storage).
std::function<std::string(std::uint64_t max_rows)> bounded_relationships_sql(std::string_view head,
                                                                             std::string_view tail = {});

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

// The table capabilities of an engine: browse, metadata, schema changes and export by its own
// classes, its edits, sessions, statement rules and import target as its functions give them.
template <class Browse, class Metadata, class SchemaChange, class Export>
void fill_table_capabilities(Connector& c, std::shared_ptr<const EditEngine> edits,
                             std::shared_ptr<const SessionEngine> sessions,
                             std::shared_ptr<const StatementRules> rules,
                             std::shared_ptr<const ImportTarget> import_target) {
  c.browse = std::make_shared<const Browse>();
  c.metadata = std::make_shared<const Metadata>();
  c.schema_change = std::make_shared<const SchemaChange>();
  c.exporter = std::make_shared<const Export>();
  c.edits = std::move(edits);
  c.sessions = std::move(sessions);
  c.statement_rules = std::move(rules);
  c.import_target = std::move(import_target);
}

}  // namespace tessary::sources
