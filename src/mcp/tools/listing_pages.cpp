/*
 * Turns lists already held in memory into paged JSON answers for tool calls. Cached discovery rows
 * pass a schema filter and a name match, and page_discovery_listing cuts the finished items by
 * count alone. Saved and recent queries become JSON entries first, and page_query_list searches
 * them, then cuts by count and by text size. Both pagers return a next_offset for the following
 * call, null once nothing is left.
 */
#include "knowledge/knowledge.hpp"
#include "mcp/tools/tool_support.hpp"
#include "saved_queries/saved_queries.hpp"
#include "workspace/workspace.hpp"

namespace tessary::mcp::tools {

namespace {

using wire::Value;

constexpr std::uint64_t kDiscoveryDefaultLimit = 100;
constexpr std::uint64_t kDiscoveryMaxLimit = 200;
constexpr std::uint64_t kQueryListDefaultLimit = 25;
constexpr std::uint64_t kQueryListMaxLimit = 100;
constexpr std::size_t kPageTextBudget = 262'144;

// A short row and an unset cell both read as empty text, so callers can compare or search without
// checking first. The view points into the row and must not outlive it.
std::string_view cell_text(const wire::Row& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return {};
  return *row[i];
}

Value optional_text(const std::optional<std::string>& s) {
  return s ? Value::string(*s) : Value();
}

Value optional_source(const std::optional<wire::Source>& s) {
  return s ? wire::source_value(*s) : Value();
}

Value optional_integer(const std::optional<int64_t>& n) {
  return n ? Value::number(*n) : Value();
}

// A missing member, a null and a non-string value all count as no match, so entries without a name
// or stored SQL can still be searched by their other members. Only the value is folded here; the
// needle must already be in lower case.
bool contains_lowered(const Value* v, std::string_view lowered) {
  return v && v->is_string() && knowledge::lower_case(v->as_string()).find(lowered) != std::string::npos;
}

}  // namespace

// Without a string "schema" argument the rows come back untouched. With one, the comparison on
// column 0 is exact and case-sensitive, and rows whose schema cell is unset are dropped.
std::vector<wire::Row> filter_rows_by_schema(std::vector<wire::Row> rows, const Value& args) {
  const Value* schema = args.is_object() ? args.find("schema") : nullptr;
  if (!schema || !schema->is_string()) return rows;
  std::vector<wire::Row> kept;
  for (auto& row : rows)
    if (!row.empty() && row[0] && *row[0] == schema->as_string()) kept.push_back(std::move(row));
  return kept;
}

bool discovery_row_matches(std::string_view tool, const Value& args, std::string_view lowered_search,
                           const wire::Row& row) {
  // This tool describes one table, so the name must match exactly, case included; the other tools
  // accept a substring in column 1 or column 2.
  if (tool == "get_table_schema") {
    const Value* table = args.is_object() ? args.find("table") : nullptr;
    return table && table->is_string() && cell_text(row, 1) == table->as_string();
  }
  // An empty search is found at position 0 of any text, so every row matches when nothing was
  // searched for.
  if (knowledge::lower_case(cell_text(row, 1)).find(lowered_search) != std::string::npos) return true;
  return knowledge::lower_case(cell_text(row, 2)).find(lowered_search) != std::string::npos;
}

Result<Value> page_discovery_listing(std::vector<Value> items, const Value& args, bool partial) {
  std::uint64_t offset = offset_argument(args).value_or(0);
  auto limit = bounded_integer_argument(args, "limit", kDiscoveryDefaultLimit, kDiscoveryMaxLimit);
  if (!limit) return fail(limit.error());
  Value page_items = Value::array();
  for (std::uint64_t i = offset; i < items.size() && i - offset < *limit; ++i)
    page_items.push_back(std::move(items[i]));
  Value page = Value::object();
  page.add("items", std::move(page_items));
  // offset + limit cannot overflow: both are bounded far below 2^64 by the argument checks.
  bool more = offset < items.size() && offset + *limit < items.size();
  // With 250 items and the default limit of 100, offset 100 gives 200 < 250 and a next_offset of
  // 200; offset 200 gives 300, past the end, so null. An offset beyond the list yields an empty
  // page rather than an error.
  page.add("next_offset", more ? Value::number(offset + *limit) : Value());
  page.add("schema_partial", Value::boolean(partial));
  page.add("origin", Value::string("cached_discovery"));
  return page;
}

Value saved_query_entry(const saved_queries::SavedQuery& q) {
  Value e = Value::object();
  e.add("id", Value::string(q.id));
  e.add("name", Value::string(q.name));
  e.add("sql", Value::string(q.sql));
  e.add("connection_label", optional_text(q.connection_label));
  e.add("source", optional_source(q.source));
  e.add("created_at", Value::number(q.created_at));
  e.add("updated_at", Value::number(q.updated_at));
  e.add("version", Value::number(q.version));
  return e;
}

Value recent_query_entry(const workspace::QueryHistoryEntry& h) {
  Value e = Value::object();
  e.add("id", Value::string(h.id));
  // True exactly when "sql" below is not null.
  e.add("sql_available", Value::boolean(h.sql.has_value()));
  e.add("sql", optional_text(h.sql));
  e.add("connection_label", Value::string(h.connection_label));
  e.add("source", optional_source(h.source));
  e.add("status", Value::string(h.status));
  e.add("started_at", Value::number(h.started_at));
  e.add("duration_ms", optional_integer(h.duration_ms));
  e.add("returned_rows", optional_integer(h.returned_rows));
  e.add("truncated", Value::boolean(h.truncated));
  return e;
}

// The offset counts positions in the filtered list, so a caller must send the same search with
// each following page or entries will be skipped or repeated.
Result<Value> page_query_list(std::vector<Value> entries, const Value& args) {
  const Value* search = args.is_object() ? args.find("search") : nullptr;
  std::string lowered = search && search->is_string() ? knowledge::lower_case(search->as_string()) : "";
  std::vector<Value> kept;
  for (auto& e : entries) {
    if (lowered.empty() || contains_lowered(e.find("name"), lowered) ||
        contains_lowered(e.find("sql"), lowered) || contains_lowered(e.find("connection_label"), lowered))
      kept.push_back(std::move(e));
  }
  std::uint64_t offset = offset_argument(args).value_or(0);
  // An offset equal to the size is accepted and gives an empty last page.
  if (offset > kept.size()) return fail("INVALID_ARGUMENT");
  auto limit = bounded_integer_argument(args, "limit", kQueryListDefaultLimit, kQueryListMaxLimit);
  if (!limit) return fail(limit.error());
  Value items = Value::array();
  std::size_t total = 0;
  std::uint64_t taken = 0;
  for (std::uint64_t i = offset; i < kept.size() && taken < *limit; ++i) {
    total += wire::to_json(kept[i]).size();
    // Three entries of 100,000 bytes reach 300,000 at the third, so the page holds two and
    // next_offset is 2. If the very first entry is too big the call fails, because an empty page
    // would return the same offset forever.
    if (total > kPageTextBudget) {
      if (taken == 0) return fail("RESULT_LIMIT");
      break;
    }
    items.push_back(std::move(kept[i]));
    ++taken;
  }
  Value page = Value::object();
  page.add("items", std::move(items));
  page.add("next_offset", offset + taken < kept.size() ? Value::number(offset + taken) : Value());
  page.add("origin", Value::string("local_workspace"));
  page.add("connection_identity", Value::string("recorded_label_and_source_only"));
  return page;
}

}  // namespace tessary::mcp::tools
