// One call of DynamoDB's JSON protocol: signed just before it is sent, never retried, its answer
// read within 32 MiB and checked strictly.
#include "platform/http_client.hpp"
#include "runtime/clock.hpp"
#include "sources/dynamodb/dynamodb.hpp"
#include "sources/dynamodb/dynamodb_internal.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8_text.hpp"

namespace tessary::engines::dynamodb {

namespace {

constexpr uint64_t kBodyBound = 33554432;  // 32 MiB; exactly this many bytes pass

const sources::aws::AwsJsonService kService{
    "dynamodb", "application/x-amz-json-1.0", "DynamoDB_20120810.",
    "DynamoDB request signing parameters are invalid.", "DynamoDB request signing failed."};

bool is_visible_or_tab(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<platform::HttpClient>> build_dynamodb_client() {
  platform::HttpClientOptions options;
  options.follow_redirects = false;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::seconds(120);
  options.user_agent = "Tessary/1.0.9";
  options.max_body_bytes = kBodyBound;
  options.accept_compressed = true;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return fail("HTTPS transport unavailable.");
  return std::make_unique<platform::HttpClient>(std::move(*client));
}

Result<std::vector<sources::aws::AwsHeader>> sign_dynamodb_request(const sources::aws::Credential& credential,
                                                                   std::string_view region,
                                                                   std::string_view endpoint,
                                                                   std::string_view operation,
                                                                   std::string_view body,
                                                                   std::string_view amz_date) {
  auto host = sources::aws::aws_host_header(endpoint);
  if (!host) return fail(std::string(kInvalidResponse));
  return sources::aws::sign_aws_json_request(kService, credential, region, *host, operation, body, amz_date);
}

std::string dynamodb_error_message(long status, std::string_view type) {
  if (auto hash = type.rfind('#'); hash != std::string_view::npos) type = type.substr(hash + 1);
  if (auto colon = type.find(':'); colon != std::string_view::npos) type = type.substr(0, colon);
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (type == n) return true;
    }
    return false;
  };
  if (is({"ExpiredToken", "ExpiredTokenException"})) {
    return "AWS credentials have expired. Renew the session and replace the full AWS credential set in this "
           "connection.";
  }
  if (is({"AccessDenied", "NotAuthorized", "AccessDeniedException"})) {
    return "AWS denied access. Check DynamoDB permissions and the selected table scope.";
  }
  if (is({"IncompleteSignature", "IncompleteSignatureException", "InvalidSignatureException",
          "UnrecognizedClientException", "MissingAuthenticationTokenException"})) {
    return "AWS rejected these credentials or the request signature. Replace the full AWS credential set, "
           "including the session token for temporary credentials.";
  }
  if (is({"ThrottlingException", "RequestLimitExceeded", "ProvisionedThroughputExceededException"})) {
    return "AWS throttled this DynamoDB read. No automatic retry was sent; wait before retrying.";
  }
  if (is({"ValidationException"})) {
    return "DynamoDB rejected the read. Check key names and types, index consistency rules and expression syntax.";
  }
  if (is({"ResourceNotFoundException"})) {
    return "DynamoDB table or index was not found. Check the region, names and resource status.";
  }
  if (status == 401 || status == 403) {
    return "AWS authentication or authorization failed. Check the credentials and permissions.";
  }
  return "DynamoDB could not complete this read. Check AWS availability and connection settings; no automatic "
         "retry was sent.";
}

Result<wire::Value> send_dynamodb_request(const DynamoDbTarget& target, std::string_view operation,
                                          const wire::Value& body, const runtime::CancelWatcher& abort) {
  std::string bytes = wire::to_json(body);
  // Every call, every page too, is signed with a fresh time.
  std::string amz_date = sources::aws::aws_amz_date(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(runtime::wall_now_ms())));
  auto headers = sign_dynamodb_request(target.credential, target.settings.region, target.endpoint, operation, bytes,
                                       amz_date);
  if (!headers) return std::unexpected(headers.error());

  platform::HttpRequest request;
  request.method = "POST";
  request.url = target.endpoint;
  for (auto& h : *headers) request.headers.emplace_back(std::move(h.name), std::move(h.value));
  // libcurl would announce a 100-continue for large bodies; DynamoDB needs none.
  request.headers.emplace_back("expect", "");
  request.body = std::move(bytes);

  bool head_seen = false;
  bool too_large = false;
  long status = 0;
  std::string error_type;
  std::string answer;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpHead& head) {
    head_seen = true;
    status = head.status;
    if (auto t = head.header("x-amzn-errortype"); t && is_visible_or_tab(*t)) error_type = *t;
    if (auto length = head.content_length(); length && *length > kBodyBound) {
      too_large = true;
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (chunk.size() > kBodyBound - answer.size()) {
      too_large = true;
      return false;
    }
    answer.append(chunk);
    return true;
  };
  auto done = target.client->stream(request, handlers, &abort);
  for (auto& [name, value] : request.headers) sources::aws::wipe_secret(value);
  if (too_large || (!done && done.error().kind == platform::HttpErrorKind::kTooLarge)) {
    return fail("DynamoDB response exceeds its size bound.");
  }
  if (!done) {
    // A refused handshake sent nothing: AWS never saw the request.
    if (done.error().kind == platform::HttpErrorKind::kTls) return fail(sources::tls_trust_failure_sentence("DynamoDB"));
    if (!head_seen) {
      return fail("DynamoDB read was interrupted. AWS may have processed the request and incurred read capacity; no "
                  "retry was sent.");
    }
    return fail("DynamoDB response was interrupted.");
  }
  if (status != 200) {
    auto parsed = wire::parse_json(answer, wire::ParseOptions{.refuse_duplicate_keys = false});
    if (parsed && parsed->is_object()) {
      if (const wire::Value* t = parsed->find("__type"); t && t->is_string()) error_type = t->as_string();
    }
    return fail(dynamodb_error_message(status, error_type));
  }
  if (!wire::is_well_formed_utf8(answer)) return fail(std::string(kInvalidResponse));
  if (!wire::check_strict_json(answer)) return fail(std::string(kStrictJson));
  auto parsed = wire::parse_json(answer);
  if (!parsed || !parsed->is_object()) return fail(std::string(kInvalidResponse));
  return std::move(*parsed);
}

}  // namespace tessary::engines::dynamodb
