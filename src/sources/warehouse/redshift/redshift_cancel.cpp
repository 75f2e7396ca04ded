/*
 * Stops a Redshift statement and reports whether AWS confirmed that it is over. The inner function
 * sends the cancel request and polls the status; the outer ones run it as a background step with a
 * time limit, on a separate HTTP client, and turn the result into one sentence.
 */
#include "sources/warehouse/redshift/redshift_cancel.hpp"

#include "sources/warehouse/warehouse_frame.hpp"
#include "sources/warehouse/warehouse_read.hpp"

namespace tessary::engines::warehouse::redshift {

namespace {

constexpr std::chrono::milliseconds kStatusPause{200};

// "Read cancelled" becomes "Read cancelled. ", and a prefix that already ends with a period gains
// only the space.
std::string joined(std::string_view prefix) {
  return std::string(prefix) + (!prefix.empty() && prefix.back() == '.' ? " " : ". ");
}

}  // namespace

Result<std::string> cancel_redshift_request(const DataApi& api, std::string_view id) {
  // Whether the cancel request itself succeeds does not matter: the statuses decide.
  (void)api.call("CancelStatement", cancel_statement_body(id));
  // The loop has no limit of its own: it ends on a final status, a failed call, an unusable answer
  // or an interrupted pause.
  for (;;) {
    auto answer = api.call("DescribeStatement", describe_statement_body(id, false));
    if (!answer) return fail(std::move(answer.error().message));
    auto status = redshift_statement_status(*answer, id);
    if (!status) return fail(std::move(status.error()));
    if (*status == "ABORTED") return std::string("AWS confirmed cancellation.");
    if (*status == "FINISHED") return std::string("The Redshift read completed before cancellation; its results were not retained.");
    // A failed statement counts as a successful outcome here, because it no longer runs.
    if (*status == "FAILED") return std::string("AWS reports that the Redshift read failed and is no longer running.");
    if (!api.pause(kStatusPause)) return fail(std::string(kConnectionInterrupted));
  }
}

CancelOutcome cancel_redshift_statement(const std::function<DataApi(runtime::CancelWatcher abort)>& api_for,
                                        std::string_view id, std::string_view prefix) {
  // The step owns a copy, so it does not depend on the caller's view staying valid.
  const std::string statement(id);
  RemoteStep<Result<std::string>> step([api_for, statement](const runtime::CancelWatcher& abort) {
    return cancel_redshift_request(api_for(abort), statement);
  });
  // No cancel signal is passed, since the user's cancellation is often the very reason for being
  // here and would end the wait at once.
  const bool done = step.wait(nullptr, runtime::deadline_after(kCancelLimit)) == RaceEnd::kFinished;
  std::optional<Result<std::string>> outcome = done ? step.take() : std::nullopt;
  if (outcome && *outcome) {
    return CancelOutcome{joined(prefix) + **outcome + " Statement ID: " + statement + ".", true};
  }
  // Reached on timeout, on a step without a value and on a failed status check; none of them shows
  // that the statement ended.
  return CancelOutcome{joined(prefix) + "AWS did not confirm termination; cloud execution may continue. Statement ID: " +
                           statement + ". Check its status before retrying.",
                       false};
}

CancelOutcome cancel_redshift_statement(const RedshiftConnection& connection, std::string_view id,
                                        std::string_view prefix) {
  auto own = std::make_shared<RedshiftConnection>(connection);
  auto client = build_cancel_client();
  // Without a new client the copied pointer is dropped, so the cancel never falls back to the
  // client of the read.
  if (client) own->client = std::make_shared<platform::HttpClient>(std::move(*client));
  else own->client.reset();
  return cancel_redshift_statement(
      [own](runtime::CancelWatcher abort) {
        if (!own->client) {
          DataApi none;
          none.call = [](std::string_view, const std::string&) -> CallResult {
            return std::unexpected(RedshiftCallError{"HTTPS transport unavailable.", false});
          };
          none.pause = [](std::chrono::milliseconds) { return false; };
          return none;
        }
        return live_data_api(own, std::move(abort));
      },
      id, prefix);
}

}  // namespace tessary::engines::warehouse::redshift
