#include "connections/query_plans.hpp"
#include "wire/source_placeholder.hpp"

#include "sources/postgres/transactions.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "wire/source.hpp"

namespace tessary::connections {
namespace {

using wire::Source;
constexpr auto kPlanLimit = std::chrono::seconds(15);

Result<wire::QueryResult> explain_on_postgres(const TrackedQuery& query, std::string_view sql) {
  auto plan_sql = query_analysis::prepare_plan_statement(sql);
  if (!plan_sql) return fail(std::move(plan_sql.error()));
  const runtime::SteadyTime start = runtime::steady_now();
  if (ConnectionRegistry::is_cancel_requested(query.watcher)) return fail(std::string(kPlanCancelled));

  const wire::ConnectionInput& input = query.connection->input;
  auto connected = postgres::race_postgres_connect(input, &query.watcher, runtime::deadline_after(kPlanLimit));
  if (connected.end == runtime::RaceEnd::kCancelled) {
    return fail(std::string(kPlanCancelledDuringConnection));
  }
  if (connected.end == runtime::RaceEnd::kTimedOut) return fail(std::string(kPlanConnectionTimedOut));
  if (connected.threw || !connected.value) return fail(std::string(kPlanInterrupted));
  if (!*connected.value) return fail(std::move(connected.value->error()));
  postgres::PostgresClientPtr client = std::move(**connected.value);
  const std::optional<postgres::CancelKey> key = client->cancel_key();

  // One 15-second budget from the start instant covers the connect and the statement.
  auto planned = race_postgres_plan(client, std::move(*plan_sql), start, &query.watcher,
                                    start + kPlanLimit);
  Result<wire::QueryResult> outcome = fail(std::string(kPlanInterrupted));
  bool cancel_request = true;
  if (planned.end == runtime::RaceEnd::kCancelled) {
    outcome = fail(std::string(kPlanCancelled));
  } else if (planned.end == runtime::RaceEnd::kTimedOut) {
    outcome = fail(std::string(kPlanTimedOut));
  } else if (!planned.threw && planned.value) {
    outcome = std::move(*planned.value);
    cancel_request = !outcome || outcome->truncated;
  }
  // The statement may still run on the server: it is stopped before the session ends.
  if (cancel_request) postgres::end_postgres_statement(input, std::move(client), key);
  else client->interrupt();
  return outcome;
}

std::string not_available_yet(Source kind) {
  return wire::not_available_yet_sentence(kind);
}

Result<wire::QueryResult> explain_through_dispatcher(const TrackedQuery& query,
                                                     std::string_view sql) {
  const Source kind = query.connection->input.source;
  if (auto checked = query_analysis::check_read_query(sql, kind); !checked) {
    return fail(std::move(checked.error()));
  }
  std::string text;
  switch (kind) {
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kDuckdb:
      text = "EXPLAIN ";
      break;
    case Source::kSqlite:
      text = "EXPLAIN QUERY PLAN ";
      break;
    // Their plan paths come with their connectors; until then the connector's placeholder.
    case Source::kClickhouse:
      return fail(not_available_yet(kind));
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kMongodb:
      if (ConnectionRegistry::is_cancel_requested(query.watcher)) {
        return fail(std::string(kPlanCancelled));
      }
      return fail(not_available_yet(kind));
    case Source::kPostgres:
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return fail("Query plans are not yet supported for " +
                  std::string(wire::source_display_name(kind)) + ".");
  }
  text += sql;
  return sources::run_source_query(text, "read", query.watcher, query.connection->input, false);
}

}  // namespace

runtime::RaceOutcome<Result<wire::QueryResult>> race_postgres_plan(
    const postgres::PostgresClientPtr& client, std::string plan_sql, runtime::SteadyTime start,
    const runtime::CancelWatcher* watcher, runtime::SteadyTime deadline) {
  return postgres::race_postgres_statement(
      client,
      [plan_sql = std::move(plan_sql), start](postgres::PostgresClient& c) {
        return postgres::run_postgres_transaction(start, c, plan_sql, "read", kPlanMaxRows, kPlanMaxBytes,
                                        false);
      },
      watcher, deadline);
}

Result<wire::QueryResult> explain_query(ConnectionRegistry& registry,
                                        std::string_view connection_id,
                                        std::string_view query_id, std::string_view sql) {
  auto tracked = registry.begin_tracked_query(connection_id, query_id);
  if (!tracked) return fail(std::move(tracked.error()));
  // Held until the plan has wound down, however it ends.
  const TrackedQuery query = std::move(*tracked);
  if (query.connection->input.source == Source::kPostgres) return explain_on_postgres(query, sql);
  return explain_through_dispatcher(query, sql);
}

}  // namespace tessary::connections
