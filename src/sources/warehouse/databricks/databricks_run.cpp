/*
 * Runs one read statement, or the column listing when `describe` is set, on a Databricks warehouse
 * and turns whatever happens into a result or a Stop. Settings and SQL are checked first; then one
 * background step posts the statement and a second piece of background work reads its answer, both
 * under one deadline and one cancel signal. Once a statement ID is known, a read that stops early
 * also cancels the statement in the cloud, unless Databricks has already reported that it ended.
 */
#include "platform/http_client.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/warehouse/databricks/databricks.hpp"
#include "sources/warehouse/warehouse_columns.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::databricks {

namespace {

using sources::RunOutcome;
using sources::Stop;
using sources::StopKind;
using namespace warehouse;

constexpr std::string_view kAcceptance =
    "Databricks submission acceptance is unknown. Cloud execution may continue; SQL was not resubmitted. Check "
    "warehouse query history before retrying.";
constexpr std::string_view kAlreadyEnded =
    " Databricks already reported that execution ended; the result download was stopped. Statement ID: ";
// Bounds the extra wait for a late submission answer after the read was cancelled or ran out of
// time, so a Stop can arrive some seconds past the deadline.
constexpr auto kSubmissionGrace = std::chrono::seconds(3);

// Whether the submission step has begun: the step moves it from kIdle to kStarted before it
// builds its request; a caller that gives the step up moves it from kIdle to kClosed, so a step
// that had not begun never sends anything.
enum Phase : int { kIdle, kStarted, kClosed };

// `confirmed` is true when nothing was accepted or the statement is known to have ended, and false
// when it may still run in the cloud. Refusals, failures and interruptions leave it empty.
RunOutcome stopped(StopKind kind, std::string sentence, std::optional<bool> confirmed = std::nullopt) {
  return std::unexpected(Stop{kind, confirmed, std::move(sentence)});
}

// The constant starts with a space, so `prefix` needs none at its end. An empty prefix lets the
// text follow an error sentence directly.
std::string already_ended(std::string_view prefix, const std::string& id) {
  return std::string(prefix) + std::string(kAlreadyEnded) + id + ".";
}

}  // namespace

