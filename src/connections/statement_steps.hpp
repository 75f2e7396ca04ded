// The database work of one reviewed query, done in one step: open what it needs, run exactly
// one statement, end its transaction, and discard the session. A kind whose Connector descriptor
// has a session of its own for reviewed statements (PostgreSQL) opens a fresh one each time;
// every other kind goes to the read dispatcher.
//
// A step runs on the blocking pool under race_statement_step: the query time limit (fixed when
// the race is armed; the session gives the server the same limit), the query's cancellation, or
// the step's own result decides. A step that loses is given up at once: a session whose
// statement may be running on the server cancels it there and waits (within the cancel
// request's bound) until the server has answered it, and the race reports whether that was
// seen; a step with nothing on the server yet is abandoned by its interrupt (a connect in
// progress is given up). The session is then dropped, so an open transaction ends on the server
// without its changes unless COMMIT had already reached it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "connections/registry.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/race.hpp"
#include "sources/statement_error.hpp"
#include "sources/work_handles.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::connections {

using StepOutcome = std::expected<wire::QueryResult, sources::StatementError>;
// What a step is given up through: firing the interrupt abandons it; the stopper ends what it
// has running on the server.
struct StepControl {
  std::shared_ptr<runtime::Interrupt> interrupt;
  std::shared_ptr<sources::StatementStopper> stopper;
};
using StatementStep = std::function<StepOutcome(const StepControl&)>;

// A race of a step; for a lost race, whether the server was seen to end the step's statement
// (nullopt: nothing of it had reached the server).
struct StepRace : runtime::RaceOutcome<StepOutcome> {
  std::optional<bool> termination_confirmed;
  // Whether nothing of a lost step can still run on the server.
  bool ended_on_server() const { return termination_confirmed.value_or(true); }
};

// A sentence-only StatementError.
sources::StatementError manual_query_error_from_message(std::string message);

// The work of a manual statement in `mode` on `connection`. A kind with its own session: the
// descriptor's session statement (a failed connect has connection_lost set; structured server
// errors when asked). Other kinds: a second shared settings permit, then the read dispatcher
// with `cancel`.
StepOutcome run_manual_statement_step(std::string_view statement, wire::StatementMode mode,
                                      runtime::CancelWatcher cancel,
                                      const LiveConnectionHandle& connection,
                                      bool structured_errors, ConnectionRegistry& registry,
                                      runtime::SteadyTime start, bool single_dml,
                                      const StepControl& control);

// A reviewed read on a kind with its own session: always a read; with structured errors an
// edit target is asked for unless the connection is read-only (when table editing supplies a
// resolver).
StepOutcome run_reviewed_read_step(const LiveConnectionHandle& connection,
                                   std::string_view statement, bool structured_errors,
                                   runtime::SteadyTime start, const StepControl& control);

// Runs `step` on the blocking pool raced against `watcher` and, when `time_limited`, the query
// time limit (query_timeout_secs from now; an unrepresentable deadline is none). A lost step is
// given up as the top of this header says. A step that threw is reported as finished without a
// value.
StepRace race_statement_step(StatementStep step, const runtime::CancelWatcher* watcher,
                             bool time_limited);

}  // namespace tessary::connections
