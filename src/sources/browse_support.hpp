// What the engines' table-browse readers share (the BrowseEngine slot,
// sources/capabilities/browse_engine.hpp): the page every reader fills and finishes within the
// page bounds, the quoted query fragments, the WHERE builders of the engines that bind values by
// position, and the supervision of a reader that runs on a blocking worker.
// Safety: every name reaches SQL through sql::quote_identifier; filter values stay parameters.
// Never: touches a database itself (the worker supervision runs the engine's reader).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/browse_engine.hpp"
#include "sources/work_handles.hpp"
#include "sql/dialect.hpp"

namespace tessary::sources {

// ---- Query fragments ----------------------------------------------------------------------------

// The quoted schema, ".", the quoted table; without a dialect, PostgreSQL's double quotes.
Result<std::string> browse_table_reference(const BrowsePlan& plan, sql::Dialect dialect);
Result<std::string> browse_table_reference(const BrowsePlan& plan);
// The planned columns as quoted identifiers joined with ", "; with `cast_to_text` each is
// CAST(<id> AS text) AS <id>.
Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text,
                                       sql::Dialect dialect);
Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text);
// The order items alone (empty without any): each the optional qualifier and ".", the quoted
// identifier, " ASC" or " DESC", joined with ", ".
Result<std::string> browse_order_items(const BrowsePlan& plan, sql::Dialect dialect,
                                       std::optional<std::string_view> qualifier);
// Empty without order items; else a line break, " ORDER BY " and the items quoted with double
// quotes.
Result<std::string> browse_order_by_clause(const BrowsePlan& plan,
                                           std::optional<std::string_view> qualifier);
// The SQL operator of a comparison filter ("=", `not_equal`, "<", "<=", ">", ">="); empty for the
// other operators. `not_equal` is of static storage.
std::string_view browse_comparison(wire::BrowseOperator op, std::string_view not_equal = "<>");

// The filter builder of the readers that bind values by position: the clause (" WHERE " and the
// conditions joined with " AND ", or empty) and one parameter per valued filter, in filter
// order. The variants differ in identifier quoting, placeholders (?, :n, @Pn) and the text
// search of `contains`.
enum class WhereVariant { kMysql, kOracle, kSqlServer };
struct BrowseWhere {
  std::string clause;
  std::vector<std::optional<std::string>> params;
};
Result<BrowseWhere> build_browse_where_clause(const std::vector<PlanFilter>& filters,
                                              WhereVariant variant);

// The WHERE conditions of the embedded-file readers (empty without filters) and their text
// values, each written with `placeholder`.
struct SqliteWhere {
  std::string conditions;
  std::vector<std::string> params;
};
Result<SqliteWhere> build_sqlite_browse_where(const BrowsePlan& plan, std::string_view placeholder);

// The SQL that the SQLite and DuckDB readers share: the table with the WHERE part (for the
// count), the page statement, whose last two "?" take limit + 1 and the offset, and the filter
// values its first parameters take, in order.
struct EmbeddedBrowseSql {
  std::string from;  // " FROM <table>" and " WHERE <conditions>" with filters
  std::string page_sql;
  std::vector<std::string> params;
};
Result<EmbeddedBrowseSql> build_embedded_browse_sql(const BrowsePlan& plan);

// ---- Pages --------------------------------------------------------------------------------------

BrowsePage start_browse_page(const BrowsePlan& plan, runtime::SteadyTime start);
// Adds the row within 1,000 rows and 2 MiB (a NULL costs 4 bytes); kStop marks the page
// truncated and drops the row; "Browse result exceeded its byte bound." on counter overflow.
Result<PushOutcome> push_browse_row(BrowsePage& page, wire::Row&& row);
// For readers whose driver already bounded the rows it read: the first `limit` rows become the
// page's rows, their cells counted into its bytes (a null as 4); true when more rows followed.
bool take_browse_rows(BrowsePage& page, std::vector<wire::Row>&& rows, std::uint64_t limit);
void finish_browse_page(const BrowsePlan& plan, BrowsePage& page, bool more, bool bounded,
                        std::optional<std::string> total_rows, std::string sql,
                        runtime::SteadyTime start);
std::optional<std::string> browse_paging_warning(const BrowsePlan& plan, bool bounded,
                                                 bool has_more);
BrowseResponse browse_response(const BrowsePlan& plan, BrowsePage&& page);

// ---- Readers on a blocking worker ---------------------------------------------------------------

// The sentences of one engine's worker supervision.
struct BrowseWorkerSentences {
  std::string_view interrupted;
  std::string_view timed_out;
  std::string_view cancelled;
};

// Runs `reader` on a blocking worker with copies of the input and plan and a new stop flag, and
// waits for the first of: its answer, 15 seconds, the read's signal. On a time-out the worker is
// left to stop by itself at its next look at the flag; on a cancellation it is awaited. The
// flag is set on every way out, and the worker keeps `read.hold` until it ends.
using BrowseWorker = std::function<Result<BrowseResponse>(const wire::ConnectionInput& input,
                                                          const BrowsePlan& plan,
                                                          const StopFlag& stop)>;
Result<BrowseResponse> supervise_browse_worker(const BrowseRead& read, BrowseWorker reader,
                                               const BrowseWorkerSentences& words);

}  // namespace tessary::sources
