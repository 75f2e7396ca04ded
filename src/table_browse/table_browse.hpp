// Table browsing: one page of a live table at a time, with filters, a sort order completed by a
// non-null unique key, an optional count and paging hints.
//
// A browse is validated (pure), registered as a tracked query of its connection (one running
// slot, reused by the table-metadata read), planned against the table's live metadata and the
// captured schema, read by the reader of the connection's kind, and answered only while neither
// the live connection nor the captured schema moved meanwhile.
// Engines: the BrowseEngine slot of the kind's Connector descriptor
// (sources/capabilities/browse_engine.hpp) reads the planned page; a kind without the slot is
// refused by name, or, while its connector has not landed, answers "<display name> connections
// are not available yet.".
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
#include "sources/browse_support.hpp"
#include "sources/capabilities/browse_engine.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"
#include "wire/query_result.hpp"
#include "wire/requests.hpp"

namespace tessary::connections {
class ConnectionRegistry;
}

namespace tessary::table_browse {

inline constexpr std::uint64_t kMaxLimit = 1000;
inline constexpr std::uint64_t kMaxOffset = sources::kBrowseMaxOffset;
inline constexpr std::uint64_t kPageMaxRows = sources::kBrowsePageMaxRows;
inline constexpr std::uint64_t kPageMaxBytes = sources::kBrowsePageMaxBytes;

using sources::kBrowseCancelled;

// The plan, the page and the answer are the slot's (sources/capabilities/browse_engine.hpp);
// pages are finished by the helpers the engines share (sources/browse_support.hpp).
using sources::BrowsePage;
using sources::BrowsePlan;
using sources::BrowseResponse;
using sources::PlanColumn;
using sources::PlanFilter;
using sources::PushOutcome;

using sources::browse_order_by_clause;
using sources::browse_paging_warning;
using sources::browse_response;
using sources::browse_select_list;
using sources::browse_table_reference;
using sources::finish_browse_page;
using sources::push_browse_row;
using sources::start_browse_page;

// ---- Request --------------------------------------------------------------------------------

// The first failing rule of a request, or success. Pure.
Result<void> validate_browse_request(const wire::BrowseRequest& request);

// The rules of the three lists (columns, filters, sort) alone, with the same sentences; saved
// table views check their stored settings with them.
Result<void> validate_browse_lists(const std::vector<std::string>& columns,
                                   const std::vector<wire::BrowseFilter>& filters,
                                   const std::vector<wire::BrowseSort>& sort);

// ---- Plan -----------------------------------------------------------------------------------

// Resolves the request against the table: columns from the metadata (or, when it has none
// usable, from the captured schema's rows: schema, table, column, type, nullable), the order
// completed by the first non-null unique key. The first failure's sentence. Pure.
Result<BrowsePlan> build_browse_plan(const wire::BrowseRequest& request,
                                     const wire::QueryResult& captured_schema,
                                     const wire::TableMetadata& metadata);

// The first candidate whose columns are all table columns and all not nullable.
std::optional<std::vector<std::string>> first_non_null_key(
    const std::vector<std::vector<std::string>>& candidates, const std::vector<PlanColumn>& columns);

// ---- The response and the engine read -----------------------------------------------------------

std::string browse_response_to_json(const BrowseResponse& response);

// The engine read of one planned browse through the kind's BrowseEngine slot; every wait races
// `watcher`. A blocking worker keeps `hold` (the caller's connection-settings permit) until the
// worker itself ends, also when the read was given up before. A kind without the slot: "This
// adapter does not support native table browsing.". The engine may read on a session that the
// browse's metadata read left in `handoff`.
Result<BrowseResponse> run_browse(wire::Source kind, const wire::ConnectionInput& input,
                                  const BrowsePlan& plan, const runtime::CancelWatcher& watcher,
                                  std::shared_ptr<const void> hold = nullptr,
                                  std::shared_ptr<sources::SessionHandoff> handoff = nullptr);

// ---- The browse_table command -------------------------------------------------------------------

// The whole command: the reply's JSON text, or one sentence.
Result<std::string> browse_table(connections::ConnectionRegistry& registry,
                                 const wire::BrowseRequest& request);

namespace test_hooks {
// Runs after the engine read answered and before the checks that follow it (null to remove).
void set_after_read(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace tessary::table_browse
