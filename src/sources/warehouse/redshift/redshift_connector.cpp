/*
 * Runs Redshift reads through the Data API and registers the engine with its validation, prompt
 * guidance and label. A read passes its checks, is submitted by one background step and is fetched
 * by a second one, both under the same deadline. A stop after submission has begun must account
 * for the statement in the cloud: it is cancelled once its ID is known, unless AWS has reported
 * its end, and otherwise the message says that execution may continue.
 */
#include "sources/warehouse/redshift/redshift_connector.hpp"

#include <atomic>

#include "query_analysis/query_analysis.hpp"
#include "runtime/uuid.hpp"
#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/text_helpers.hpp"
#include "sources/warehouse/redshift/redshift_cancel.hpp"
#include "sources/warehouse/redshift/redshift_read.hpp"
#include "sources/warehouse/warehouse_columns.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "sources/warehouse/warehouse_connector.hpp"
#include "sources/warehouse/warehouse_statement_rules.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::warehouse::redshift {

namespace {

using sources::RunOutcome;
using sources::Stop;
using sources::StopKind;

// Extra time for a submission that is already under way when the read stops, in the hope of still
// learning the statement ID.
constexpr std::chrono::seconds kSubmissionGrace{3};

// Returns the unexpected value itself, which converts to RunOutcome at each return. `confirmed`
// stays empty for refusals, failures and interruptions.
std::unexpected<Stop> stopped(StopKind kind, std::string sentence, std::optional<bool> confirmed = std::nullopt) {
  return std::unexpected(Stop{kind, confirmed, std::move(sentence)});
}

// Used where no statement ID can be given; the name built from the token is then the user's only
// handle for finding the statement.
std::string acceptance_unknown(std::string_view token) {
  return "Redshift submission acceptance is unknown. Statement name: tessary-" + std::string(token) +
         ". Cloud execution may continue; SQL was not resubmitted.";
}

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
constexpr std::string_view kPromptGuidance =
    "Use Amazon Redshift SQL through its Data API, with discovered schema.table names and "
    "double-quoted identifiers. Stay in the selected database: cross-database names are "
    "unavailable. Use LIMIT, DATE_TRUNC('month', col), DATEADD, DATEDIFF, GETDATE and "
    "TO_CHAR. Select only needed columns and filter early to reduce warehouse work. "
    "Preserve exact DECIMAL/NUMERIC arithmetic and distinguish timestamp storage semantics "
    "from the reporting timezone; never assume unzoned timestamps are UTC. Currency and "
    "business metric definitions require trusted context. This preview supports one "
    "reviewed read query; writes, COPY, UNLOAD, session statements, UDFs, table functions "
    "and query plans are unavailable. Redshift is a distinct warehouse, not a PostgreSQL "
    "connection preset.";

}  // namespace

