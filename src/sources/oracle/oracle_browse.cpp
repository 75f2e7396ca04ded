/*
 * Builds and runs the SQL for one page of a table, with a count before it when the plan wants one.
 * browse starts a run through run_once, which hands browse_oracle to the Oracle worker and gives
 * nullopt when the race ends in any way but finished. A failure's sentence comes back in the
 * worker's result, while its ORA code travels beside it in a shared atomic. browse reads that code
 * to choose between answering and a second run.
 */
#include "sources/oracle/oracle_browse.hpp"

#include <chrono>

#include "sources/browse_support.hpp"
#include "sources/oracle/oracle_worker.hpp"

namespace tessary::engines::oracle {

using namespace tessary::sources;

namespace {

constexpr uint64_t kBrowseBytes = 2097152;
constexpr std::string_view kBrowseOracleCancelled = "Browse cancelled; Oracle read interrupted.";
constexpr int32_t kDefinitionsChanged = 1466;

using Coded = std::expected<BrowseResponse, OracleFailure>;

// The SQL parts are built before the first statement, so a plan that cannot be turned into SQL
// fails without a server call, and with code 0, which is not run again.
Coded browse_oracle(OracleConnection& c, const BrowsePlan& plan, const std::atomic<bool>& cancelled) {
  auto failed = [](std::string s) { return std::unexpected(OracleFailure{std::move(s), 0}); };
  const runtime::SteadyTime start = runtime::steady_now();
  auto reference = browse_table_reference(plan, sql::Dialect::Oracle);
  if (!reference) return failed(reference.error());
  auto select = browse_select_list(plan, false, sql::Dialect::Oracle);
  if (!select) return failed(select.error());
  auto items = browse_order_items(plan, sql::Dialect::Oracle, std::nullopt);
  if (!items) return failed(items.error());
  auto where = build_browse_where_clause(plan.filters, WhereVariant::kOracle);
  if (!where) return failed(where.error());
  // Oracle accepts this only as the first statement of a transaction. It gives the count and the
  // page one snapshot, so the total fits the rows.
  if (auto r = execute_oracle_statement_coded(c, "SET TRANSACTION READ ONLY"); !r) return std::unexpected(r.error());
  std::optional<std::string> total_rows;
  if (plan.count) {
    auto counted = oracle_query_rows_coded(c, "SELECT COUNT(*) FROM " + *reference + where->clause, where->params, 1,
                                           kBrowseBytes, cancelled);
    if (!counted) return std::unexpected(counted.error());
    if (!counted->rows.empty() && !counted->rows[0].empty()) total_rows = counted->rows[0][0];
  }
  // One row beyond the limit shows whether another page follows: limit 50 at offset 100 gives
  // OFFSET 100 ROWS FETCH NEXT 51 ROWS ONLY.
  const std::string page_sql = "SELECT " + *select + " FROM " + *reference + where->clause +
                               (items->empty() ? "" : " ORDER BY " + *items) + " OFFSET " +
                               std::to_string(plan.offset) + " ROWS FETCH NEXT " + std::to_string(plan.limit + 1) +
                               " ROWS ONLY";
  auto rows = oracle_query_rows_coded(c, page_sql, where->params, plan.limit + 1, kBrowseBytes, cancelled);
  if (!rows) return std::unexpected(rows.error());
  BrowsePage page = start_browse_page(plan, start);
  // The row cap is limit + 1, so only the byte cap cuts the page short.
  const bool bounded = rows->truncated && rows->rows.size() <= plan.limit;
  // bounded needs the row count, so it is set before the rows move out below. With limit 50, a
  // truncated read of 30 rows is bounded and one of 51 is not.
  page.result.columns = std::move(rows->columns);
  const bool more = take_browse_rows(page, std::move(rows->rows), plan.limit);
  if (auto r = execute_oracle_statement_coded(c, "ROLLBACK"); !r) return std::unexpected(r.error());
  finish_browse_page(plan, page, more, bounded, std::move(total_rows), page_sql, start);
  return browse_response(plan, std::move(page));
}

// One run of the job; nullopt when the cancellation won.
std::optional<Coded> run_once(const BrowseRead& read) {
  // The job leaves its failure's ORA code here; the finished race has handed it over.
  auto code = std::make_shared<std::atomic<int32_t>>(0);
  // The job holds its own copies and a share of the code, so it does not lean on this frame.
  auto out = run_on_oracle_worker<BrowseResponse>(
      read.input,
      [plan = read.plan, hold = read.hold, code](OracleConnection& c,
                                                 const std::atomic<bool>& cancelled) -> Result<BrowseResponse> {
        auto r = browse_oracle(c, plan, cancelled);
        if (!r) {
          code->store(r.error().ora_code);
          return fail(std::move(r.error().sentence));
        }
        return std::move(*r);
      },
      &read.watcher);
  if (out.end != runtime::RaceEnd::kFinished) return std::nullopt;
  if (out.value) return Coded(std::move(*out.value));
  // The code is still 0 when the failure did not come from browse_oracle, so such a failure is not
  // run again.
  return Coded(std::unexpected(OracleFailure{std::move(out.value.error()), code->load()}));
}

}  // namespace

Result<BrowseResponse> OracleBrowse::browse(const BrowseRead& read) const {
  auto first = run_once(read);
  if (!first) return fail(std::string(kBrowseOracleCancelled));
  if (*first || first->error().ora_code != kDefinitionsChanged) {
    if (*first) return std::move(**first);
    return fail(std::move(first->error().sentence));
  }
  // The pause also listens for cancellation: only a full second without a change leads to the
  // second run.
  if (read.watcher.wait_changed(runtime::steady_now() + std::chrono::seconds(1)) != runtime::CancelWait::kTimedOut) {
    return fail(std::string(kBrowseOracleCancelled));
  }
  auto second = run_once(read);
  if (!second) return fail(std::string(kBrowseOracleCancelled));
  // The second answer is final, even when it is ORA-01466 again.
  if (*second) return std::move(**second);
  return fail(std::move(second->error().sentence));
}

}  // namespace tessary::engines::oracle
