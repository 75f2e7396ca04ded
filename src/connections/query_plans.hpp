// Query plans: the engine's estimated plan of one query, without running it, as a QueryResult.
//
// A plan is a tracked query (one running-query slot, cancellable by its query id) that writes no
// history and keeps no result. PostgreSQL gets "EXPLAIN (FORMAT JSON) " and the printed statement
// on a session of its own, inside a verified read-only transaction that is rolled back; the
// session is always ended, after a cancel request whenever the statement may still run (cancel,
// time-out, failure, truncated result). SQLite, MySQL, MariaDB and DuckDB get their EXPLAIN
// through the read dispatcher after the read-only gate. Takes registry locks only through the
// registration.
#pragma once

#include <string_view>

#include "sources/postgres/postgres_client.hpp"
#include "connections/registry.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime/result.hpp"
#include "wire/query_result.hpp"

namespace tessary::connections {

inline constexpr uint64_t kPlanMaxRows = 1000;
inline constexpr uint64_t kPlanMaxBytes = 2097152;

inline constexpr std::string_view kPlanCancelled = "Query plan cancelled.";
inline constexpr std::string_view kPlanCancelledDuringConnection =
    "Query plan cancelled during connection.";
inline constexpr std::string_view kPlanConnectionTimedOut = "Query plan connection timed out.";
inline constexpr std::string_view kPlanTimedOut = "Query plan timed out.";
inline constexpr std::string_view kPlanInterrupted = "Query plan task interrupted.";

// The plan statement in the verified read-only transaction (1,000 rows, 2 MiB, rolled back),
// raced against the query's cancellation and `deadline`; a lost step ends the session.
runtime::RaceOutcome<Result<wire::QueryResult>> race_postgres_plan(
    const postgres::PostgresClientPtr& client, std::string plan_sql, runtime::SteadyTime start,
    const runtime::CancelWatcher* watcher, runtime::SteadyTime deadline);

// The plan of `sql` on the open connection `connection_id`, registered under `query_id`.
Result<wire::QueryResult> explain_query(ConnectionRegistry& registry,
                                        std::string_view connection_id,
                                        std::string_view query_id, std::string_view sql);

}  // namespace tessary::connections
