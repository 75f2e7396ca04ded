/*
 * Takes a warehouse statement from admission to outcome: the mode check, the submission under a
 * deadline, the remote cancel request and the final report. A submission passes through two
 * layers: the outer race watches only the deadline, while the inner exchange listens for the
 * query's cancellation and stops listening once an answer's head is in. Results leave as values or
 * as a stop that records whether the remote end is known to have finished.
 */
#include "sources/warehouse/warehouse_read.hpp"

#include <atomic>

#include "query_analysis/query_analysis.hpp"
#include "sources/text_helpers.hpp"
#include "wire/source.hpp"

namespace tessary::engines::warehouse {

Result<void> check_statement(const sources::StatementRun& run, wire::Source kind) {
  if (run.mode == wire::StatementMode::kRead) return query_analysis::check_read_query(run.sql, kind);
  if (auto checked = query_analysis::check_manual_statement(run.sql, run.mode, kind); !checked) return checked;
  // Reached only by a manual statement that passed its check, so a malformed one reports its own
  // error first; a valid one in any mode but commit is refused here.
  if (run.mode != wire::StatementMode::kCommit) {
    return fail(std::string(wire::source_display_name(kind)) +
                " statements apply directly; review and run with commit.");
  }
  return {};
}

CloudExchange send_unless_cancelled(platform::HttpClient& client, const platform::HttpRequest& request,
                                    const runtime::CancelWatcher& cancel, const runtime::CancelWatcher* stop) {
  runtime::CancelPair abort = runtime::make_cancel_signal();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The flag is read when the cancellation fires, not when the callback is registered. A cancel
  // before the head aborts the transfer; one after it does nothing, so the reply, which may name
  // the started statement, is still read.
  runtime::CancelSubscription sub = cancel.on_cancel([answered, trigger = &abort.trigger] {
    if (!answered->load()) trigger->fire_always();
  });
  runtime::CancelSubscription stopped;
  if (stop) stopped = stop->on_cancel([trigger = &abort.trigger] { trigger->fire_always(); });
  platform::HttpRequest copy = request;
  auto reply = cloud_exchange(client, copy, &abort.watcher, answered.get());
  // Both callbacks hold a raw pointer into the local `abort`, so they are unsubscribed before it
  // goes out of scope.
  sub.reset();
  stopped.reset();
  return reply;
}

std::optional<CloudExchange> submit_within(const std::shared_ptr<platform::HttpClient>& client,
                                           platform::HttpRequest request, const runtime::CancelWatcher& cancel,
                                           runtime::SteadyTime deadline) {
  // The race watches only the deadline: the query's cancellation is the exchange's own to judge.
  runtime::CancelPair never = runtime::make_cancel_signal();
  auto race = race_cloud_step<CloudExchange>(
      [client, request = std::move(request), cancel](const runtime::CancelWatcher& abort) {
        // The step owns a share of the client and its own copies of the request and watcher,
        // because it can still be running after the deadline has returned control to the caller.
        return send_unless_cancelled(*client, request, cancel, &abort);
      },
      never.watcher, deadline);
  // A step that threw finishes without a value and looks the same to the caller as a missed
  // deadline.
  if (race.end != RaceEnd::kFinished || !race.value) return std::nullopt;
  return std::move(*race.value);
}

sources::RunOutcome submission_timed_out(uint64_t timeout_secs, std::string_view unconfirmed) {
  sources::Stop stop;
  stop.kind = sources::StopKind::kTimedOut;
  stop.termination_confirmed = false;
  stop.sentence = sources::query_time_limit_text(timeout_secs) + " " + std::string(unconfirmed);
  return std::unexpected(std::move(stop));
}

Result<platform::HttpClient> build_cancel_client() {
  platform::HttpClientOptions options;
  options.follow_redirects = false;
  options.connect_timeout = kRemoteCancelLimit;
  options.request_timeout = kRemoteCancelLimit;
  options.user_agent = std::string(kCloudUserAgent);
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return fail("HTTPS transport unavailable.");
  return std::move(*client);
}

bool confirm_cancel(platform::HttpClient& client, const platform::HttpRequest& request) {
  // Stays 0 when no head arrives, which fails the 2xx test, so a failed connection counts as
  // unconfirmed.
  long status = 0;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpHead& head) {
    status = head.status;
    return false;  // the answer's body is never read
  };
  handlers.on_chunk = [](std::string_view) { return false; };
  (void)client.stream(request, handlers);
  return status >= 200 && status <= 299;
}

sources::RunOutcome finish_read(CloudRace<Result<wire::QueryResult>> race, std::string_view label,
                                std::string_view confirmed, std::string_view unconfirmed,
                                const std::function<bool()>& cancel, uint64_t timeout_secs) {
  using sources::StopKind;
  if (race.end == RaceEnd::kFinished) {
    if (!race.value) return std::unexpected(sources::stop(StopKind::kInterrupted, std::string(label) + " task interrupted."));
    if (!*race.value) return std::unexpected(sources::stop(StopKind::kFailed, std::move(race.value->error())));
    return std::move(**race.value);
  }
  const bool cancelled = race.end == RaceEnd::kCancelled;
  // Runs only after a lost race and before the sentence is built, because its answer picks the
  // ending: a cancelled query with a confirmed stop reads "Query cancelled; " plus `confirmed`.
  const bool done = cancel();
  sources::Stop stop;
  stop.kind = cancelled ? StopKind::kCancelled : StopKind::kTimedOut;
  stop.termination_confirmed = done;
  stop.sentence = (cancelled ? std::string("Query cancelled; ") : sources::query_time_limit_text(timeout_secs) + " ") +
                  std::string(done ? confirmed : unconfirmed);
  return std::unexpected(std::move(stop));
}

}  // namespace tessary::engines::warehouse
