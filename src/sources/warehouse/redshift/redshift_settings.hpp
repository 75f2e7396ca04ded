// The settings of an Amazon Redshift connection, read through the Data API: the `database` field
// holds the target record (region, cluster or serverless workgroup, database, Secrets Manager
// ARN) as JSON, the `password` field the AWS credential set, and the host is the Data API's
// regional HTTPS endpoint on port 443. Every function here is pure: nothing is sent, logged or
// stored, and no sentence repeats a setting or a credential.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::wire {
struct ConnectionInput;
}  // namespace tessary::wire

namespace tessary::engines::warehouse::redshift {

enum class TargetKind { kCluster, kWorkgroup };

struct Target {
  std::string region;
  TargetKind target_kind = TargetKind::kCluster;
  std::string target;  // the cluster identifier or the workgroup name
  std::string database;
  std::string secret_arn;
};

inline constexpr std::string_view kTargetUnreadable =
    "Enter the Redshift region, cluster or workgroup, database and Secrets Manager ARN.";
inline constexpr std::string_view kTargetInvalid =
    "Enter a commercial AWS region, valid cluster/workgroup name and database, and a Secrets Manager ARN in "
    "the same region.";
inline constexpr std::string_view kEndpointOnly =
    "Redshift Data API uses its regional AWS HTTPS endpoint, without a database username, custom CA or other "
    "transport profile.";
inline constexpr std::string_view kRegionInvalid = "The Redshift region is invalid.";

// The target record of `database` (a JSON object of exactly the five members), checked.
Result<Target> read_redshift_target(const wire::ConnectionInput& input);

// "https://redshift-data.<region>.amazonaws.com/".
Result<std::string> redshift_endpoint_url(const Target& target);
// The host of that URL.
std::string redshift_endpoint_host(std::string_view region);

// True when the UTF-8 text holds a character of U+0000 to U+001F or U+007F to U+009F.
bool has_control_chars(std::string_view text);

// The whole check of a Redshift connection, first failure first: target, kind and user,
// endpoint, host, transport, credentials.
Result<void> validate_redshift_settings(const wire::ConnectionInput& input);

}  // namespace tessary::engines::warehouse::redshift
