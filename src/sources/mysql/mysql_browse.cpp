// MySQL and MariaDB browsing: a connection of its own, one read-only transaction that is always
// rolled back, an optional count and one page of limit + 1 rows. The whole read races the
// browse's cancellation; a read that loses, or fails midway, has its server connection killed
// from a side connection by the armed guard.
#include "sources/mysql/mysql_browse.hpp"

#include <mutex>

#include "runtime/race.hpp"
#include "sources/browse_support.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "sql/quote.hpp"

namespace tessary::engines::mysql {

using namespace tessary::sources;
namespace client = tessary::mysql;

namespace {

// 2 MiB, passed separately to the count and to the page read.
constexpr uint64_t kBrowseBytes = 2097152;

}  // namespace

// Builds both statements from one plan without touching a connection. The count and the page share
// the table reference, the WHERE clause and `params`, so the total covers the same filtered rows
// that the page is cut from.
Result<MysqlBrowseStatements> build_mysql_browse_statements(const BrowsePlan& plan) {
  MysqlBrowseStatements out;
  auto table = browse_table_reference(plan, sql::Dialect::MySql);
  if (!table) return fail(table.error());
  const std::string& reference = *table;
  auto select = browse_select_list(plan, false, sql::Dialect::MySql);
  if (!select) return fail(select.error());
  auto items = browse_order_items(plan, sql::Dialect::MySql, std::nullopt);
  if (!items) return fail(items.error());
  const std::string order = items->empty() ? "" : " ORDER BY " + *items;
  auto where = build_browse_where_clause(plan.filters, WhereVariant::kMysql);
  if (!where) return fail(where.error());
  out.params = std::move(where->params);
  out.count_sql = "SELECT COUNT(*) FROM " + reference + where->clause;
  // One row more than the page is asked for, to learn whether another page follows: a limit of 50
  // sends LIMIT 51, and a 51st row means there is more.
  out.page_sql = "SELECT " + *select + " FROM " + reference + where->clause + order + " LIMIT " +
                 std::to_string(plan.limit + 1) + " OFFSET " + std::to_string(plan.offset);
  return out;
}

namespace {

using client::Abandon;

Result<BrowseResponse> read_mysql_page(const wire::ConnectionInput& input, const BrowsePlan& plan,
                                       const std::shared_ptr<Abandon>& abandon) {
  const runtime::SteadyTime start = runtime::steady_now();
  // Done before connecting, so a plan that cannot be turned into SQL fails without opening a
  // session.
  auto statements = build_mysql_browse_statements(plan);
  if (!statements) return fail(statements.error());
  auto session = client::open_mysql_session(input);
  if (!session) return fail(session.error());
  client::MysqlCancelGuard guard(input, session->connection_id());
  // Links the browse's cancellation to this server connection, whose id is known only now. If the
  // attach is refused, the browse ends as cancelled before any statement is sent. From here on,
  // each early return leaves the guard armed.
  if (!abandon->attach(guard.remote_fire())) return fail(std::string(kMysqlBrowseCancelled));
  if (auto begun = client::run_mysql_statement(*session, "START TRANSACTION READ ONLY"); !begun) {
    return fail(begun.error());
  }
  std::optional<std::string> total_rows;
  if (plan.count) {
    // Runs before the page in the same transaction and reads at most one row; `total_rows` stays
    // empty when no count was asked for.
    auto counted = client::mysql_query_rows(*session, statements->count_sql, statements->params, 1,
                                           kBrowseBytes);
    if (!counted) return fail(counted.error());
    if (!counted->rows.empty() && !counted->rows[0].empty()) total_rows = counted->rows[0][0];
  }
  auto rows = client::mysql_query_rows(*session, statements->page_sql, statements->params,
                                      plan.limit + 1, kBrowseBytes);
  if (!rows) return fail(rows.error());
  BrowsePage page = start_browse_page(plan, start);
  const bool bounded = rows->truncated;
  page.result.columns = std::move(rows->columns);
  const bool more = take_browse_rows(page, std::move(rows->rows), plan.limit);
  if (auto ended = client::run_mysql_statement(*session, "ROLLBACK"); !ended) {
    return fail(ended.error());
  }
  // Only after the ROLLBACK has succeeded is the connection known to be idle, so disarming earlier
  // would leave a failed rollback without the kill.
  guard.disarm();
  finish_browse_page(plan, page, more, bounded, std::move(total_rows), statements->page_sql, start);
  return browse_response(plan, std::move(page));
}

}  // namespace

Result<BrowseResponse> MysqlBrowse::browse(const BrowseRead& read) const {
  const wire::ConnectionInput& input = read.input;
  const BrowsePlan& plan = read.plan;
  auto abandon = std::make_shared<Abandon>();
  // The task captures copies of `input` and `plan`, because the race can end while the read is
  // still running and the caller's references may be gone by then. `abandon` is shared, so the
  // cancel callback reaches the guard attached inside the task.
  auto out = runtime::race(
      [input, plan, abandon]() { return read_mysql_page(input, plan, abandon); }, &read.watcher,
      runtime::SteadyTime::max(), [abandon] { abandon->fire(); });
  switch (out.end) {
    case runtime::RaceEnd::kFinished:
      // A task that threw or left no value gets its own message; otherwise the read's own result,
      // success or error, is passed on.
      if (out.threw || !out.value) return fail("MySQL/MariaDB browse task interrupted.");
      return std::move(*out.value);
    // The race is given SteadyTime::max() as its deadline, so cancellation is the expected way
    // here; a timeout would be reported the same way.
    case runtime::RaceEnd::kCancelled:
    case runtime::RaceEnd::kTimedOut:
      return fail(std::string(kMysqlBrowseCancelled));
  }
  return fail(std::string(kMysqlBrowseCancelled));
}

}  // namespace tessary::engines::mysql