RunOutcome run_redshift_read(const sources::StatementRun& run) {
  const wire::ConnectionInput& input = run.connection;
  auto target = read_redshift_target(input);
  if (!target) return stopped(StopKind::kRefused, std::move(target.error()));
  // The endpoint is built from the parsed target, so the target has to be read first. A failure
  // here is reported as an invalid region.
  auto endpoint = redshift_endpoint_url(*target);
  if (!endpoint) return stopped(StopKind::kRefused, std::string(kRegionInvalid));
  if (auto valid = validate_redshift_settings(input); !valid) return stopped(StopKind::kRefused, std::move(valid.error()));
  // The column listing is fixed SQL from this engine, so only the user's own SQL goes through the
  // read-only check.
  if (!run.describe) {
    if (auto gate = query_analysis::check_read_query(run.sql, wire::Source::kRedshift); !gate) {
      return stopped(StopKind::kRefused, std::move(gate.error()));
    }
  }
  // Nothing has been sent at this point, so the stop is confirmed.
  if (run.cancel.is_cancelled()) return stopped(StopKind::kCancelled, "Redshift read cancelled before submission.", true);
  auto client = build_source_http_client();
  if (!client) return stopped(StopKind::kFailed, std::move(client.error()));
  auto credential = sources::aws::read_aws_credentials(input.password);
  if (!credential) return stopped(StopKind::kRefused, std::move(credential.error()));
  // Held by shared pointer because both background steps capture it and may still use it while
  // this function handles a stop.
  auto connection = std::make_shared<RedshiftConnection>();
  connection->endpoint_url = std::move(*endpoint);
  connection->target = std::move(*target);
  connection->credential = std::move(*credential);
  connection->client = std::make_shared<platform::HttpClient>(std::move(*client));

  const runtime::SteadyTime started = runtime::steady_now();
  const std::string statement = run.describe ? std::string(redshift_columns_sql()) : std::string(run.sql);
  // A fresh token for each run, passed to the submission and repeated in the messages about
  // unknown acceptance, so that both refer to the same statement.
  const std::string token = runtime::new_uuid_v4();
  // Submission and read share this deadline: of a 60-second limit, a submission of 20 seconds
  // leaves 40 for the read.
  const runtime::SteadyTime deadline = started + std::chrono::seconds(run.timeout_secs);

  // Submission.
  auto submission_started = std::make_shared<std::atomic<bool>>(false);
  // The flag is passed on by reference; the captured pointer keeps it alive for the step while the
  // caller loads it from outside.
  RemoteStep<CallResult> submission([connection, statement, token, submission_started](const runtime::CancelWatcher& abort) {
    return submit_redshift_statement(*submission_started, *connection, statement, token, &abort);
  });
  const RaceEnd submitted = submission.wait(&run.cancel, deadline);
  std::string id;
  if (submitted != RaceEnd::kFinished) {
    const bool cancelled = submitted == RaceEnd::kCancelled;
    const StopKind kind = cancelled ? StopKind::kCancelled : StopKind::kTimedOut;
    const std::string prefix = cancelled ? "Read cancelled" : "Read timed out";
    if (!submission_started->load()) return stopped(kind, prefix + " before Redshift submission.", true);
    // This wait ignores the cancel signal, which may already have fired. If no answer comes in
    // time, the request is aborted and its acceptance stays unknown.
    if (submission.wait(nullptr, runtime::deadline_after(kSubmissionGrace)) != RaceEnd::kFinished) {
      submission.abort();
      return stopped(kind, prefix + ". " + acceptance_unknown(token), false);
    }
    auto answer = submission.take();
    if (!answer) return stopped(kind, prefix + ". " + acceptance_unknown(token), false);
    // Two kinds of error are kept apart: with unknown acceptance the statement may be running,
    // while a definite error means that none was started and the stop is confirmed.
    if (!*answer) {
      if (answer->error().acceptance_unknown) return stopped(kind, prefix + ". " + acceptance_unknown(token), false);
      return stopped(kind, prefix + ". " + answer->error().message, true);
    }
    auto got = redshift_statement_id(**answer);
    if (!got) return stopped(kind, prefix + ". " + acceptance_unknown(token), false);
    // The late answer brought an ID, so the statement can be cancelled by name and the outcome of
    // that decides `confirmed`.
    auto outcome = cancel_redshift_statement(*connection, *got, prefix);
    return stopped(kind, std::move(outcome.sentence), outcome.confirmed);
  }
  {
    auto answer = submission.take();
    // A finished step without a value means that the task broke off, which is not the same as an
    // error returned by the call.
    if (!answer) return stopped(StopKind::kInterrupted, "Amazon Redshift task interrupted.");
    if (!*answer) {
      if (answer->error().acceptance_unknown) {
        return stopped(StopKind::kFailed, answer->error().message + " " + acceptance_unknown(token));
      }
      return stopped(StopKind::kFailed, std::move(answer->error().message));
    }
    auto got = redshift_statement_id(**answer);
    // AWS answered but gave no ID to follow or cancel, so the message falls back to the statement
    // name.
    if (!got) {
      return stopped(StopKind::kFailed, "Redshift did not return a usable statement ID. " + acceptance_unknown(token));
    }
    id = std::move(*got);
  }

  // The read, within what is left of the time limit.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const bool full = run.describe;
  // The step gets copies of the ID and start time and shares the `ended` flag, which is loaded
  // below to choose between cancelling and only reporting.
  RemoteStep<Result<wire::QueryResult>> read([connection, id, full, started, ended](const runtime::CancelWatcher& abort) {
    return read_redshift_statement(live_data_api(connection, abort), id, full, started, *ended);
  });
  const RaceEnd finished = read.wait(&run.cancel, deadline);
  // The local download is ended first; the statement in the cloud is a separate matter, handled by
  // the branches below.
  if (finished != RaceEnd::kFinished) read.abort();
  const std::string already = " AWS already reported that the read ended; the result download was stopped. Statement ID: " + id + ".";
  if (finished == RaceEnd::kCancelled) {
    // With the statement already over, a cancel request would be pointless, and the stop can be
    // confirmed without one.
    if (ended->load()) return stopped(StopKind::kCancelled, "Read cancelled locally." + already, true);
    auto outcome = cancel_redshift_statement(*connection, id, "Read cancelled");
    return stopped(StopKind::kCancelled, std::move(outcome.sentence), outcome.confirmed);
  }
  if (finished == RaceEnd::kDeadline) {
    // The time limit sentence also serves as the prefix of the cancel outcome, which adds a period
    // only if the sentence lacks one.
    const std::string limit = sources::query_time_limit_text(run.timeout_secs);
    if (ended->load()) return stopped(StopKind::kTimedOut, limit + already, true);
    auto outcome = cancel_redshift_statement(*connection, id, limit);
    return stopped(StopKind::kTimedOut, std::move(outcome.sentence), outcome.confirmed);
  }
  auto result = read.take();
  if (!result) return stopped(StopKind::kInterrupted, "Amazon Redshift task interrupted.");
  // The outer optional was checked above; this tests the inner Result, so from here on it holds an
  // error.
  if (*result) return std::move(**result);
  std::string error = std::move(result->error());
  if (ended->load()) {
    return stopped(StopKind::kFailed, error + " AWS already reported that the read ended. Statement ID: " + id + ".");
  }
  // A failed read, for example a broken download, can leave the statement running, so it is
  // cancelled too. The user learns the outcome from the sentence, as the failed stop carries no
  // `confirmed` value.
  auto outcome = cancel_redshift_statement(*connection, id, "Read interrupted");
  return stopped(StopKind::kFailed, error + " " + outcome.sentence);
}

// Builds the declaration step by step; the final declare() call closes the chain once run,
// validation, traits and label are set.
void register_engine(sources::EngineRegistrar& registrar) {
  warehouse::warehouse_declaration(registrar, wire::Source::kRedshift, sql::Dialect::Redshift, kPromptGuidance)
      .run(run_redshift_read)
      .validate(validate_redshift_settings)
      .traits({sources::KindTrait::kSavedTestFillsFirst})
      .label_base([](std::string_view database) -> std::string {
        // The database field holds JSON, so {"database":"sales"} gives the label "sales". Text
        // that does not parse, is no object or has no string under that key falls back to the
        // product name instead of failing.
        auto v = wire::parse_json(database);
        if (v && v->is_object()) {
          if (const wire::Value* d = v->find("database"); d && d->is_string()) return d->as_string();
        }
        return "Amazon Redshift";
      })
      .declare();
}

}  // namespace tessary::engines::warehouse::redshift
