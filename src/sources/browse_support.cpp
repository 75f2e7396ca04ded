// One page as every engine reader finishes it: the bounds, whether and where another page
// starts, the paging notes and the reply's JSON; and the quoted fragments the readers share.
#include <limits>

#include "sources/bounded_rows.hpp"
#include "sql/quote.hpp"
#include "table_browse/engine_table.hpp"
#include "wire/writer.hpp"

namespace tessary::table_browse {

namespace {

std::vector<wire::Column> plan_columns(const BrowsePlan& plan) {
  std::vector<wire::Column> out;
  out.reserve(plan.columns.size());
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    out.push_back(wire::make_column(plan.columns[i].name, i, plan.columns[i].type));
  }
  return out;
}

}  // namespace

Result<std::string> browse_table_reference(const BrowsePlan& plan, sql::Dialect dialect) {
  auto schema = sql::quote_identifier(dialect, plan.schema);
  if (!schema) return schema;
  auto table = sql::quote_identifier(dialect, plan.table);
  if (!table) return table;
  return *schema + "." + *table;
}

Result<std::string> browse_table_reference(const BrowsePlan& plan) {
  return browse_table_reference(plan, sql::Dialect::PostgreSql);
}

Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text, sql::Dialect dialect) {
  std::string out;
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    auto id = sql::quote_identifier(dialect, plan.columns[i].name);
    if (!id) return id;
    if (i) out += ", ";
    if (cast_to_text) out += "CAST(" + *id + " AS text) AS " + *id;
    else out += *id;
  }
  return out;
}

Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text) {
  return browse_select_list(plan, cast_to_text, sql::Dialect::PostgreSql);
}

Result<std::string> browse_order_items(const BrowsePlan& plan, sql::Dialect dialect,
                                       std::optional<std::string_view> qualifier) {
  std::string out;
  for (std::size_t i = 0; i < plan.order.size(); ++i) {
    auto id = sql::quote_identifier(dialect, plan.order[i].column);
    if (!id) return id;
    if (i) out += ", ";
    if (qualifier) {
      out += *qualifier;
      out += '.';
    }
    out += *id;
    out += plan.order[i].direction == wire::BrowseDirection::kAsc ? " ASC" : " DESC";
  }
  return out;
}

Result<std::string> browse_order_by_clause(const BrowsePlan& plan,
                                           std::optional<std::string_view> qualifier) {
  if (plan.order.empty()) return std::string();
  auto items = browse_order_items(plan, sql::Dialect::PostgreSql, qualifier);
  if (!items) return items;
  return "\n ORDER BY " + *items;
}

std::string_view browse_comparison(wire::BrowseOperator op) {
  switch (op) {
    case wire::BrowseOperator::kEq: return "=";
    case wire::BrowseOperator::kNe: return "<>";
    case wire::BrowseOperator::kLt: return "<";
    case wire::BrowseOperator::kLte: return "<=";
    case wire::BrowseOperator::kGt: return ">";
    case wire::BrowseOperator::kGte: return ">=";
    case wire::BrowseOperator::kContains:
    case wire::BrowseOperator::kIsNull:
    case wire::BrowseOperator::kIsNotNull: break;
  }
  return "";
}

bool take_browse_rows(BrowsePage& page, std::vector<wire::Row>&& rows, std::uint64_t limit) {
  bool more = false;
  for (auto& row : rows) {
    if (page.result.rows.size() >= limit) {
      more = true;
      break;
    }
    page.result.result_bytes += sources::row_bytes(row);
    page.result.rows.push_back(std::move(row));
  }
  page.result.returned_rows = page.result.rows.size();
  return more;
}

BrowsePage start_browse_page(const BrowsePlan& plan, runtime::SteadyTime start) {
  BrowsePage page;
  page.result = wire::empty_query_result(start);
  page.result.columns = plan_columns(plan);
  return page;
}

