// The race of a connector's statement job on the blocking pool against the run's cancellation
// and its query time limit, and the one way its end becomes a RunOutcome:
//   cancelled   -> kCancelled, "Query cancelled. …" in the form of the run's mode
//   time limit  -> kTimedOut, the time-limit sentence of the run's own limit and mode
//   job threw, or was dropped unrun -> kInterrupted with the connector's own sentence
//   finished    -> the job's answer; a failed Result<QueryResult> becomes kFailed with its sentence
//                  (an EngineResult<QueryResult> with its code as well)
// On a lost race `abandon` runs once (see runtime::race) to stop the job's driver. Whatever the
// connector does after every race (a stop flag, an interrupt) it does after this returns; a job
// that stops at a flag of its own races through race_flagged_statement_job, which sets it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/race.hpp"
#include "sources/connector.hpp"
#include "sources/stop_kind.hpp"
#include "sources/text_helpers.hpp"
#include "sources/work_handles.hpp"

namespace tessary::sources {

// `job` answers a RunOutcome, or a Result<wire::QueryResult> or EngineResult<wire::QueryResult>
// whose failure is the engine's.
template <class Job>
RunOutcome race_statement_job(const StatementRun& run, Job job, std::function<void()> abandon,
                              std::string_view interrupted) {
  using Answer = std::invoke_result_t<Job&>;
  static_assert(std::is_same_v<Answer, RunOutcome> || std::is_same_v<Answer, Result<wire::QueryResult>> ||
                std::is_same_v<Answer, EngineResult<wire::QueryResult>>);
  const runtime::SteadyTime deadline = query_deadline(run.timeout_secs);
  auto outcome = runtime::race(std::move(job), &run.cancel, deadline, std::move(abandon));
  switch (outcome.end) {
    case runtime::RaceEnd::kCancelled:
      return std::unexpected(
          stop(StopKind::kCancelled, format_read_stop_message("cancelled", run.mode)));
    case runtime::RaceEnd::kTimedOut:
      return std::unexpected(
          stop(StopKind::kTimedOut, format_time_limit_stop_message(run.mode, run.timeout_secs)));
    case runtime::RaceEnd::kFinished:
      break;
  }
  if (outcome.threw || !outcome.value) {
    return std::unexpected(stop(StopKind::kInterrupted, std::string(interrupted)));
  }
  if constexpr (std::is_same_v<Answer, RunOutcome>) {
    return std::move(*outcome.value);
  } else {
    if (!*outcome.value) return std::unexpected(stop(StopKind::kFailed, std::move(outcome.value->error())));
    return std::move(**outcome.value);
  }
}

// The race of a job that stops at a flag of its own: `job_for(flag)` makes the job. The flag is set
// on a lost race and again once the race has ended, whoever won it, so a job nobody waits for any
// more stops at its next look at the flag and lets go of what it holds.
template <class JobFor>
RunOutcome race_flagged_statement_job(const StatementRun& run, JobFor job_for, std::string_view interrupted) {
  StopFlag stop_flag = make_stop_flag();
  RunOutcome out = race_statement_job(run, job_for(stop_flag), [stop_flag] { stop_flag->store(true); }, interrupted);
  stop_flag->store(true);
  return out;
}

}  // namespace tessary::sources
