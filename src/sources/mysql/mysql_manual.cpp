// The manual statement runner of the read dispatcher for MySQL and MariaDB: one connection, one
// statement inside one explicit transaction, then the connection is closed. The runner itself
// never looks at the cancellation: the route races it, and when the race is lost the runner's
// armed guard kills the server connection from a side session, which also rolls back its
// transaction.
#include "sources/mysql/mysql_connector.hpp"

#include <mutex>

#include "connection_transport/connection_transport.hpp"
#include "query_analysis/query_analysis.hpp"
#include "runtime/clock.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/mysql/mysql_rollback.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "sources/run_race.hpp"
#include "wire/connection.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kMysqlColumnsSql =
    "SELECT table_schema, table_name, column_name, data_type, is_nullable FROM "
    "information_schema.columns WHERE table_schema NOT IN "
    "('mysql','information_schema','performance_schema','sys') ORDER BY table_schema <> "
    "COALESCE(DATABASE(), ''), table_schema, table_name, ordinal_position";

constexpr std::string_view kFinalizationInterrupted =
    "Transaction finalization interrupted; verify outcome before retrying.";

using mysql::Abandon;

}  // namespace

RunOutcome run_mysql_manual_query(std::string_view sql, wire::StatementMode mode,
                                 const wire::ConnectionInput& connection, bool describe,
                                 const std::shared_ptr<Abandon>& abandon, bool packed) {
  auto failed = [](EngineFailure failure, StopKind kind = StopKind::kFailed) {
    return std::unexpected(stop(kind, std::move(failure)));
  };
  if (auto valid = connection_transport::validate_connection_input(connection); !valid) {
    return failed(valid.error(), StopKind::kRefused);
  }
  const runtime::SteadyTime start = runtime::steady_now();
  auto session = mysql::connect_mysql_or_failure(connection, false);
  if (!session) return std::unexpected(connect_stop(std::move(session.error())));
  mysql::MysqlCancelGuard guard(connection, session->connection_id());
  if (abandon && !abandon->attach(guard.remote_fire())) return failed("Query cancelled.", StopKind::kCancelled);

  const bool read = mode == wire::StatementMode::kRead;
  if (auto begun = mysql::run_mysql_statement_typed(
          *session, read ? "START TRANSACTION READ ONLY" : "START TRANSACTION");
      !begun) {
    return failed(mysql::mysql_error_message(std::move(begun.error())));
  }
  const std::string_view text = describe ? kMysqlColumnsSql : sql;
  const bool single_dml = !describe && query_analysis::sql_is_single_dml(sql, connection.source);
  const uint64_t row_cap = describe ? kFullReadRowCap : kPreviewRowCap;
  const uint64_t byte_cap = describe ? kFullReadByteCap : kPreviewByteCap;

  auto rows = mysql::collect_mysql_rows_undrained(*session, text, row_cap, byte_cap, packed && !describe);
  if (!rows) return failed(rows.error());
  wire::QueryResult result = std::move(*rows);
  if (result.truncated) {
    if (!read) return failed("Result exceeded its limit; changes rolled back when session closes.");
    // The open read-only transaction ends with the session; its unread rows are not drained.
    result.affected_rows.reset();
    result.duration_ms = wire::duration_ms_since(start);
    guard.disarm();
    session->release_unread();
    return result;
  }
  if (!single_dml) result.affected_rows.reset();
  const bool commit = mode == wire::StatementMode::kCommit;
  if (commit) {
    if (auto ended = mysql::run_mysql_statement(*session, "COMMIT"); !ended) {
      return failed(std::string(kFinalizationInterrupted), StopKind::kOutcomeUnknown);
    }
  } else {
    auto ended = mysql::run_mysql_rollback(*session);
    if (!ended) return failed(std::string(kFinalizationInterrupted));
    // The server could not roll back all of it (a table without transactions, as through a
    // trigger): the change stays, and the run must not answer as if it had been undone.
    if (*ended) {
      guard.disarm();
      return failed(std::string(engines::mysql::kMysqlRollbackKeptChanges));
    }
  }
  guard.disarm();
  if (auto closed = session->close(); !closed) {
    // The transaction was ended before the close failed: a commit may have taken effect.
    if (commit) return failed(std::string(kFinalizationInterrupted), StopKind::kOutcomeUnknown);
    return failed(closed.error());
  }
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

RunOutcome run_mysql_route(const StatementRun& run) {
  auto abandon = std::make_shared<Abandon>();
  auto job = [input = wire::clone_connection_input(run.connection), sql = std::string(run.sql),
              mode = run.mode, describe = run.describe, packed = run.packed,
              abandon]() { return run_mysql_manual_query(sql, mode, input, describe, abandon, packed); };
  return race_statement_job(run, std::move(job), [abandon] { abandon->fire(); },
                            "MySQL/MariaDB task interrupted.");
}

}  // namespace tessary::sources
