// The estimated plan of an Oracle statement: EXPLAIN PLAN stores the plan's rows in the plan
// table under an identifier of this explanation's own, DBMS_XPLAN formats them, and the
// transaction is always rolled back so that no plan row stays behind. The plan is bounded at 15
// seconds; a plan given up breaks the Oracle call it is in.
#include "runtime/uuid.hpp"
#include "sources/oracle/oracle_plan.hpp"
#include "sources/oracle/oracle_worker.hpp"

namespace tessary::engines::oracle {

namespace {

constexpr std::string_view kPlanRead =
    "SELECT PLAN_TABLE_OUTPUT FROM TABLE(DBMS_XPLAN.DISPLAY('PLAN_TABLE',:1,'TYPICAL +PREDICATE'))";

// "ts_" and the first 24 hexadecimal digits of a fresh random identifier.
std::string plan_statement_id() {
  std::string hex;
  for (char c : runtime::new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  return "ts_" + hex.substr(0, 24);
}

}  // namespace

Result<wire::QueryResult> explain_oracle_plan(OracleConnection& connection, std::string_view sql,
                                              const std::atomic<bool>& cancelled) {
  const std::string id = plan_statement_id();
  if (cancelled.load()) return fail(std::string(kCancelledBeforeCommit));
  const std::string statement = "EXPLAIN PLAN SET STATEMENT_ID='" + id + "' FOR " + std::string(sql);
  if (auto r = execute_oracle_statement(connection, statement); !r) return std::unexpected(std::move(r.error()));
  auto plan = oracle_query_rows(connection, kPlanRead, {id}, sources::kPlanMaxRows, sources::kPlanMaxBytes, cancelled);
  if (auto r = connection.rollback(); !r) return fail(oracle_error_message(r.error()));
  return plan;
}

Result<wire::QueryResult> oracle_plan_reader(const sources::PlanRequest& request) {
  if (request.cancel.is_cancelled()) return fail(std::string(sources::kPlanCancelled));
  auto out = run_on_oracle_worker<wire::QueryResult>(
      request.connection,
      [sql = std::string(request.sql)](OracleConnection& c, const std::atomic<bool>& cancelled) {
        return explain_oracle_plan(c, sql, cancelled);
      },
      &request.cancel, runtime::deadline_after(sources::kPlanLimit));
  switch (out.end) {
    case runtime::RaceEnd::kCancelled: return fail("Query plan cancelled; Oracle read interrupted.");
    case runtime::RaceEnd::kTimedOut: return fail(std::string(sources::kPlanTimedOut));
    case runtime::RaceEnd::kFinished: break;
  }
  return std::move(out.value);
}

}  // namespace tessary::engines::oracle
