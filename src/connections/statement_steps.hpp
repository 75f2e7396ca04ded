// The database work of one reviewed query, done in one step: open what it needs, run exactly
// one statement, end its transaction, and discard the session. PostgreSQL steps open a fresh
// client each time; every other kind goes to the read dispatcher.
//
// A step runs on the blocking pool under race_statement_step: the query time limit (fixed when
// the race is armed), the query's cancellation, or the step's own result decides. A step that
// loses is abandoned at once: its session interrupt fires (a connect in progress is given up, a
// statement is no longer read) and the session is dropped, so an open transaction ends on the
// server without its changes unless COMMIT had already reached it. No cancel request is sent.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "connections/registry.hpp"
#include "sources/postgres/transactions.hpp"
#include "runtime/race.hpp"

namespace tessary::connections {

using StepOutcome = std::expected<wire::QueryResult, postgres::ManualQueryError>;
// A step's work; firing the interrupt abandons it.
using StatementStep = std::function<StepOutcome(const std::shared_ptr<postgres::Interrupt>&)>;

// A sentence-only ManualQueryError.
postgres::ManualQueryError manual_query_error_from_message(std::string message);

// The work of a manual statement in `mode` ("read", "commit" or "rollback") on `connection`.
// PostgreSQL: a fresh client (a failed connect has connection_lost set), 1,000 rows and 2 MiB,
// structured server errors when asked. Other kinds: a second shared settings permit, then the
// read dispatcher with `cancel`.
StepOutcome run_manual_statement_step(std::string_view statement, std::string_view mode,
                                      runtime::CancelWatcher cancel,
                                      const LiveConnectionHandle& connection,
                                      bool structured_errors, ConnectionRegistry& registry,
                                      runtime::SteadyTime start, bool single_dml,
                                      const std::shared_ptr<postgres::Interrupt>& interrupt);

// A reviewed read on PostgreSQL: always mode "read"; with structured errors an edit target is
// asked for unless the connection is read-only (when table editing supplies a resolver).
StepOutcome run_reviewed_read_step(const LiveConnectionHandle& connection,
                                   std::string_view statement, bool structured_errors,
                                   runtime::SteadyTime start,
                                   const std::shared_ptr<postgres::Interrupt>& interrupt);

// Runs `step` on the blocking pool raced against `watcher` and, when `time_limited`, the query
// time limit (query_timeout_secs from now; an unrepresentable deadline is none). A lost step is
// abandoned through its interrupt. A step that threw is reported as finished without a value.
runtime::RaceOutcome<StepOutcome> race_statement_step(StatementStep step,
                                                      const runtime::CancelWatcher* watcher,
                                                      bool time_limited);

}  // namespace tessary::connections
