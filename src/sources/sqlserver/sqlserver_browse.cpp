#include "sources/sqlserver/sqlserver_browse.hpp"

#include "runtime/race.hpp"
#include "sources/browse_support.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"

namespace tessary::engines::sqlserver {

using namespace tessary::sources;
namespace client = tessary::sqlserver;

namespace {

constexpr uint64_t kBrowseBytes = 2097152;

}  // namespace

Result<SqlserverBrowseStatements> build_sqlserver_browse_statements(const BrowsePlan& plan) {
  SqlserverBrowseStatements out;
  auto reference = browse_table_reference(plan, sql::Dialect::SqlServer);
  if (!reference) return fail(reference.error());
  auto select = browse_select_list(plan, false, sql::Dialect::SqlServer);
  if (!select) return fail(select.error());
  auto items = browse_order_items(plan, sql::Dialect::SqlServer, std::nullopt);
  if (!items) return fail(items.error());
  const std::string order = items->empty() ? " ORDER BY (SELECT NULL)" : " ORDER BY " + *items;
  auto where = build_browse_where_clause(plan.filters, WhereVariant::kSqlServer);
  if (!where) return fail(where.error());
  out.params = std::move(where->params);
  out.count_sql = "SELECT COUNT(*) FROM " + *reference + where->clause;
  out.page_sql = "SELECT " + *select + " FROM " + *reference + where->clause + order + " OFFSET " +
                 std::to_string(plan.offset) + " ROWS FETCH NEXT " + std::to_string(plan.limit + 1) + " ROWS ONLY";
  return out;
}

namespace {

Result<BrowseResponse> read_sqlserver_page(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                           const std::shared_ptr<client::Abandon>& abandon) {
  const runtime::SteadyTime start = runtime::steady_now();
  auto statements = build_sqlserver_browse_statements(plan);
  if (!statements) return fail(statements.error());
  auto session = client::open_sqlserver_session(input);
  if (!session) return fail(session.error());
  if (!abandon->attach(session->remote_shutdown())) return fail(std::string(kSqlserverBrowseCancelled));
  if (auto begun = client::sqlserver_batch(*session, "BEGIN TRANSACTION"); !begun) {
    return fail(client::sqlserver_error_message(begun.error()));
  }
  std::optional<std::string> total_rows;
  if (plan.count) {
    auto counted = client::sqlserver_query(*session, statements->count_sql, statements->params, 1, kBrowseBytes);
    if (!counted) return fail(counted.error());
    if (!counted->rows.empty() && !counted->rows[0].empty()) total_rows = counted->rows[0][0];
  }
  auto rows = client::sqlserver_query(*session, statements->page_sql, statements->params, plan.limit + 1, kBrowseBytes);
  if (!rows) return fail(rows.error());
  BrowsePage page = start_browse_page(plan, start);
  // The row cap is limit + 1, so only the byte cap cuts the page short.
  const bool bounded = rows->truncated && rows->rows.size() <= plan.limit;
  page.result.columns = std::move(rows->columns);
  const bool more = take_browse_rows(page, std::move(rows->rows), plan.limit);
  if (auto ended = client::sqlserver_batch(*session, "ROLLBACK TRANSACTION"); !ended) {
    return fail(client::sqlserver_error_message(ended.error()));
  }
  abandon->detach();
  finish_browse_page(plan, page, more, bounded, std::move(total_rows), statements->page_sql, start);
  return browse_response(plan, std::move(page));
}

}  // namespace

Result<BrowseResponse> SqlserverBrowse::browse(const BrowseRead& read) const {
  const wire::ConnectionInput& input = read.input;
  const BrowsePlan& plan = read.plan;
  auto abandon = std::make_shared<client::Abandon>();
  auto out = runtime::race([input, plan, abandon]() { return read_sqlserver_page(input, plan, abandon); }, &read.watcher,
                           runtime::SteadyTime::max(), [abandon] { abandon->fire(); });
  switch (out.end) {
    case runtime::RaceEnd::kFinished:
      if (out.threw || !out.value) return fail("SQL Server browse task interrupted.");
      return std::move(*out.value);
    case runtime::RaceEnd::kCancelled:
    case runtime::RaceEnd::kTimedOut:
      return fail(std::string(kSqlserverBrowseCancelled));
  }
  return fail(std::string(kSqlserverBrowseCancelled));
}

}  // namespace tessary::engines::sqlserver
