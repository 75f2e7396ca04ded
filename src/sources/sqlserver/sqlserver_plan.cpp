// The estimated plan of SQL Server: a session of its own switched to plan output, the user's SQL
// sent unchanged (the server compiles it without running it), the plan XML rows collected
// within the read bounds. The session is dropped after the one request, so the plan switch
// never reaches another statement. The plan is bounded at 15 seconds; a plan given up (cancelled
// or over its time) has its socket shut down.
#include "runtime/race.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/sqlserver/sqlserver_connector.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"

namespace tessary::sources {

namespace {

Result<wire::QueryResult> read_plan(const wire::ConnectionInput& input, const std::string& sql,
                                    const std::shared_ptr<sqlserver::Abandon>& abandon) {
  const runtime::SteadyTime start = runtime::steady_now();
  auto session = sqlserver::open_sqlserver_session(input);
  if (!session) return fail(session.error());
  if (!abandon->attach(session->remote_shutdown())) return fail(std::string(kPlanCancelled));
  // The switch must be the only statement of its batch.
  if (auto on = sqlserver::sqlserver_batch(*session, "SET SHOWPLAN_XML ON"); !on) {
    return fail(sqlserver::sqlserver_error_message(on.error()));
  }
  wire::QueryResult result = wire::empty_query_result(start);
  result.columns = {wire::Column{"Estimated plan XML", "c0", "xml"}};
  if (auto read = sqlserver::sqlserver_stream_batch(*session, sql, result, kPlanMaxRows, kPlanMaxBytes, true); !read) {
    return fail(std::move(read.error().sentence));
  }
  abandon->detach();
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

}  // namespace

Result<wire::QueryResult> sqlserver_estimated_plan(const PlanRequest& request) {
  if (request.cancel.is_cancelled()) return fail(std::string(kPlanCancelled));
  auto abandon = std::make_shared<sqlserver::Abandon>();
  auto out = runtime::race(
      [input = wire::clone_connection_input(request.connection), sql = std::string(request.sql), abandon] {
        return read_plan(input, sql, abandon);
      },
      &request.cancel, runtime::deadline_after(kPlanLimit), [abandon] { abandon->fire(); });
  switch (out.end) {
    case runtime::RaceEnd::kCancelled: return fail("Query plan cancelled; SQL Server connection discarded.");
    case runtime::RaceEnd::kTimedOut: return fail(std::string(kPlanTimedOut));
    case runtime::RaceEnd::kFinished: break;
  }
  if (out.threw || !out.value) return fail(std::string(kPlanInterrupted));
  return std::move(*out.value);
}

}  // namespace tessary::sources
