// The DynamoDB branch of the read dispatcher and the settings check it shares with saving and
// opening a connection. Phases in a fixed order: settings, region, full validation, request and
// table scope, the local cancellation check, client, credential, read.
#include "platform/http_client.hpp"
#include "runtime/race.hpp"
#include "sources/dynamodb/dynamodb.hpp"
#include "sources/dynamodb/dynamodb_internal.hpp"
#include "sources/work_handles.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::dynamodb {

namespace {

using sources::RunOutcome;
using sources::StopKind;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

std::string dynamodb_endpoint_host(std::string_view region) {
  return "dynamodb." + std::string(region) + ".amazonaws.com";
}

Result<std::string> dynamodb_endpoint_url(std::string_view region) {
  std::string host = dynamodb_endpoint_host(region);
  if (region.empty() || !sources::aws::aws_host_header("https://" + host + "/") ||
      region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string_view::npos) {
    return fail("The DynamoDB region is invalid.");
  }
  return "https://" + host + "/";
}

Result<void> validate_dynamodb_settings(const wire::ConnectionInput& c) {
  auto settings = parse_dynamodb_settings(c);
  if (!settings) return std::unexpected(settings.error());
  if (c.source != wire::Source::kDynamodb || !c.user.empty()) return fail(std::string(kConnectionShape));
  auto endpoint = dynamodb_endpoint_url(settings->region);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (c.host != dynamodb_endpoint_host(settings->region)) return fail(std::string(kConnectionShape));
  if (c.port != 443 || !c.tls || c.ssh || c.client_identity || c.managed_profile ||
      (c.ca_certificate && !blank(*c.ca_certificate))) {
    return fail(std::string(kConnectionShape));
  }
  if (c.password.size() > sources::aws::kMaxCredentialTextBytes) return fail("AWS credential settings exceed 16 KiB.");
  if (auto r = check_dynamodb_json_keys(c.password); !r) return r;
  auto credential = sources::aws::read_aws_credentials(c.password);
  if (!credential) return std::unexpected(credential.error());
  return {};
}

RunOutcome run_dynamodb_query(const wire::ConnectionInput& connection, std::string_view text,
                              const runtime::CancelWatcher& cancel, bool describe, uint64_t timeout_secs) {
  auto refused = [](std::string sentence) { return std::unexpected(sources::stop(StopKind::kRefused, std::move(sentence))); };
  auto settings = parse_dynamodb_settings(connection);
  if (!settings) return refused(settings.error());
  auto endpoint = dynamodb_endpoint_url(settings->region);
  if (!endpoint) return refused(endpoint.error());
  if (auto valid = validate_dynamodb_settings(connection); !valid) return refused(valid.error());
  std::optional<Read> read;
  if (!describe) {
    auto parsed = parse_dynamodb_request(text);
    if (!parsed) return refused(parsed.error());
    if (std::find(settings->tables.begin(), settings->tables.end(), parsed->table) == settings->tables.end()) {
      return refused("This table is outside the saved DynamoDB connection scope.");
    }
    read = std::move(*parsed);
  }
  if (cancel.is_cancelled()) {
    // Nothing was sent, so nothing can still run on AWS.
    return std::unexpected(sources::Stop{StopKind::kCancelled, true, "DynamoDB read cancelled before submission."});
  }
  auto client = build_dynamodb_client();
  if (!client) return std::unexpected(sources::stop(StopKind::kFailed, client.error()));
  auto credential = sources::aws::read_aws_credentials(connection.password);
  if (!credential) return refused(credential.error());

  auto target = std::make_shared<DynamoDbTarget>();
  target->endpoint = std::move(*endpoint);
  target->settings = std::move(*settings);
  target->credential = std::move(*credential);
  target->client = client->get();
  std::shared_ptr<platform::HttpClient> owned(std::move(*client));
  const runtime::SteadyTime start = runtime::steady_now();

  // The read waits on a signal of its own that only a set cancellation fires: the query's signal
  // closing (its owner went away) never counts as a cancellation.
  auto relay = std::make_shared<runtime::CancelPair>(runtime::make_cancel_signal());
  runtime::CancelSubscription forward = cancel.on_cancel([relay] { relay->trigger.fire_always(); });
  auto abort = std::make_shared<runtime::CancelPair>(runtime::make_cancel_signal());
  auto outcome = runtime::race(
      [target, owned, abort, read = std::move(read), start]() {
        return read_dynamodb(read, *target, start, abort->watcher);
      },
      &relay->watcher, sources::query_deadline(timeout_secs), [abort] { abort->trigger.fire_always(); });
  forward.reset();
  switch (outcome.end) {
    case runtime::RaceEnd::kCancelled:
      // AWS offers no way to stop the request already sent: its end is never confirmed.
      return std::unexpected(sources::Stop{
          StopKind::kCancelled, false,
          "DynamoDB read cancelled locally. AWS has no cancellation API for this read and may still finish the "
          "request and charge read capacity."});
    case runtime::RaceEnd::kTimedOut:
      return std::unexpected(sources::stop(StopKind::kTimedOut,
                                           "DynamoDB read timed out locally. AWS may still finish the request and "
                                           "charge read capacity; no retry was sent."));
    case runtime::RaceEnd::kFinished:
      break;
  }
  if (outcome.threw || !outcome.value) {
    return std::unexpected(sources::stop(StopKind::kInterrupted, "Amazon DynamoDB worker interrupted."));
  }
  if (!*outcome.value) return std::unexpected(sources::stop(StopKind::kFailed, outcome.value->error()));
  return std::move(**outcome.value);
}

}  // namespace tessary::engines::dynamodb