RunOutcome run_databricks_read(const sources::StatementRun& run) {
  const wire::ConnectionInput& input = run.connection;
  auto refused = [](std::string sentence) { return stopped(StopKind::kRefused, std::move(sentence)); };
  auto base = databricks_workspace_url(input);
  if (!base) return refused(std::move(base.error()));
  if (auto v = validate_databricks_settings(input); !v) return refused(std::move(v.error()));
  auto target = read_databricks_target(input);
  if (!target) return refused(std::move(target.error()));
  // The column listing skips both checks because its SQL is built below from the validated target,
  // not taken from `run.sql`.
  if (!run.describe) {
    if (run.sql.size() > query_analysis::kMaxSqlBytes) return refused("Databricks preview SQL exceeds 64 KiB.");
    if (auto scope = query_analysis::check_catalog_schema_scope(run.sql, target->catalog, target->schema,
                                                                wire::Source::kDatabricks);
        !scope) {
      return refused(std::move(scope.error()));
    }
  }
  if (run.cancel.is_cancelled()) return stopped(StopKind::kCancelled, "Databricks read cancelled before submission.");
  auto client = build_source_http_client();
  if (!client) return stopped(StopKind::kFailed, std::move(client.error()));

  // `target` is moved from here, so the scope check has to come earlier and later code reads
  // `connection.target`. Copies of the connection share one HTTP client.
  DatabricksConnection connection{*base, std::move(*target), input.password,
                                  std::make_shared<platform::HttpClient>(std::move(*client))};
  const runtime::SteadyTime started = runtime::steady_now();
  // One deadline covers submission and reading: with a limit of 30 seconds and a submission that
  // takes 12, the read has 18 left.
  const runtime::SteadyTime deadline = started + std::chrono::seconds(run.timeout_secs);
  const std::string statement = run.describe ? databricks_columns_sql(connection.target.catalog, connection.target.schema)
                                             : std::string(run.sql);
  const bool full = run.describe;

  auto phase = std::make_shared<std::atomic<int>>(kIdle);
  RemoteStep<DatabricksAnswer> submission([connection, statement, full, phase](const runtime::CancelWatcher& abort) {
    // A failed exchange overwrites its expected value, hence a local variable and not the
    // enumerator. Only one side can move the phase away from kIdle, so either this step goes on to
    // send or the caller closes it, never both.
    int idle = kIdle;
    if (!phase->compare_exchange_strong(idle, kStarted)) {
      return DatabricksAnswer(std::unexpected(DatabricksRequestError{"Databricks read stopped before submission.", false}));
    }
    return send_databricks_request(connection, "POST", "api/2.0/sql/statements",
                                   build_databricks_statement_request(connection, statement, full), &abort);
  });
  const RaceEnd submitted = submission.wait(&run.cancel, deadline);
  if (submitted != RaceEnd::kFinished) {
    const bool cancelled = submitted == RaceEnd::kCancelled;
    const StopKind kind = cancelled ? StopKind::kCancelled : StopKind::kTimedOut;
    const std::string prefix = cancelled ? "Read cancelled." : "Read timed out.";
    int idle = kIdle;
    // Winning this exchange proves that no request went out and none will, which is why the stop
    // is confirmed without asking Databricks.
    if (phase->compare_exchange_strong(idle, kClosed)) return stopped(kind, prefix + " Before Databricks submission.", true);
    const std::string unknown = prefix + " " + std::string(kAcceptance);
    // The request may already have been accepted, and only its answer holds the ID needed to
    // cancel it. The null signal keeps a cancellation that has already fired from ending this wait
    // at once.
    if (submission.wait(nullptr, runtime::deadline_after(kSubmissionGrace)) != RaceEnd::kFinished) {
      submission.abort();
      return stopped(kind, unknown, false);
    }
    auto answer = submission.take();
    if (!answer || (!*answer && answer->error().acceptance_unknown)) return stopped(kind, unknown, false);
    // An error whose acceptance is not in doubt means that no statement was started, so there is
    // nothing to cancel.
    if (!*answer) return stopped(kind, prefix + " " + answer->error().message, true);
    auto id = databricks_statement_id(**answer);
    if (!id) return stopped(kind, unknown, false);
    auto state = databricks_statement_state(**answer, *id);
    // A short statement can be over by the time its submission is answered; a cancel request would
    // then have nothing to stop.
    if (state && databricks_state_is_terminal(*state)) return stopped(kind, already_ended(prefix, *id), true);
    auto outcome = cancel_databricks_statement(connection, *id, prefix);
    return stopped(kind, std::move(outcome.sentence), outcome.confirmed);
  }
  auto answer = submission.take();
  if (!answer) return stopped(StopKind::kInterrupted, "Databricks task interrupted.");
  if (!*answer) {
    if (answer->error().acceptance_unknown) {
      return stopped(StopKind::kFailed, answer->error().message + " " + std::string(kAcceptance));
    }
    return stopped(StopKind::kFailed, std::move(answer->error().message));
  }
  auto id = databricks_statement_id(**answer);
  if (!id) return stopped(StopKind::kFailed, "Databricks did not return a usable statement ID. " + std::string(kAcceptance));
  // Shared with the background read, which gets it by reference, and loaded after the race to
  // decide whether a cancel request is still needed. The lambda's own pointer keeps it alive for
  // as long as the read runs.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  if (auto state = databricks_statement_state(**answer, *id); state && databricks_state_is_terminal(*state)) {
    ended->store(true);
  }

  auto race = race_cancel_first<Result<wire::QueryResult>>(
      [connection, id = *id, first = std::move(**answer), full, started, ended](const runtime::CancelWatcher& abort) {
        return read_databricks_statement(connection, id, first, full, started, *ended, abort);
      },
      run.cancel, deadline);
  // Success needs all three: the work finished, it left a value, and that value is no error. The
  // next line takes the missing value, so the later kFinished branch can rely on an error being
  // there.
  if (race.end == RaceEnd::kFinished && race.value && *race.value) return std::move(**race.value);
  if (race.end == RaceEnd::kFinished && !race.value) return stopped(StopKind::kInterrupted, "Databricks task interrupted.");
  // Loaded once, so that the choice to cancel and the sentence shown agree even if the read
  // changes the flag meanwhile.
  const bool has_ended = ended->load();
  if (race.end == RaceEnd::kFinished) {
    const std::string error = std::move(race.value->error());
    if (has_ended) return stopped(StopKind::kFailed, error + " Read interrupted." + already_ended("", *id));
    auto outcome = cancel_databricks_statement(connection, *id, "Read interrupted.");
    return stopped(StopKind::kFailed, error + " " + outcome.sentence);
  }
  const bool cancelled = race.end == RaceEnd::kCancelled;
  const StopKind kind = cancelled ? StopKind::kCancelled : StopKind::kTimedOut;
  if (has_ended) return stopped(kind, already_ended(cancelled ? "Read cancelled locally." : "Read timed out locally.", *id), true);
  auto outcome = cancel_databricks_statement(connection, *id, cancelled ? "Read cancelled." : "Read timed out.");
  return stopped(kind, std::move(outcome.sentence), outcome.confirmed);
}

}  // namespace tessary::engines::databricks
