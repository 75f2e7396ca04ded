// ClickHouse browsing: no transaction and no parameters (the server has none over HTTP in the
// versions we serve), so filter values are written as escaped string literals and converted by
// the server's CAST to the column's declared type. The count and the page are two independent
// requests through the connector's operation runner, which also owns cancellation and the kill
// of whatever it stops waiting for.
#include "sources/clickhouse/clickhouse_browse.hpp"

#include "sources/browse_support.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::clickhouse {

using namespace tessary::sources;

namespace {

constexpr std::uint64_t kMaxPageRows = 1000;
constexpr std::string_view kUniqueRowsWarning =
    "ClickHouse sorting and primary keys do not guarantee unique rows; counts and pages are "
    "separate reads.";

Result<std::string> quote_id(std::string_view name) {
  return sql::quote_identifier(sql::Dialect::ClickHouse, name);
}

Result<std::string> quote_text(std::string_view text) {
  return sql::quote_literal(sql::Dialect::ClickHouse, text);
}

Result<std::string> table_reference(const BrowsePlan& plan) {
  return browse_table_reference(plan, sql::Dialect::ClickHouse);
}

// ClickHouse's own spelling of "not equal".
std::string_view comparison(wire::BrowseOperator op) { return browse_comparison(op, "!="); }

sources::RunOutcome run(const wire::ConnectionInput& input, const runtime::CancelWatcher& watcher,
                        const std::string& sql, std::optional<std::uint64_t> max_rows = std::nullopt) {
  return sources::run_clickhouse_operation(
      sources::ClickHouseOperationRequest{input, watcher, sql, wire::StatementMode::kRead, false, false, max_rows});
}

}  // namespace

Result<std::string> build_clickhouse_browse_where(const BrowsePlan& plan) {
  std::string conditions;
  for (const auto& f : plan.filters) {
    auto column = quote_id(f.column);
    if (!column) return column;
    auto value = quote_text(f.value.value_or(""));
    if (!value) return value;
    std::string condition;
    switch (f.op) {
      case wire::BrowseOperator::kEq:
      case wire::BrowseOperator::kNe:
      case wire::BrowseOperator::kLt:
      case wire::BrowseOperator::kLte:
      case wire::BrowseOperator::kGt:
      case wire::BrowseOperator::kGte: {
        auto type = quote_text(f.type);
        if (!type) return type;
        condition = *column + " " + std::string(comparison(f.op)) + " CAST(" + *value + ", " + *type + ")";
        break;
      }
      case wire::BrowseOperator::kContains:
        condition = "position(toString(" + *column + ")," + *value + ") > 0";
        break;
      case wire::BrowseOperator::kIsNull: condition = *column + " IS NULL"; break;
      case wire::BrowseOperator::kIsNotNull: condition = *column + " IS NOT NULL"; break;
    }
    conditions += (conditions.empty() ? " WHERE " : " AND ") + condition;
  }
  return conditions;
}

Result<std::string> build_clickhouse_browse_page_sql(const BrowsePlan& plan, std::string_view where) {
  auto table = table_reference(plan);
  if (!table) return table;
  auto select = browse_select_list(plan, false, sql::Dialect::ClickHouse);
  if (!select) return select;
  auto items = browse_order_items(plan, sql::Dialect::ClickHouse, std::nullopt);
  if (!items) return items;
  const std::string order = items->empty() ? "" : " ORDER BY " + *items;
  // One row beyond the page tells whether another page follows, also for a page of 1,000.
  const std::uint64_t ask = std::min<std::uint64_t>(plan.limit, kMaxPageRows) + 1;
  return "SELECT " + *select + " FROM " + *table + std::string(where) + order + " LIMIT " + std::to_string(ask) +
         " OFFSET " + std::to_string(plan.offset);
}

Result<BrowseResponse> ClickhouseBrowse::browse(const BrowseRead& browse_read) const {
  const wire::ConnectionInput& input = browse_read.input;
  const BrowsePlan& plan = browse_read.plan;
  const runtime::CancelWatcher& watcher = browse_read.watcher;
  const runtime::SteadyTime start = runtime::steady_now();
  auto where = build_clickhouse_browse_where(plan);
  if (!where) return fail(std::move(where.error()));
  std::optional<std::string> count;
  if (plan.count) {
    auto table = table_reference(plan);
    if (!table) return fail(std::move(table.error()));
    auto counted = run(input, watcher, "SELECT count() FROM " + *table + *where);
    if (!counted) return fail(std::move(counted.error().sentence));
    if (!counted->rows.empty() && !counted->rows[0].empty() && counted->rows[0][0]) count = *counted->rows[0][0];
  }
  auto sql = build_clickhouse_browse_page_sql(plan, *where);
  if (!sql) return fail(std::move(sql.error()));
  const std::uint64_t ask = std::min<std::uint64_t>(plan.limit, kMaxPageRows) + 1;
  // The runner keeps one row more than is asked, so its cut flag means the byte bound alone.
  auto read = run(input, watcher, *sql, ask + 1);
  if (!read) return fail(std::move(read.error().sentence));
  BrowsePage page = start_browse_page(plan, start);
  const bool bounded = read->truncated;
  const bool more = take_browse_rows(page, std::move(read->rows), plan.limit);
  finish_browse_page(plan, page, more, bounded, std::move(count), std::move(*sql), start);
  BrowseResponse response = browse_response(plan, std::move(page));
  std::string warning = response.warning.value_or("");
  warning += " ";
  warning += kUniqueRowsWarning;
  const std::size_t first = warning.find_first_not_of(" \t\r\n");
  const std::size_t last = warning.find_last_not_of(" \t\r\n");
  response.warning = warning.substr(first, last - first + 1);
  return response;
}

}  // namespace tessary::engines::clickhouse
