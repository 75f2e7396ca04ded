#include "connections/statement_steps.hpp"

#include "sources/postgres/postgres_client.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::connections {

postgres::ManualQueryError manual_query_error_from_message(std::string message) {
  return postgres::ManualQueryError::sentence(std::move(message));
}

StepOutcome run_manual_statement_step(std::string_view statement, std::string_view mode,
                                      runtime::CancelWatcher cancel,
                                      const LiveConnectionHandle& connection,
                                      bool structured_errors, ConnectionRegistry& registry,
                                      runtime::SteadyTime start, bool single_dml,
                                      const std::shared_ptr<postgres::Interrupt>& interrupt) {
  const auto& input = connection->input;
  if (input.source != wire::Source::kPostgres) {
    auto permit = registry.try_read_connection_settings();
    if (!permit) return std::unexpected(manual_query_error_from_message(permit.error()));
    auto holder = std::make_shared<runtime::SettingsGate::Permit>(std::move(*permit));
    auto r = sources::run_source_query(statement, mode, std::move(cancel), std::move(holder), input,
                                       /*describe=*/false, structured_errors);
    if (!r) return std::unexpected(manual_query_error_from_message(r.error()));
    return std::move(*r);
  }
  auto client = postgres::connect_postgres_client(input, interrupt);
  if (!client) {
    auto e = manual_query_error_from_message(client.error());
    e.connection_lost = true;
    return std::unexpected(std::move(e));
  }
  // The session ends with this scope whatever the outcome; it is never reused.
  postgres::PostgresClientPtr session = std::move(*client);
  if (!structured_errors) {
    auto r = postgres::run_postgres_transaction(start, *session, statement, mode, postgres::kManualMaxRows,
                                      postgres::kManualMaxBytes, single_dml);
    if (!r) return std::unexpected(manual_query_error_from_message(r.error()));
    return std::move(*r);
  }
  return postgres::run_postgres_manual_transaction(start, *session, statement, mode, single_dml);
}

StepOutcome run_reviewed_read_step(const LiveConnectionHandle& connection,
                                   std::string_view statement, bool structured_errors,
                                   runtime::SteadyTime start,
                                   const std::shared_ptr<postgres::Interrupt>& interrupt) {
  auto client = postgres::connect_postgres_client(connection->input, interrupt);
  if (!client) return std::unexpected(manual_query_error_from_message(client.error()));
  postgres::PostgresClientPtr session = std::move(*client);
  if (!structured_errors) {
    auto r = postgres::run_postgres_transaction(start, *session, statement, "read", postgres::kManualMaxRows,
                                      postgres::kManualMaxBytes, false);
    if (!r) return std::unexpected(manual_query_error_from_message(r.error()));
    return std::move(*r);
  }
  // Edit targets come from table editing's resolver; without one none is asked for.
  return postgres::run_postgres_manual_transaction(start, *session, statement, "read", false);
}

runtime::RaceOutcome<StepOutcome> race_statement_step(StatementStep step,
                                                      const runtime::CancelWatcher* watcher,
                                                      bool time_limited) {
  // The deadline is fixed here, before the step first runs.
  runtime::SteadyTime deadline = time_limited
                                     ? sources::query_deadline(sources::query_timeout_secs())
                                     : runtime::SteadyTime::max();
  auto interrupt = std::make_shared<postgres::Interrupt>();
  return runtime::race([step = std::move(step), interrupt] { return step(interrupt); }, watcher,
                       deadline, [interrupt] { interrupt->fire(); });
}

}  // namespace tessary::connections