Result<PushOutcome> push_browse_row(BrowsePage& page, wire::Row&& row) {
  std::uint64_t cost = 0;
  for (const auto& cell : row) {
    const std::uint64_t c = cell ? cell->size() : 4;
    if (c > std::numeric_limits<std::uint64_t>::max() - cost) {
      return fail("Browse result exceeded its byte bound.");
    }
    cost += c;
  }
  auto& r = page.result;
  if (r.rows.size() < kPageMaxRows) {
    if (cost > std::numeric_limits<std::uint64_t>::max() - r.result_bytes) {
      return fail("Browse result exceeded its byte bound.");
    }
    if (r.result_bytes + cost <= kPageMaxBytes) {
      r.rows.push_back(std::move(row));
      r.result_bytes += cost;
      r.returned_rows = r.rows.size();
      return PushOutcome::kContinue;
    }
  }
  r.truncated = true;
  return PushOutcome::kStop;
}

void finish_browse_page(const BrowsePlan& plan, BrowsePage& page, bool more, bool bounded,
                        std::optional<std::string> total_rows, std::string sql,
                        runtime::SteadyTime start) {
  page.result.duration_ms = wire::duration_ms_since(start);
  page.result.columns = plan_columns(plan);
  page.bounded = bounded;
  page.total_rows = std::move(total_rows);
  page.sql = std::move(sql);
  if (!more) {
    page.has_more = bounded;
    page.next_offset.reset();
    return;
  }
  page.has_more = true;
  page.next_offset.reset();
  const std::uint64_t returned = page.result.returned_rows;
  if (!bounded && returned <= std::numeric_limits<std::uint64_t>::max() - plan.offset &&
      plan.offset + returned <= kMaxOffset) {
    page.next_offset = plan.offset + returned;
  }
}

std::optional<std::string> browse_paging_warning(const BrowsePlan& plan, bool bounded, bool has_more) {
  std::string out;
  auto add = [&](std::string_view note) {
    if (!out.empty()) out += ' ';
    out += note;
  };
  if (!plan.stable_order) {
    add("No authoritative non-null unique key was available; row order may change between pages.");
  }
  if (plan.offset != 0 || has_more) {
    add("Offset paging may shift when rows change between requests; refresh to reconcile concurrent "
        "changes.");
    const std::uint64_t end = plan.limit > std::numeric_limits<std::uint64_t>::max() - plan.offset
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : plan.offset + plan.limit;
    if (has_more && end > kMaxOffset) add("Browse offset limit reached. Narrow the database filters to continue.");
  }
  if (bounded) add("The page reached the row/byte result bound before a safe continuation point.");
  if (out.empty()) return std::nullopt;
  return out;
}

BrowseResponse browse_response(const BrowsePlan& plan, BrowsePage&& page) {
  BrowseResponse r;
  r.warning = browse_paging_warning(plan, page.bounded, page.has_more);
  r.result = std::move(page.result);
  r.has_more = page.has_more;
  r.next_offset = page.next_offset;
  r.total_rows = std::move(page.total_rows);
  r.order = plan.order;
  r.stable_order = plan.stable_order;
  r.sql = std::move(page.sql);
  return r;
}

std::string browse_response_to_json(const BrowseResponse& r) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("result");
  wire::write_query_result_json(w, r.result);
  w.key("hasMore");
  w.boolean(r.has_more);
  w.key("nextOffset");
  if (r.next_offset) w.u64(*r.next_offset);
  else w.null();
  w.key("totalRows");
  if (r.total_rows) w.string(*r.total_rows);
  else w.null();
  w.key("order");
  wire::write(w, r.order);
  w.key("stableOrder");
  w.boolean(r.stable_order);
  w.key("warning");
  if (r.warning) w.string(*r.warning);
  else w.null();
  w.key("sql");
  w.string(r.sql);
  w.end_object();
  return out;
}

}  // namespace tessary::table_browse
