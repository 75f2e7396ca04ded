/*
 * Runs one reviewed statement, through the connector's own session where it has one and otherwise,
 * for manual statements, through the read dispatcher. The race wrapper creates one interrupt and
 * one stopper and gives the same pair to the step and to the code that abandons it, so giving up
 * acts on the very work in progress.
 */
#include "connections/statement_steps.hpp"

#include "sources/connector.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::connections {

sources::StatementError manual_query_error_from_message(std::string message) {
  return sources::StatementError::sentence(std::move(message));
}

StepOutcome run_manual_statement_step(std::string_view statement, wire::StatementMode mode,
                                      runtime::CancelWatcher cancel,
                                      const LiveConnectionHandle& connection,
                                      bool structured_errors, ConnectionRegistry& registry,
                                      runtime::SteadyTime start, bool single_dml,
                                      const StepControl& control) {
  const auto& input = connection->input;
  const sources::ConnectorHandle connector = sources::connector_for(input.source);
  // This path returns before the permit below is requested and does not use `cancel`; it is
  // stopped through the interrupt and stopper in `control`.
  if (connector->session_statement) {
    // Filled by position: the neighbouring flags `structured_errors` and `single_dml` are both
    // bool, so swapping them would still compile.
    return connector->session_statement(sources::SessionStatement{
        input, statement, mode, structured_errors, single_dml, start, control.interrupt,
        sources::query_timeout_secs(), control.stopper});
  }
  auto permit = registry.try_read_connection_settings();
  if (!permit) return std::unexpected(manual_query_error_from_message(permit.error()));
  // Shared ownership lets the dispatched work hold the permit, which is released when the last
  // copy of the pointer goes.
  auto holder = std::make_shared<runtime::SettingsGate::Permit>(std::move(*permit));
  auto r = sources::run_source_statement(statement, mode, std::move(cancel), std::move(holder), input,
                                         /*describe=*/false, structured_errors);
  if (!r) {
    auto e = manual_query_error_from_message(std::move(r.error().sentence));
    // The helper sets only the sentence, so the stop kind and the termination state are carried
    // over by hand; otherwise the caller would lose why the statement stopped.
    e.stop_kind = r.error().kind;
    e.termination_confirmed = r.error().termination_confirmed;
    return std::unexpected(std::move(e));
  }
  return std::move(*r);
}

StepOutcome run_reviewed_read_step(const LiveConnectionHandle& connection,
                                   std::string_view statement, bool structured_errors,
                                   runtime::SteadyTime start, const StepControl& control) {
  const sources::ConnectorHandle connector = sources::connector_for(connection->input.source);
  // There is no fallback to the dispatcher here: a kind without a reviewed read is refused.
  if (!connector->reviewed_read) {
    return std::unexpected(manual_query_error_from_message(
        sources::not_available_yet(connection->input.source).sentence));
  }
  return connector->reviewed_read(sources::SessionStatement{
      connection->input, statement, wire::StatementMode::kRead, structured_errors, false, start,
      control.interrupt, sources::query_timeout_secs(), control.stopper});
}

StepRace race_statement_step(StatementStep step, const runtime::CancelWatcher* watcher,
                             bool time_limited) {
  // The deadline is fixed here, before the step first runs.
  runtime::SteadyTime deadline = time_limited
                                     ? sources::query_deadline(sources::query_timeout_secs())
                                     : runtime::SteadyTime::max();
  // Both lambdas copy these shared pointers, so the objects live as long as either still needs
  // them.
  StepControl control{std::make_shared<runtime::Interrupt>(),
                      std::make_shared<sources::StatementStopper>()};
  StepRace out;
  // A lost step is given up here, before the race returns: its statement is ended on the
  // server first, and only a step with nothing there is cut off by its interrupt (which would
  // also stop the reading that tells when the server has answered).
  auto abandon = [control, &out] {
    out.termination_confirmed = control.stopper->give_up();
    // Tests whether the optional is empty, not the bool inside. With false, a statement was on the
    // server but its end was not seen, and the interrupt is still not fired; only nullopt fires
    // it.
    if (!out.termination_confirmed) control.interrupt->fire();
  };
  auto race = runtime::race([step = std::move(step), control] { return step(control); }, watcher,
                            deadline, abandon);
  // Assigns the base part only, so the `termination_confirmed` already written by `abandon` is
  // kept.
  static_cast<runtime::RaceOutcome<StepOutcome>&>(out) = std::move(race);
  return out;
}

}  // namespace tessary::connections
