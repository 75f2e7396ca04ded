// The read dispatcher: the one entry through which every statement on a connection of a kind
// other than PostgreSQL runs (tracked reads, manual queries in their modes, plans, schema
// discovery, the connection probe, catalogue reads).
//
// Order of every call: a cancel signal already set answers "Query cancelled."; a read-only
// connection (its Read-only flag, or a kind that is only ever read) admits only the mode that is
// exactly "read"; then the connection's kind chooses the connector. For SQLite the dispatcher
// bounds the work itself: it races the blocking statement job against the cancel signal and the
// query time-out, answers the stop sentence at once when either wins, and then sets the job's
// stop flag (on every outcome) so the job interrupts its statement and rolls back on its own.
// The settings permit holder moves into the job and lives as long as the job, so the
// connection's settings stay locked until the job has ended, even after the answer.
// Never: classifies the statement text (callers admit it first), waits for a job it has
// stopped waiting for, adds fields of its own to a result, throws.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "sources/stop_kind.hpp"
#include "sources/work_handles.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"

namespace tessary::sources {

// Runs one statement (as run_source_query below) and answers the failure with its stop kind.
RunOutcome run_source_statement(std::string_view sql, std::string_view mode,
                                runtime::CancelWatcher cancel, SettingsPermitHolder settings_permit,
                                const wire::ConnectionInput& connection, bool describe,
                                bool document);

// Runs one statement (`sql`; ignored when `describe` asks for the engine's schema description)
// in `mode` ("read", "commit" or "rollback"). `settings_permit` is present only for manual
// queries and documents in a transaction mode; `document` only changes how SQLite words
// preparation errors. Answers the connector's result or one sentence.
Result<wire::QueryResult> run_source_query(std::string_view sql, std::string_view mode,
                                           runtime::CancelWatcher cancel,
                                           SettingsPermitHolder settings_permit,
                                           const wire::ConnectionInput& connection, bool describe,
                                           bool document);

// The same without a settings permit.
Result<wire::QueryResult> run_source_query(std::string_view sql, std::string_view mode,
                                           runtime::CancelWatcher cancel,
                                           const wire::ConnectionInput& connection, bool describe,
                                           bool document);

// The same with `document` false.
Result<wire::QueryResult> run_source_query(std::string_view sql, std::string_view mode,
                                           runtime::CancelWatcher cancel,
                                           const wire::ConnectionInput& connection, bool describe);

// The deadline of a local race: `timeout_secs` from now, or none (SteadyTime::max()) when that
// instant cannot be represented.
runtime::SteadyTime query_deadline(uint64_t timeout_secs);

}  // namespace tessary::sources
