/*
 * Reads tool arguments and resolves a table argument against the captured list of tables, where
 * column 0 is the schema and column 1 the table. split_table_argument first separates a combined
 * name, matching_table_schemas then finds the schemas that hold the table, and
 * resolve_table_argument accepts the outcome only if exactly one remains. The argument readers at
 * the top also serve the paging code.
 */
#include <algorithm>

#include "mcp/tools/tool_support.hpp"

namespace tessary::mcp::tools {

namespace {

using wire::Value;

const Value* member(const Value& args, std::string_view key) {
  return args.is_object() ? args.find(key) : nullptr;
}

// A value of another type counts as absent, but an empty string is returned as given.
std::optional<std::string> text_member(const Value& args, std::string_view key) {
  const Value* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

const std::string* cell(const wire::Row& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return nullptr;
  return &*row[i];
}

// Overwrites an existing member in place, so the object does not end up with the same key twice.
void set_member(Value& obj, std::string_view key, Value v) {
  for (auto& m : obj.members()) {
    if (m.key == key) {
      m.value = std::move(v);
      return;
    }
  }
  obj.add(std::string(key), std::move(v));
}

}  // namespace

Result<std::string> required_text_argument(const Value& args, std::string_view key) {
  auto text = text_member(args, key);
  if (!text || text->empty()) return fail("INVALID_ARGUMENT");
  return *text;
}

Result<std::uint64_t> bounded_integer_argument(const Value& args, std::string_view key,
                                               std::uint64_t fallback, std::uint64_t maximum) {
  const Value* v = member(args, key);
  // The fallback is for an absent argument only. A value out of range is refused, not clamped:
  // with a maximum of 200, both 0 and 201 fail.
  if (!v) return fallback;
  auto n = non_negative_integer(*v);
  if (!n || *n < 1 || *n > maximum) return fail("INVALID_ARGUMENT");
  return *n;
}

std::optional<std::uint64_t> offset_argument(const Value& args) {
  const Value* v = member(args, "offset");
  return v ? non_negative_integer(*v) : std::nullopt;
}

Value split_table_argument(const wire::QueryResult& captured, const Value& args) {
  Value out = args;
  auto table = text_member(args, "table");
  // An explicit schema settles the question, so the table name is then taken literally, dots and
  // quotes included.
  if (!table || text_member(args, "schema")) return out;
  std::string unquoted;
  for (char c : *table)
    if (c != '"' && c != '[' && c != ']' && c != '`') unquoted.push_back(c);
  // The name as typed goes first, so a table whose real name contains quote characters is still
  // found. "[sales].[orders]" fails in that form, then matches without brackets as schema sales,
  // table orders.
  for (const std::string& candidate : {*table, unquoted}) {
    // The whole name is tried before any split, since a table name may itself contain a dot. The
    // schema stays unset here, leaving duplicates across schemas to the caller.
    for (const auto& row : captured.rows) {
      const std::string* t = cell(row, 1);
      if (t && *t == candidate) {
        set_member(out, "table", Value::string(candidate));
        return out;
      }
    }
    // Tries each dot from the left: "a.b.c" is read as a and b.c, then as a.b and c.
    for (std::size_t dot = candidate.find('.'); dot != std::string::npos;
         dot = candidate.find('.', dot + 1)) {
      std::string_view schema_part = std::string_view(candidate).substr(0, dot);
      std::string_view table_part = std::string_view(candidate).substr(dot + 1);
      for (const auto& row : captured.rows) {
        const std::string* s = cell(row, 0);
        const std::string* t = cell(row, 1);
        if (s && t && *s == schema_part && *t == table_part) {
          set_member(out, "schema", Value::string(std::string(schema_part)));
          set_member(out, "table", Value::string(std::string(table_part)));
          return out;
        }
      }
    }
  }
  // Nothing matched, so the arguments go back unchanged and the later lookup reports the table as
  // not found.
  return out;
}

std::vector<std::string> matching_table_schemas(const std::vector<wire::Row>& rows,
                                                std::string_view table,
                                                const std::optional<std::string>& schema) {
  std::vector<std::string> found;
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const std::string* s = cell(row, 0);
    const std::string* t = cell(row, 1);
    if (!s || !t || *t != table) continue;
    if (schema && *s != *schema) continue;
    found.push_back(*s);
  }
  // Sorting puts equal schemas side by side, which unique needs; repeated rows for one table then
  // do not look like an ambiguity.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Result<ResolvedTable> resolve_table_argument(const wire::QueryResult& captured, const Value& args) {
  Value rewritten = split_table_argument(captured, args);
  auto schema = text_member(rewritten, "schema");
  // A cut-off list may lack a table of the same name in another schema, so a single match proves
  // nothing without a schema. Checked after the split, so "sales.orders" counts as naming one if
  // it was found.
  if (captured.truncated && !schema) return fail("SCHEMA_PARTIAL_REQUIRES_NAMESPACE");
  auto table = required_text_argument(rewritten, "table");
  if (!table) return fail(table.error());
  auto schemas = matching_table_schemas(captured.rows, *table, schema);
  if (schemas.empty()) return fail("TABLE_NOT_FOUND");
  if (schemas.size() > 1) return fail("AMBIGUOUS_TABLE");
  return ResolvedTable{schemas.front(), *table};
}

}  // namespace tessary::mcp::tools
