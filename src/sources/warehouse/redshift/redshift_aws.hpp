// The signature of one Redshift Data API call, made by the shared AWS signing core with this
// engine's service name and sentences. Nothing here logs, stores or repeats a secret.
#pragma once

#include <string_view>

#include "platform/http_client.hpp"
#include "runtime/result.hpp"
#include "sources/aws/aws_credentials.hpp"

namespace tessary::engines::warehouse::redshift {

using AwsCredential = sources::aws::Credential;

// The headers of a POST of `body` to `endpoint_url` for the Data API operation `operation`
// ("ExecuteStatement"), signed for the service redshift-data in `region` at `stamp`
// ("YYYYMMDDTHHMMSSZ"): content-type, host, x-amz-date, x-amz-security-token (with a session
// token), x-amz-target and authorization.
Result<platform::HttpHeaders> sign_data_api_call(const AwsCredential& credential, std::string_view region,
                                                 std::string_view endpoint_url, std::string_view operation,
                                                 std::string_view body, std::string_view stamp);

}  // namespace tessary::engines::warehouse::redshift
