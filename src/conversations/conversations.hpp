// The records of an ask answer (its plan, chart request and analytics metadata) and the result
// snapshots that let a reopened conversation show its results again without running anything.
//
// Owns: the `ask_snapshots` table's rules (one snapshot per run, at most 2 MiB each and 32 MiB
// together). Locks: the workspace lock, per call. Never: runs a query, updates a snapshot.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/plan.hpp"
#include "wire/presentation.hpp"
#include "wire/query_result.hpp"
#include "wire/value.hpp"

namespace tessary::workspace {
class WorkspaceStore;
}

namespace tessary::conversations {

using ReportingPeriod = wire::ReportingPeriod;
using CurrencyColumn = wire::CurrencyColumn;
using CoverageColumn = wire::CoverageColumn;
using Analytics = wire::Analytics;
using Plan = wire::Plan;

// Object form (exactly the record's keys, none twice) or array form (field order, trailing
// optional fields may be left out). The failure texts are internal: callers word their own.
Result<Plan> read_plan(const wire::Value& v);
// Null gives none; anything else must be a chart request.
Result<std::optional<wire::ChartSpec>> read_chart_spec(const wire::Value& v);
// Keys in field order; absent optional values as null, `analytics` left out when absent.
wire::Value plan_value(const Plan& plan);
// reportingPeriod (null when absent), currencies and coverage always, the other lists only
// when not empty.
wire::Value analytics_value(const Analytics& analytics);

inline constexpr std::size_t kMaxSnapshotBytes = 2097152;
inline constexpr std::size_t kMaxSnapshotTotalBytes = 33554432;
inline constexpr std::size_t kMaxConversationLoadBytes = 6291456;

Result<void> save_conversation_snapshot(workspace::WorkspaceStore& store, std::string_view run_id,
                                        const wire::QueryResult& result);
// The conversation's runs that have a snapshot, newest first, each with its rebuilt
// presentation; at most 6 MiB of snapshot text.
Result<std::vector<wire::ConversationResult>> load_conversation_results(workspace::WorkspaceStore& store,
                                                                        std::string_view conversation_id);

}  // namespace tessary::conversations
