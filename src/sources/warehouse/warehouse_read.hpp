// The read steps that the Snowflake and BigQuery branches share: the statement admission, the
// submission raced against the cancellation until the answer's head arrives, the remote cancel
// request with its 10-second limit, and the end of the statement read's race.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sources/connector.hpp"
#include "sources/warehouse/warehouse_frame.hpp"

namespace tessary::engines::warehouse {

inline constexpr std::chrono::seconds kRemoteCancelLimit{10};

// Mode "read": the read-only gate. Another mode: the manual statement check, and then only
// "commit" runs ("<display name> statements apply directly; review and run with commit.").
Result<void> check_statement(const sources::StatementRun& run, wire::Source kind);

// Sends `request` and reads its body; `cancel` ends the exchange only until the answer's head has
// arrived (kCancelled), after which the body is read to its end. `stop` ends it at any point.
CloudExchange send_unless_cancelled(platform::HttpClient& client, const platform::HttpRequest& request,
                                    const runtime::CancelWatcher& cancel, const runtime::CancelWatcher* stop = nullptr);

// The submission of a read: send_unless_cancelled on the blocking pool, given up at `deadline`
// (nothing then: the service may have accepted the statement).
std::optional<CloudExchange> submit_within(const std::shared_ptr<platform::HttpClient>& client,
                                           platform::HttpRequest request, const runtime::CancelWatcher& cancel,
                                           runtime::SteadyTime deadline);

// The time limit's sentence of a submission given up at the deadline, when no statement
// identifier is known to cancel: the limit, then `unconfirmed`.
sources::RunOutcome submission_timed_out(uint64_t timeout_secs, std::string_view unconfirmed);

// A client for the remote cancel request: the read's settings with the 10-second limit.
Result<platform::HttpClient> build_cancel_client();
// True when the service answered the cancel request with a 2xx status; the body is not read.
bool confirm_cancel(platform::HttpClient& client, const platform::HttpRequest& request);

// The query's outcome from the statement read's race: the read's own answer, or, when the
// cancellation or the deadline won, one remote cancel (`cancel` answers whether it was confirmed)
// and "Query cancelled; " or the query time limit's sentence, followed by `confirmed` or
// `unconfirmed`.
sources::RunOutcome finish_read(CloudRace<Result<wire::QueryResult>> race, std::string_view label,
                                std::string_view confirmed, std::string_view unconfirmed,
                                const std::function<bool()>& cancel, uint64_t timeout_secs);

}  // namespace tessary::engines::warehouse
