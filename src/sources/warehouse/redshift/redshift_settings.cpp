/*
 * Turns the JSON target record of a connection into a Target and refuses any settings that do not
 * lead to the Data API host of that record's region. read_redshift_target bounds, parses and
 * checks the shape of the record, then passes its members to the small validators of the unnamed
 * namespace. validate_redshift_settings has to call it first, because the host it expects is built
 * from the region that comes back. Failures travel as sentences in Result, and the first one ends
 * the check.
 */
#include "sources/warehouse/redshift/redshift_settings.hpp"

#include <algorithm>
#include <vector>

#include "sources/aws/aws_credentials.hpp"
#include "wire/connection.hpp"
#include "wire/value.hpp"

namespace tessary::engines::warehouse::redshift {

namespace {

// Tested in bytes before parsing, so the JSON reader is not given a longer record.
constexpr size_t kTargetBound = 4096;

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Empty pieces are kept, which is how callers notice doubled or trailing separators: "a--b" gives
// "a", "" and "b", and empty text gives one empty piece. The pieces are views into the caller's
// text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Two letters, one or more words of letters, one digit; the commercial partition only.
bool valid_region(std::string_view region) {
  if (region.size() > 32) return false;
  auto parts = split(region, '-');
  // "us-east-1" gives exactly three parts. With fewer, the first, middle and last checks below
  // would not each have a part of their own.
  if (parts.size() < 3) return false;
  if (parts.front().size() != 2 || !std::all_of(parts.front().begin(), parts.front().end(), lower)) return false;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty() || !std::all_of(parts[i].begin(), parts[i].end(), lower)) return false;
  }
  if (parts.back().size() != 1 || !digit(parts.back()[0])) return false;
  // The shape alone would admit "cn-north-1", "us-gov-west-1" and "us-iso-east-1". "-iso" has no
  // closing hyphen, so longer words such as "-isob-" match too.
  return region.substr(0, 3) != "cn-" && region.find("-gov-") == std::string_view::npos &&
         region.find("-iso") == std::string_view::npos;
}

// Lower-case words and digits joined by single hyphens, starting with a letter.
bool valid_target_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || !lower(name.front())) return false;
  for (std::string_view run : split(name, '-')) {
    // An empty run comes from a doubled or trailing hyphen, so "a--b" and "a-" both fail here.
    if (run.empty() || !std::all_of(run.begin(), run.end(), [](char c) { return lower(c) || digit(c); })) return false;
  }
  return true;
}

bool valid_database(std::string_view name) { return !name.empty() && name.size() <= 128 && !has_control_chars(name); }

// "arn:aws:secretsmanager:us-east-1:123456789012:secret:db-x" splits into the seven parts
// required. A further colon inside the secret's name would make eight and is refused.
bool valid_secret_arn(std::string_view arn, std::string_view region) {
  if (arn.size() > 512) return false;
  auto parts = split(arn, ':');
  if (parts.size() != 7) return false;
  if (parts[0] != "arn" || parts[1] != "aws" || parts[2] != "secretsmanager" || parts[3] != region) return false;
  if (parts[4].size() != 12 || !std::all_of(parts[4].begin(), parts[4].end(), digit)) return false;
  if (parts[5] != "secret" || parts[6].empty()) return false;
  return std::all_of(parts[6].begin(), parts[6].end(), [](char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || digit(c) || c == '+' || c == '-' || c == '.' || c == '/' ||
           c == '=' || c == '@' || c == '_';
  });
}

// Empty text counts as blank too, since all_of holds for an empty range.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

}  // namespace

bool has_control_chars(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for values below 0x20,
    // so all non-ASCII text would be refused without the cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // C2 85 is refused, while C2 A0, the no-break space, passes.
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Result<Target> read_redshift_target(const wire::ConnectionInput& input) {
  if (input.database.size() > kTargetBound) return fail("Redshift connection settings exceed 4 KiB.");
  auto doc = wire::parse_json(input.database);
  if (!doc || !doc->is_object() || doc->members().size() != 5) return fail(std::string(kTargetUnreadable));
  Target t;
  // target_kind starts as kCluster, so its value alone cannot show whether the record named a
  // kind.
  bool kind_seen = false;
  for (const auto& m : doc->members()) {
    if (!m.value.is_string()) return fail(std::string(kTargetUnreadable));
    const std::string& v = m.value.as_string();
    if (m.key == "region") {
      t.region = v;
    } else if (m.key == "targetKind") {
      if (v == "cluster") t.target_kind = TargetKind::kCluster;
      else if (v == "workgroup") t.target_kind = TargetKind::kWorkgroup;
      else return fail(std::string(kTargetUnreadable));
      kind_seen = true;
    } else if (m.key == "target") {
      t.target = v;
    } else if (m.key == "database") {
      t.database = v;
    } else if (m.key == "secretArn") {
      t.secret_arn = v;
    } else {
      return fail(std::string(kTargetUnreadable));
    }
  }
  // Five distinct known members (repeats are refused by the reader), so each was present.
  if (!kind_seen) return fail(std::string(kTargetUnreadable));
  // The region is judged before the ARN, which is compared with it.
  if (!valid_region(t.region) || !valid_target_name(t.target) || !valid_database(t.database) ||
      !valid_secret_arn(t.secret_arn, t.region)) {
    return fail(std::string(kTargetInvalid));
  }
  return t;
}

std::string redshift_endpoint_host(std::string_view region) {
  return "redshift-data." + std::string(region) + ".amazonaws.com";
}

Result<std::string> redshift_endpoint_url(const Target& target) {
  // A region that passed its check is a host label; anything else cannot name an endpoint.
  if (target.region.empty() ||
      !std::all_of(target.region.begin(), target.region.end(), [](char c) { return lower(c) || digit(c) || c == '-'; })) {
    return fail(std::string(kRegionInvalid));
  }
  return "https://" + redshift_endpoint_host(target.region) + "/";
}

Result<void> validate_redshift_settings(const wire::ConnectionInput& input) {
  auto target = read_redshift_target(input);
  if (!target) return fail(std::move(target.error()));
  if (input.source != wire::Source::kRedshift || !input.user.empty()) return fail(std::string(kEndpointOnly));
  auto url = redshift_endpoint_url(*target);
  if (!url) return fail(std::move(url.error()));
  // The match is exact: a different letter case or a trailing dot in the host is refused.
  if (input.host != redshift_endpoint_host(target->region)) return fail(std::string(kEndpointOnly));
  if (input.port != 443 || !input.tls || input.ssh || input.client_identity || input.managed_profile ||
      (input.ca_certificate && !blank(*input.ca_certificate))) {
    return fail(std::string(kEndpointOnly));
  }
  // Only whether the credentials can be read matters here; the parsed set is dropped at the end of
  // the statement.
  if (auto credential = sources::aws::read_aws_credentials(input.password); !credential) return fail(std::move(credential.error()));
  return {};
}

}  // namespace tessary::engines::warehouse::redshift
