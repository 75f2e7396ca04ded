#include "sources/dispatch/dispatch.hpp"
#include "wire/source_placeholder.hpp"

#include "connection_transport/connection_transport.hpp"
#include "runtime/race.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sources/text_helpers.hpp"
#include "wire/source.hpp"

namespace tessary::sources {

namespace {

using wire::Source;

constexpr std::string_view kReadOnlySentence =
    "This connection is read-only. Turn off Read-only in its connection settings before making "
    "changes.";

// The SQLite statement job on the blocking pool, raced against the cancel signal and the query
// time-out. Whatever ends the wait, the job's stop flag is set afterwards, so a job nobody waits
// for interrupts its statement at the next progress look and rolls back.
RunOutcome run_sqlite_route(std::string_view sql, std::string_view mode,
                            const runtime::CancelWatcher& cancel,
                            SettingsPermitHolder settings_permit,
                            const wire::ConnectionInput& connection, bool describe, bool document) {
  StopFlag stop_flag = make_stop_flag();
  auto job = [input = wire::clone_connection_input(connection), sql = std::string(sql),
              mode = std::string(mode), stop_flag, permit = std::move(settings_permit), describe,
              document]() mutable {
    return run_sqlite_manual_statement(std::move(input), std::move(sql), std::move(mode), stop_flag,
                                       std::move(permit), describe, document);
  };
  const runtime::SteadyTime deadline = query_deadline(query_timeout_secs());
  auto outcome = runtime::race(std::move(job), &cancel, deadline, [stop_flag] { stop_flag->store(true); });
  stop_flag->store(true);
  switch (outcome.end) {
    case runtime::RaceEnd::kCancelled:
      return std::unexpected(stop(StopKind::kCancelled, format_read_stop_message("cancelled", mode)));
    case runtime::RaceEnd::kTimedOut:
      return std::unexpected(stop(StopKind::kTimedOut, format_time_limit_stop_message(mode)));
    case runtime::RaceEnd::kFinished:
      break;
  }
  if (outcome.threw || !outcome.value) {
    return std::unexpected(stop(StopKind::kInterrupted, "SQLite task interrupted."));
  }
  if (!*outcome.value) return std::unexpected(stop(StopKind::kFailed, std::move(outcome.value->error())));
  return std::move(**outcome.value);
}

// PostgreSQL work never belongs here; the runner of the extended kinds answers this after it has
// validated the settings.
RunOutcome refuse_postgres(const wire::ConnectionInput& connection) {
  if (auto valid = connection_transport::validate_connection_input(connection); !valid) {
    return std::unexpected(stop(StopKind::kRefused, valid.error()));
  }
  return std::unexpected(stop(StopKind::kRefused, "Unsupported adapter."));
}

// Kinds whose connector has not landed in this build yet.
RunOutcome not_available_yet(Source source) {
  return std::unexpected(stop(StopKind::kRefused, wire::not_available_yet_sentence(source)));
}

}  // namespace

runtime::SteadyTime query_deadline(uint64_t timeout_secs) {
  const runtime::SteadyTime now = runtime::steady_now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(runtime::SteadyTime::max() - now);
  if (room.count() < 0 || timeout_secs > static_cast<uint64_t>(room.count())) {
    return runtime::SteadyTime::max();
  }
  return now + std::chrono::seconds(static_cast<int64_t>(timeout_secs));
}

RunOutcome run_source_statement(std::string_view sql, std::string_view mode,
                                runtime::CancelWatcher cancel, SettingsPermitHolder settings_permit,
                                const wire::ConnectionInput& connection, bool describe,
                                bool document) {
  // Nothing reaches an engine once the query was cancelled, not even a refusal.
  if (cancel.is_cancelled()) return std::unexpected(stop(StopKind::kCancelled, "Query cancelled."));
  if ((connection.read_only || wire::is_always_read_only(connection.source)) && mode != "read") {
    return std::unexpected(stop(StopKind::kRefused, std::string(kReadOnlySentence)));
  }
  switch (connection.source) {
    case Source::kSqlite:
      return run_sqlite_route(sql, mode, cancel, std::move(settings_permit), connection, describe,
                              document);
    case Source::kPostgres:
      return refuse_postgres(connection);
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return not_available_yet(connection.source);
  }
  return not_available_yet(connection.source);
}

Result<wire::QueryResult> run_source_query(std::string_view sql, std::string_view mode,
                                           runtime::CancelWatcher cancel,
                                           SettingsPermitHolder settings_permit,
                                           const wire::ConnectionInput& connection, bool describe,
                                           bool document) {
  auto r = run_source_statement(sql, mode, std::move(cancel), std::move(settings_permit),
                                connection, describe, document);
  if (!r) return fail(std::move(r.error().sentence));
  return std::move(*r);
}

Result<wire::QueryResult> run_source_query(std::string_view sql, std::string_view mode,
                                           runtime::CancelWatcher cancel,
                                           const wire::ConnectionInput& connection, bool describe,
                                           bool document) {
  return run_source_query(sql, mode, std::move(cancel), nullptr, connection, describe, document);
}

Result<wire::QueryResult> run_source_query(std::string_view sql, std::string_view mode,
                                           runtime::CancelWatcher cancel,
                                           const wire::ConnectionInput& connection, bool describe) {
  return run_source_query(sql, mode, std::move(cancel), connection, describe, false);
}

}  // namespace tessary::sources
