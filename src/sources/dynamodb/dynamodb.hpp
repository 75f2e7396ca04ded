// Amazon DynamoDB reads: the typed AttributeValue checks, the connection settings and the read
// request, the signed calls of DynamoDB's JSON protocol and the paged read with its budgets.
//
// Everything that can be checked locally is checked before a request is signed. Nothing is ever
// retried or redirected: a call that may have reached AWS may already have been charged. DynamoDB
// has no way to cancel a read in flight, so a cancellation or time-out ends the read locally and
// says so. The credential, the signing key and the signature reach no sentence and no log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/aws/aws_credentials.hpp"
#include "sources/aws/aws_signing.hpp"
#include "sources/stop_kind.hpp"
#include "wire/query_result.hpp"
#include "wire/value.hpp"

namespace tessary::wire {
struct ConnectionInput;
}
namespace tessary::platform {
class HttpClient;
}

namespace tessary::engines::dynamodb {

// ---- Typed values and keys ----
inline constexpr uint32_t kMaxValueDepth = 32;
inline constexpr uint32_t kMaxValueNodes = 4096;

bool is_valid_dynamodb_number(std::string_view text);
Result<void> check_dynamodb_attribute_value(const wire::Value& value, uint32_t depth, uint32_t& nodes);
Result<void> check_dynamodb_attribute_map(const wire::Value& map, uint32_t depth, uint32_t& nodes);
Result<void> check_dynamodb_key(const wire::Value& key, size_t max_attributes);

// ---- Settings and read requests ----
struct Settings {
  std::string region;
  std::vector<std::string> tables;
  double max_read_capacity = 10;
};

enum class Operation { kQuery, kScan, kGetItem };

struct Read {
  Operation operation = Operation::kQuery;
  std::string table;
  std::optional<std::string> index;
  std::optional<wire::Value> key;
  std::optional<std::string> key_condition_expression;
  std::optional<std::string> filter_expression;
  std::optional<std::string> projection_expression;
  std::optional<wire::Value> expression_attribute_names;
  std::optional<wire::Value> expression_attribute_values;
  std::optional<uint64_t> limit;
  std::optional<wire::Value> exclusive_start_key;
  std::optional<bool> consistent_read;
  std::optional<bool> scan_index_forward;
  std::optional<bool> allow_scan;
};

Result<void> check_dynamodb_json_keys(std::string_view text);
Result<Settings> parse_dynamodb_settings(const wire::ConnectionInput& connection);
Result<Read> parse_dynamodb_request(std::string_view text);

// "https://dynamodb.<region>.amazonaws.com/", or "The DynamoDB region is invalid.".
Result<std::string> dynamodb_endpoint_url(std::string_view region);
// The host of that address.
std::string dynamodb_endpoint_host(std::string_view region);
Result<void> validate_dynamodb_settings(const wire::ConnectionInput& connection);

// ---- Calls ----
struct DynamoDbTarget {
  std::string endpoint;  // https://…/
  Settings settings;
  sources::aws::Credential credential;
  platform::HttpClient* client = nullptr;  // built for this read alone
};

// The HTTPS client of one read: no redirects, 15 s to connect, 120 s per request, bodies bounded
// at 32 MiB; "HTTPS transport unavailable." when it cannot be built.
Result<std::unique_ptr<platform::HttpClient>> build_dynamodb_client();

// The complete header set of one call (content-type, host, x-amz-date, x-amz-security-token when
// temporary, x-amz-target, authorization), or a sentence.
Result<std::vector<sources::aws::AwsHeader>> sign_dynamodb_request(const sources::aws::Credential& credential,
                                                                   std::string_view region,
                                                                   std::string_view endpoint,
                                                                   std::string_view operation,
                                                                   std::string_view body,
                                                                   std::string_view amz_date);
std::string dynamodb_error_message(long status, std::string_view type);

// One POST of `body` as operation `operation`; the answer object or a sentence. `abort` ends the
// exchange where it waits.
Result<wire::Value> send_dynamodb_request(const DynamoDbTarget& target, std::string_view operation,
                                          const wire::Value& body, const runtime::CancelWatcher& abort);

// ---- The read ----
wire::Value build_dynamodb_request(const Read& read, uint64_t page_limit, const wire::Value* cursor);
Result<std::vector<std::pair<std::string, std::string>>> read_dynamodb_key_schema(
    const wire::Value& key_schema, const std::vector<std::pair<std::string, std::string>>& definitions);
// A request read or (no request) the key schema of every table of the scope.
Result<wire::QueryResult> read_dynamodb(const std::optional<Read>& read, const DynamoDbTarget& target,
                                        runtime::SteadyTime start, const runtime::CancelWatcher& abort);

// ---- Checks of a proposed read against the captured key schema ----
// `rows` are the discovery rows of the proposal's table (cell 2 the attribute, cell 3 its
// descriptor such as "DynamoDB S; table HASH; GSI byUser RANGE").
Result<std::set<std::string>> dynamodb_proposal_attributes(const wire::Value& proposal);
Result<void> validate_dynamodb_proposal(const wire::Value& proposal, const std::vector<wire::Row>& rows);
// Some row's descriptor names the index as a global or local secondary index.
bool dynamodb_index_declared(const std::vector<wire::Row>& rows, std::string_view index);
// The whole check of a proposed read against the captured schema rows ("tables", table, key
// attribute, descriptor), compared exactly: a keyed read of a captured table, a declared index,
// captured key attributes only, then the key conditions.
Result<void> validate_dynamodb_proposal_names(std::string_view proposal, const std::vector<wire::Row>& rows);

// The branch of the read dispatcher: settings, scope, the local cancellation check, the read
// raced against `cancel` and the query time-out.
sources::RunOutcome run_dynamodb_query(const wire::ConnectionInput& connection, std::string_view text,
                                       const runtime::CancelWatcher& cancel, bool describe,
                                       uint64_t timeout_secs);

}  // namespace tessary::engines::dynamodb
