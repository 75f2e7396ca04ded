#include "sources/warehouse/redshift/redshift_requests.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "sources/aws/aws_credentials.hpp"
#include "sources/aws/aws_signing.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "wire/writer.hpp"

namespace tessary::engines::warehouse::redshift {

namespace {

constexpr std::string_view kLabel = "Amazon Redshift";

// The request time stamp, "YYYYMMDDTHHMMSSZ", from the application's wall clock.
std::string request_stamp() {
  return sources::aws::aws_amz_date(std::chrono::system_clock::time_point(std::chrono::milliseconds(runtime::wall_now_ms())));
}

// x-amzn-ErrorType counts only when every byte is visible ASCII, a space or a tab.
std::optional<std::string> error_type_header(const platform::HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (name.size() != 16) continue;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "x-amzn-errortype") continue;
    if (!std::all_of(value.begin(), value.end(), [](char c) {
          auto b = static_cast<unsigned char>(c);
          return (b >= 0x20 && b <= 0x7E) || b == '\t';
        })) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

RedshiftCallError unknown(std::string message) { return RedshiftCallError{std::move(message), true}; }

}  // namespace

std::string redshift_error_message(long status, std::string_view error_type) {
  if (size_t hash = error_type.rfind('#'); hash != std::string_view::npos) error_type.remove_prefix(hash + 1);
  error_type = error_type.substr(0, error_type.find(':'));
  if (error_type == "ExpiredToken" || error_type == "ExpiredTokenException" ||
      error_type == "InvalidSignatureException" || error_type == "UnrecognizedClientException") {
    return "AWS rejected these credentials or they have expired. Replace the full AWS credential set.";
  }
  if (error_type == "AccessDenied" || error_type == "AccessDeniedException") {
    return "AWS denied access. Check Data API, Secrets Manager and database permissions.";
  }
  if (error_type == "ThrottlingException" || error_type == "TooManyRequestsException") {
    return "AWS is limiting Redshift Data API requests. Wait before retrying.";
  }
  if (error_type == "ValidationException") {
    return "AWS rejected the Redshift request settings. Check the selected database and credential ARN.";
  }
  if (error_type == "ResourceNotFoundException") {
    return "Redshift resource or result was not found. Check the region, target and result retention.";
  }
  if (status == 401 || status == 403) return "AWS authentication or authorization failed. Check the credentials and permissions.";
  return "Redshift Data API could not complete the request. Check AWS service availability and connection settings.";
}

CallResult send_redshift_request(const RedshiftConnection& connection, std::string_view operation,
                                 const std::string& body, const runtime::CancelWatcher* abort) {
  const std::string stamp = request_stamp();
  auto headers = sign_data_api_call(connection.credential, connection.target.region, connection.endpoint_url,
                                    operation, body, stamp);
  if (!headers) return std::unexpected(RedshiftCallError{std::move(headers.error()), false});
  platform::HttpRequest request;
  request.method = "POST";
  request.url = connection.endpoint_url;
  request.headers = std::move(*headers);
  request.body = body;
  auto reply = cloud_exchange(*connection.client, request, abort);
  // The authorization value and the session token live no longer than their request.
  for (auto& [name, value] : request.headers) sources::aws::wipe_secret(value);
  if (!reply) {
    // Nothing reached AWS: the statement was never submitted.
    if (reply.error() == ExchangeFailure::kUntrusted) {
      return std::unexpected(RedshiftCallError{body_failure_sentence(kLabel, reply.error()), false});
    }
    if (reply.error() == ExchangeFailure::kUnreached || reply.error() == ExchangeFailure::kCancelled) {
      return std::unexpected(unknown(std::string(kConnectionInterrupted)));
    }
    return std::unexpected(unknown(body_failure_sentence(kLabel, reply.error())));
  }
  const std::optional<std::string> header_type = error_type_header(reply->headers);
  if (reply->status == 200) {
    auto doc = wire::parse_json(reply->body);
    if (!doc) return std::unexpected(unknown("Redshift returned an unreadable Data API response."));
    if (!doc->is_object()) return std::unexpected(unknown(std::string(kInvalidResponse)));
    return std::move(*doc);
  }
  std::string type;
  auto doc = wire::parse_json(reply->body, wire::ParseOptions{.refuse_duplicate_keys = false});
  const wire::Value* member = doc && doc->is_object() ? doc->find("__type") : nullptr;
  if (member && member->is_string()) type = member->as_string();
  else if (header_type) type = *header_type;
  const bool client_error = reply->status >= 400 && reply->status <= 499;
  return std::unexpected(RedshiftCallError{redshift_error_message(reply->status, type), !client_error});
}

DataApi live_data_api(std::shared_ptr<const RedshiftConnection> connection, runtime::CancelWatcher abort) {
  DataApi api;
  api.call = [connection, abort](std::string_view operation, const std::string& body) {
    return send_redshift_request(*connection, operation, body, &abort);
  };
  api.pause = [abort](std::chrono::milliseconds pause) { return pause_unless_aborted(abort, pause); };
  return api;
}

std::string build_redshift_execute_request(const Target& target, std::string_view sql, std::string_view client_token) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("Database");
  w.string(target.database);
  w.key("SecretArn");
  w.string(target.secret_arn);
  w.key("Sql");
  w.string(sql);
  w.key("ClientToken");
  w.string(client_token);
  w.key("ResultFormat");
  w.string("JSON");
  w.key("StatementName");
  w.string("tessary-" + std::string(client_token));
  w.key(target.target_kind == TargetKind::kCluster ? "ClusterIdentifier" : "WorkgroupName");
  w.string(target.target);
  w.end_object();
  return out;
}

std::string describe_statement_body(std::string_view id, bool wait) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("Id");
  w.string(id);
  if (wait) {
    w.key("WaitTimeSeconds");
    w.u64(5);
  }
  w.end_object();
  return out;
}

std::string statement_result_body(std::string_view id, const std::optional<std::string>& next_token) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("Id");
  w.string(id);
  if (next_token) {
    w.key("NextToken");
    w.string(*next_token);
  }
  w.end_object();
  return out;
}

std::string cancel_statement_body(std::string_view id) { return describe_statement_body(id, false); }

CallResult submit_redshift_statement(std::atomic<bool>& started, const RedshiftConnection& connection,
                                     std::string_view sql, std::string_view client_token,
                                     const runtime::CancelWatcher* abort) {
  started.store(true);
  return send_redshift_request(connection, "ExecuteStatement",
                               build_redshift_execute_request(connection.target, sql, client_token), abort);
}

Result<std::string> redshift_statement_id(const wire::Value& answer) {
  const wire::Value* id = answer.is_object() ? answer.find("Id") : nullptr;
  if (!id || !id->is_string() || !runtime::is_uuid_text(id->as_string())) return fail(std::string(kInvalidResponse));
  return id->as_string();
}

Result<std::string> redshift_statement_status(const wire::Value& answer, std::string_view id) {
  const wire::Value* got = answer.is_object() ? answer.find("Id") : nullptr;
  const wire::Value* status = answer.is_object() ? answer.find("Status") : nullptr;
  if (!got || !got->is_string() || got->as_string() != id || !status || !status->is_string()) {
    return fail(std::string(kInvalidResponse));
  }
  const std::string& s = status->as_string();
  for (std::string_view known : {"SUBMITTED", "PICKED", "STARTED", "FINISHED", "FAILED", "ABORTED"}) {
    if (s == known) return s;
  }
  return fail(std::string(kInvalidResponse));
}

}  // namespace tessary::engines::warehouse::redshift
