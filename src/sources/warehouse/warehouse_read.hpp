// The read steps that the Snowflake and BigQuery branches share: the statement admission, the
// submission raced against the cancellation until the answer's head arrives, the remote cancel
// request with its 10-second limit, and the end of the statement read's race.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "sources/connector.hpp"
#include "sources/warehouse/warehouse_frame.hpp"

namespace tessary::engines::warehouse {

// The statement read's own limit, counted from the service's acceptance (not the query time-out).
inline constexpr std::chrono::seconds kStatementReadLimit{120};
inline constexpr std::chrono::seconds kRemoteCancelLimit{10};

// Mode "read": the read-only gate. Another mode: the manual statement check, and then only
// "commit" runs ("<display name> statements apply directly; review and run with commit.").
Result<void> check_statement(const sources::StatementRun& run, wire::Source kind);

// Sends `request` and reads its body; `cancel` ends the exchange only until the answer's head has
// arrived (kCancelled), after which the body is read to its end.
CloudExchange send_unless_cancelled(platform::HttpClient& client, const platform::HttpRequest& request,
                                    const runtime::CancelWatcher& cancel);

// A client for the remote cancel request: the read's settings with the 10-second limit.
Result<platform::HttpClient> build_cancel_client();
// True when the service answered the cancel request with a 2xx status; the body is not read.
bool confirm_cancel(platform::HttpClient& client, const platform::HttpRequest& request);

// The query's outcome from the statement read's race: the read's own answer, or, when the
// cancellation or the deadline won, one remote cancel (`cancel` answers whether it was confirmed)
// and "Query cancelled"/"Query timed out" followed by `confirmed` or `unconfirmed`.
sources::RunOutcome finish_read(CloudRace<Result<wire::QueryResult>> race, std::string_view label,
                                std::string_view confirmed, std::string_view unconfirmed,
                                const std::function<bool()>& cancel);

}  // namespace tessary::engines::warehouse
