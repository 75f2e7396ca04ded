// AWS Signature Version 4: the one signing core of every AWS-signed request.
//
// Pure computation on its inputs: no I/O, no clock, no state between calls; the signing key is
// derived again for every request and wiped afterwards. The secret, the signing key and the
// authorization value never appear in a sentence; the header values built from secrets are
// marked sensitive so that nothing that shows or records a request prints them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "sources/aws/aws_credentials.hpp"

namespace tessary::sources::aws {

// One header of a signed request; names are lower case.
struct AwsHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // authorization, x-amz-security-token
};

// The canonical request of a signing and its signed-header list ("host;x-amz-date").
struct CanonicalRequest {
  std::string text;
  std::string signed_headers;
};

// The general form: `headers` (lower-case names, any order) are all signed; values are trimmed
// and inner white space runs collapsed. `payload_hash` is the lower-case hex SHA-256 of the body.
CanonicalRequest canonical_request(std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::string_view payload_hash);

// "AWS4-HMAC-SHA256 Credential=<key id>/<date>/<region>/<service>/aws4_request,
// SignedHeaders=<list>, Signature=<64 hex>" for a canonical request; `amz_date` is the 16-byte
// "%Y%m%dT%H%M%SZ" stamp that the request carries in x-amz-date.
std::string sigv4_authorization(const Credential& credential, std::string_view region,
                                std::string_view service, std::string_view amz_date,
                                const CanonicalRequest& request);

// An AWS JSON-protocol service as one engine signs it, with that engine's own sentences.
struct AwsJsonService {
  std::string_view signing_name;    // credential scope service, e.g. "dynamodb"
  std::string_view content_type;    // "application/x-amz-json-1.0" or "-1.1"
  std::string_view target_prefix;   // x-amz-target is this followed by the operation
  std::string_view bad_parameters;  // stamp not 16 ASCII bytes, operation not letters and digits
  std::string_view signing_failed;  // a plain header value that is not visible ASCII or tab
};

// Signs one POST of `body` to path "/" with an empty query. `host` is the Host header's value
// (aws_host_header). The headers come back as content-type, host, x-amz-date,
// x-amz-security-token (with a session token), x-amz-target, authorization. Failures: the
// service's two sentences, "AWS session token is invalid.", "AWS access key ID is invalid.".
Result<std::vector<AwsHeader>> sign_aws_json_request(const AwsJsonService& service,
                                                     const Credential& credential,
                                                     std::string_view region, std::string_view host,
                                                     std::string_view operation,
                                                     std::string_view body,
                                                     std::string_view amz_date);

// The Host header value of an https:// URL: its host, plus ":port" when the URL names a port
// other than 443 (the value an HTTP client sends). nullopt for a URL without a host.
std::optional<std::string> aws_host_header(std::string_view url);

// "%Y%m%dT%H%M%SZ" of a UTC time (seconds, fraction dropped).
std::string aws_amz_date(std::chrono::system_clock::time_point time);

}  // namespace tessary::sources::aws
