/*
 * Signs one Redshift Data API request by giving the shared AWS signing core this service's
 * constants, then moves the resulting headers into the HTTP client's own type.
 */
#include "sources/warehouse/redshift/redshift_aws.hpp"

#include "sources/aws/aws_signing.hpp"

namespace tessary::engines::warehouse::redshift {

namespace {

// The prefix keeps its final dot because the operation name follows it directly, as in
// "RedshiftData.ExecuteStatement".
constexpr sources::aws::AwsJsonService kDataApi{
    .signing_name = "redshift-data",
    .content_type = "application/x-amz-json-1.1",
    .target_prefix = "RedshiftData.",
    .bad_parameters = "Redshift request signing parameters are invalid.",
    .signing_failed = "Redshift request signing failed.",
};

}  // namespace

Result<platform::HttpHeaders> sign_data_api_call(const AwsCredential& credential, std::string_view region,
                                                 std::string_view endpoint_url, std::string_view operation,
                                                 std::string_view body, std::string_view stamp) {
  auto host = sources::aws::aws_host_header(endpoint_url);
  if (!host) return fail(std::string(kDataApi.signing_failed));
  // The signature covers host and body, so the caller must send exactly this body to the same
  // endpoint.
  auto signed_headers = sources::aws::sign_aws_json_request(kDataApi, credential, region, *host, operation, body, stamp);
  if (!signed_headers) return fail(std::move(signed_headers.error()));
  platform::HttpHeaders out;
  out.reserve(signed_headers->size());
  for (auto& h : *signed_headers) out.emplace_back(std::move(h.name), std::move(h.value));
  return out;
}

}  // namespace tessary::engines::warehouse::redshift
