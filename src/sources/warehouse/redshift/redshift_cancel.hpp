// Cancelling a Redshift statement on AWS: one CancelStatement, then DescribeStatement every
// 200 ms until a final status, all within 10 seconds, and one sentence that names the statement
// so that the user can check it before retrying. Never repeated, never fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "sources/warehouse/redshift/redshift_requests.hpp"

namespace tessary::engines::warehouse::redshift {

inline constexpr std::chrono::seconds kCancelLimit{10};

// The outcome of the cancel request: "AWS confirmed cancellation.", the FINISHED or the FAILED
// outcome; a failed status call or a bad answer fails.
Result<std::string> cancel_redshift_request(const DataApi& api, std::string_view id);

struct CancelOutcome {
  std::string sentence;
  bool confirmed = false;  // AWS reported a final status
};

// "<prefix>. <outcome> Statement ID: <id>." or the unconfirmed sentence; a prefix that already
// ends with a period takes a single space. `api_for` builds the calls on the abort watcher that
// ends them when the 10 seconds pass.
CancelOutcome cancel_redshift_statement(const std::function<DataApi(runtime::CancelWatcher abort)>& api_for,
                                        std::string_view id, std::string_view prefix);

// The same, on a client of its own built from `connection` (the read's client may still be ending
// its abandoned request).
CancelOutcome cancel_redshift_statement(const RedshiftConnection& connection, std::string_view id,
                                        std::string_view prefix);

}  // namespace tessary::engines::warehouse::redshift
