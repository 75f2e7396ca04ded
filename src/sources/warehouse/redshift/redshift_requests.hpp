// The Redshift Data API calls: the connection record every call receives, the one routine that
// signs and sends a call, the error sentences of AWS error types, the request bodies, and the
// submission of a statement with the reading of its ID and status.
//
// No call is ever retried. A failure says whether AWS may have acted on the request
// (`acceptance_unknown`): false only when signing failed or AWS answered 400 to 499. Secrets
// reach only the signer; the authorization header is never kept beyond its request.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "runtime/cancel_signal.hpp"
#include "sources/warehouse/redshift/redshift_aws.hpp"
#include "sources/warehouse/redshift/redshift_settings.hpp"
#include "wire/value.hpp"

namespace tessary::engines::warehouse::redshift {

inline constexpr std::string_view kInvalidResponse = "Redshift returned an invalid or incomplete Data API response.";
inline constexpr std::string_view kConnectionInterrupted = "Redshift Data API connection was interrupted.";

struct RedshiftConnection {
  std::string endpoint_url;  // https://redshift-data.<region>.amazonaws.com/
  Target target;
  AwsCredential credential;
  std::shared_ptr<platform::HttpClient> client;
};

struct RedshiftCallError {
  std::string message;
  bool acceptance_unknown = false;
};
using CallResult = std::expected<wire::Value, RedshiftCallError>;

// One Data API call: sign, POST, read the bounded answer. `abort` (may be null) ends the
// exchange, which then counts as an interrupted connection.
CallResult send_redshift_request(const RedshiftConnection& connection, std::string_view operation,
                                 const std::string& body, const runtime::CancelWatcher* abort = nullptr);

// How the statement reader and the cancellation reach the Data API and wait between calls: the
// live calls of one connection, or a script in tests. `pause` answers false when the wait was
// abandoned.
struct DataApi {
  std::function<CallResult(std::string_view operation, const std::string& body)> call;
  std::function<bool(std::chrono::milliseconds)> pause;
};
DataApi live_data_api(std::shared_ptr<const RedshiftConnection> connection, runtime::CancelWatcher abort);

// Bodies, compact, keys in the order AWS documents them for us.
std::string build_redshift_execute_request(const Target& target, std::string_view sql, std::string_view client_token);
std::string describe_statement_body(std::string_view id, bool wait);
std::string statement_result_body(std::string_view id, const std::optional<std::string>& next_token);
std::string cancel_statement_body(std::string_view id);

// Sets `started` first, then sends ExecuteStatement; the answer is not examined.
CallResult submit_redshift_statement(std::atomic<bool>& started, const RedshiftConnection& connection,
                                     std::string_view sql, std::string_view client_token,
                                     const runtime::CancelWatcher* abort = nullptr);

// The answer's `Id`, as received, when it is a UUID in one of its standard forms.
Result<std::string> redshift_statement_id(const wire::Value& answer);
// The `Status` of a DescribeStatement answer for `id` (SUBMITTED, PICKED, STARTED, FINISHED,
// FAILED, ABORTED).
Result<std::string> redshift_statement_status(const wire::Value& answer, std::string_view id);

// The sentence of a failed call from its status and AWS error type (namespace and
// documentation suffix ignored).
std::string redshift_error_message(long status, std::string_view error_type);

}  // namespace tessary::engines::warehouse::redshift
