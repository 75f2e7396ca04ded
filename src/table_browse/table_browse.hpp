// Table browsing: one page of a live table at a time, with filters, a sort order completed by a
// non-null unique key, an optional count and paging hints.
//
// A browse is validated (pure), registered as a tracked query of its connection (one running
// slot, reused by the table-metadata read), planned against the table's live metadata and the
// captured schema, read by the reader of the connection's kind, and answered only while neither
// the live connection nor the captured schema moved meanwhile.
// Engines: a Source-keyed table (engine_table.cpp). PostgreSQL is read on a fresh client in a
// verified read-only transaction; SQLite on a blocking worker that opens the file read-only with
// query_only on. Kinds whose reader has not landed answer "<display name> connections are not
// available yet."; kinds without table browsing are refused by name.
// Safety: every name reaches SQL through sql::quote_identifier; filter values, limit and offset
// are always bound parameters; nothing of a request is spliced into SQL text.
// Bounds: 1,000 rows and 2 MiB of cell text per page; 15 seconds for the metadata phase and 15
// seconds for the engine read, each also cancellable by the query id.
// Never: writes to the database or the workspace; reuses a session between browses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"
#include "wire/requests.hpp"

namespace tessary::connections {
class ConnectionRegistry;
}

namespace tessary::table_browse {

inline constexpr std::uint64_t kMaxLimit = 1000;
inline constexpr std::uint64_t kMaxOffset = 1000000;
inline constexpr std::uint64_t kPageMaxRows = 1000;
inline constexpr std::uint64_t kPageMaxBytes = 2097152;

inline constexpr std::string_view kBrowseCancelled = "Browse query cancelled.";

// ---- Request --------------------------------------------------------------------------------

// The first failing rule of a request, or success. Pure.
Result<void> validate_browse_request(const wire::BrowseRequest& request);

// The rules of the three lists (columns, filters, sort) alone, with the same sentences; saved
// table views check their stored settings with them.
Result<void> validate_browse_lists(const std::vector<std::string>& columns,
                                   const std::vector<wire::BrowseFilter>& filters,
                                   const std::vector<wire::BrowseSort>& sort);

// ---- Plan -----------------------------------------------------------------------------------

struct PlanColumn {
  std::string name;
  std::string type;
  bool nullable = true;
  friend bool operator==(const PlanColumn&, const PlanColumn&) = default;
};

struct PlanFilter {
  std::string column;
  std::string type;
  bool nullable = true;
  wire::BrowseOperator op{};
  std::optional<std::string> value;
  friend bool operator==(const PlanFilter&, const PlanFilter&) = default;
};

struct BrowsePlan {
  std::string schema;
  std::string table;
  std::vector<PlanColumn> columns;
  std::vector<PlanFilter> filters;
  std::vector<wire::BrowseSort> order;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  bool stable_order = false;
  bool count = false;
};

// Resolves the request against the table: columns from the metadata (or, when it has none
// usable, from the captured schema's rows: schema, table, column, type, nullable), the order
// completed by the first non-null unique key. The first failure's sentence. Pure.
Result<BrowsePlan> build_browse_plan(const wire::BrowseRequest& request,
                                     const wire::QueryResult& captured_schema,
                                     const wire::TableMetadata& metadata);

// The first candidate whose columns are all table columns and all not nullable.
std::optional<std::vector<std::string>> first_non_null_key(
    const std::vector<std::vector<std::string>>& candidates, const std::vector<PlanColumn>& columns);

// ---- Query fragments --------------------------------------------------------------------------

// The planned columns as quoted identifiers joined with ", "; with `cast_to_text` each is
// CAST(<id> AS text) AS <id>.
Result<std::string> browse_select_list(const BrowsePlan& plan, bool cast_to_text);
// Empty without order items; else a line break, " ORDER BY " and the items, each the optional
// qualifier and ".", the quoted identifier, " ASC" or " DESC", joined with ", ".
Result<std::string> browse_order_by_clause(const BrowsePlan& plan,
                                           std::optional<std::string_view> qualifier);
// The quoted schema, ".", the quoted table.
Result<std::string> browse_table_reference(const BrowsePlan& plan);

// ---- Pages and the response ---------------------------------------------------------------------

struct BrowsePage {
  wire::QueryResult result;
  bool has_more = false;
  std::optional<std::uint64_t> next_offset;
  std::optional<std::string> total_rows;
  std::string sql;
  bool bounded = false;
};

enum class PushOutcome { kContinue, kStop };

struct BrowseResponse {
  wire::QueryResult result;
  bool has_more = false;
  std::optional<std::uint64_t> next_offset;
  std::optional<std::string> total_rows;
  std::vector<wire::BrowseSort> order;
  bool stable_order = false;
  std::optional<std::string> warning;
  std::string sql;
};

BrowsePage start_browse_page(const BrowsePlan& plan, runtime::SteadyTime start);
// Adds the row within 1,000 rows and 2 MiB (a NULL costs 4 bytes); kStop marks the page
// truncated and drops the row; "Browse result exceeded its byte bound." on counter overflow.
Result<PushOutcome> push_browse_row(BrowsePage& page, wire::Row&& row);
void finish_browse_page(const BrowsePlan& plan, BrowsePage& page, bool more, bool bounded,
                        std::optional<std::string> total_rows, std::string sql,
                        runtime::SteadyTime start);
std::optional<std::string> browse_paging_warning(const BrowsePlan& plan, bool bounded, bool has_more);
BrowseResponse browse_response(const BrowsePlan& plan, BrowsePage&& page);
std::string browse_response_to_json(const BrowseResponse& response);

// ---- Engines ----------------------------------------------------------------------------------

// The canonical PostgreSQL type name of a declared type ("numeric(10,2)" -> "numeric"), or none.
std::optional<std::string> normalize_postgres_type_name(std::string_view declared);

// The SQL of a PostgreSQL page and its parameters (text values, then limit + 1 and the offset),
// and of its count; the unsupported-type sentences of the columns and filters. Pure.
struct PostgresBrowseStatements {
  std::string count_sql;
  std::string page_sql;
  std::vector<std::optional<std::string>> count_params;
  std::vector<std::optional<std::string>> page_params;
};
Result<void> check_postgres_browse_types(const std::vector<PlanColumn>& columns);
Result<PostgresBrowseStatements> build_postgres_browse_statements(const BrowsePlan& plan);

// The engine read of one planned browse; every wait races `watcher`. A blocking worker keeps
// `hold` (the caller's connection-settings permit) until the worker itself ends, also when the
// read was given up before.
Result<BrowseResponse> run_browse(wire::Source kind, const wire::ConnectionInput& input,
                                  const BrowsePlan& plan, const runtime::CancelWatcher& watcher,
                                  std::shared_ptr<const void> hold = nullptr);

// ---- The browse_table command ---------------------------------------------------------------------

// The whole command: the reply's JSON text, or one sentence.
Result<std::string> browse_table(connections::ConnectionRegistry& registry,
                                 const wire::BrowseRequest& request);

namespace test_hooks {
// Runs after the engine read answered and before the checks that follow it (null to remove).
void set_after_read(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace tessary::table_browse
