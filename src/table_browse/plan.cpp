// The browse plan: every requested name resolved against the table (names compared byte for byte)
// and the order completed by a non-null unique key, so that offset paging repeats its order.
#include <algorithm>
#include <set>

#include "table_browse/table_browse.hpp"
#include "wire/names.hpp"

namespace tessary::table_browse {

namespace {

std::string not_in_table(std::string_view name) {
  return "Browse column " + wire::quoted_name(name) + " is not in the selected table.";
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Setting bit 0x20 folds ASCII case, so "NO", "No" and "no" all match. A null cell or any other
// text is not a "no", which leaves the column nullable.
bool reads_no(const wire::Cell& cell) {
  if (!cell || cell->size() != 2) return false;
  return ((*cell)[0] | 0x20) == 'n' && ((*cell)[1] | 0x20) == 'o';
}

// The fallback column list, filtered from captured rows that cover many tables. Cells are read by
// position: schema, table, column, type, nullable. Unlike the metadata path, which skips a bad
// column name, one bad name here fails the whole plan.
Result<std::vector<PlanColumn>> columns_from_schema(const wire::BrowseRequest& request,
                                                    const wire::QueryResult& captured) {
  std::vector<PlanColumn> out;
  for (const auto& row : captured.rows) {
    if (row.size() < 2 || !row[0] || !row[1] || *row[0] != request.schema || *row[1] != request.table) {
      continue;
    }
    if (row.size() < 3 || !row[2]) return fail("Schema returned a table column without a name.");
    if (auto v = wire::validate_identifier(*row[2], "schema column"); !v) return fail(v.error());
    PlanColumn c;
    c.name = *row[2];
    // Type and nullability may be missing from short rows: the type then becomes "unknown" and the
    // column counts as nullable, which keeps it out of the key that completes the order.
    c.type = (row.size() > 3 && row[3] && !is_blank(*row[3])) ? *row[3] : std::string("unknown");
    c.nullable = !(row.size() > 4 && reads_no(row[4]));
    out.push_back(std::move(c));
  }
  if (out.empty()) {
    return fail("The selected table is not present in the current schema. Refresh the schema and retry.");
  }
  return out;
}

// Returns a pointer into the caller's vector, valid only while that vector is neither changed nor
// destroyed; null when no name matches exactly.
const PlanColumn* find_column(const std::vector<PlanColumn>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// A key with one unknown or nullable column is passed over whole, since unique constraints
// commonly admit several rows with nulls and those would tie. An empty candidate would pass the
// test, so callers must leave it out, as build_browse_plan does.
std::optional<std::vector<std::string>> first_non_null_key(
    const std::vector<std::vector<std::string>>& candidates, const std::vector<PlanColumn>& columns) {
  for (const auto& key : candidates) {
    bool usable = true;
    for (const auto& name : key) {
      const PlanColumn* c = find_column(columns, name);
      if (!c || c->nullable) {
        usable = false;
        break;
      }
    }
    if (usable) return key;
  }
  return std::nullopt;
}

Result<BrowsePlan> build_browse_plan(const wire::BrowseRequest& request,
                                     const wire::QueryResult& captured_schema,
                                     const wire::TableMetadata& metadata) {
  std::vector<PlanColumn> table;
  if (metadata.columns.is_available()) {
    for (const auto& m : std::get<0>(metadata.columns.content)) {
      // An invalid name drops only its own column. A key that includes it then fails the lookup in
      // first_non_null_key, and a request naming it is refused as not in the table.
      if (!wire::validate_identifier(m.name, "metadata column")) continue;
      table.push_back(PlanColumn{m.name, m.data_type, m.nullable});
    }
  }
  // Reached when metadata is unavailable, lists no columns, or lost all of them to the name check.
  if (table.empty()) {
    auto from_schema = columns_from_schema(request, captured_schema);
    if (!from_schema) return fail(from_schema.error());
    table = std::move(*from_schema);
  }

  BrowsePlan plan;
  plan.schema = request.schema;
  plan.table = request.table;
  plan.limit = request.limit;
  plan.offset = request.offset;
  plan.count = request.count;

  if (request.columns.empty()) {
    // Copied, not moved: filters, sorts and the key below are still resolved against the full
    // table.
    plan.columns = table;
  } else {
    // The views point into the request's own strings, which outlive this set.
    std::set<std::string_view> seen;
    for (const auto& name : request.columns) {
      if (!seen.insert(name).second) {
        return fail("Browse column " + wire::quoted_name(name) + " was selected more than once.");
      }
      const PlanColumn* c = find_column(table, name);
      if (!c) return fail(not_in_table(name));
      plan.columns.push_back(*c);
    }
  }
  if (plan.columns.empty()) return fail("The selected table has no browsable columns.");

  for (const auto& f : request.filters) {
    // Looked up in the whole table, not in the selected columns, so a filter may use a column the
    // page doesn't show. The sort lookup works the same way.
    const PlanColumn* c = find_column(table, f.column);
    if (!c) return fail(not_in_table(f.column));
    plan.filters.push_back(PlanFilter{c->name, c->type, c->nullable, f.op, f.value});
  }

  std::set<std::string_view> sorted;
  for (const auto& s : request.sort) {
    if (!find_column(table, s.column)) return fail(not_in_table(s.column));
    if (!sorted.insert(s.column).second) {
      return fail("Browse sort column " + wire::quoted_name(s.column) + " was specified more than once.");
    }
    plan.order.push_back(s);
  }

  // Primary keys first (a later one before an earlier one), then unique keys in metadata order;
  // a column list already taken is not taken again. Unique indexes are not constraints.
  std::vector<std::vector<std::string>> candidates;
  if (metadata.constraints.is_available()) {
    for (const auto& k : std::get<0>(metadata.constraints.content)) {
      // An empty column list must not become a candidate, because first_non_null_key would accept
      // it and the order would be marked stable with nothing added.
      if (k.kind == wire::ConstraintKind::kCheck || k.columns.empty()) continue;
      if (std::find(candidates.begin(), candidates.end(), k.columns) != candidates.end()) continue;
      if (k.kind == wire::ConstraintKind::kPrimary) candidates.insert(candidates.begin(), k.columns);
      else candidates.push_back(k.columns);
    }
  }
  if (auto key = first_non_null_key(candidates, table)) {
    // Added key columns follow the direction of the last requested sort. Sorting by "created"
    // descending with key (id) gives created DESC, id DESC; without a sort the key runs ascending.
    const wire::BrowseDirection direction =
        plan.order.empty() ? wire::BrowseDirection::kAsc : plan.order.back().direction;
    for (const auto& name : *key) {
      // A key column the user already sorts by keeps its place and direction, and only the missing
      // ones are appended, so no column appears twice in the order.
      bool present = std::any_of(plan.order.begin(), plan.order.end(),
                                 [&](const wire::BrowseSort& s) { return s.column == name; });
      if (!present) plan.order.push_back(wire::BrowseSort{name, direction});
    }
    // Set also when the requested sort already held the entire key. Without a usable key the
    // requested order stays as it is and this line is not reached.
    plan.stable_order = true;
  }
  return plan;
}

}  // namespace tessary::table_browse
