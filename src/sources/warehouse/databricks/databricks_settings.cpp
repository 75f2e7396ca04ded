#include <algorithm>

#include "sources/warehouse/databricks/databricks.hpp"
#include "wire/connection.hpp"
#include "wire/value.hpp"

namespace tessary::engines::databricks {

namespace {

constexpr size_t kMaxSettingsBytes = 4096;
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxTokenBytes = 8192;

constexpr std::string_view kTargetHint = "Enter a Databricks warehouse ID, catalog and schema.";
constexpr std::string_view kNamesHint =
    "Enter a 16-digit hexadecimal warehouse ID and catalog/schema names using letters, numbers, underscores or "
    "internal hyphens.";
constexpr std::string_view kHostHint =
    "Enter a supported AWS, Azure or GCP Databricks per-workspace hostname, without a URL path or account endpoint.";
constexpr std::string_view kTransportHint =
    "Databricks uses its verified workspace HTTPS endpoint without a database username, custom CA or transport "
    "profile.";
constexpr std::string_view kTokenHint = "Enter a current Databricks personal access token without whitespace, up to 8 KiB.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool name_ok(std::string_view s) {
  if (s.empty() || s.size() > 255 || !(is_letter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; });
}

// A lower-case DNS label of 1 to 63 bytes that begins and ends with a letter or digit.
bool label_ok(std::string_view s) {
  if (s.empty() || s.size() > 63 || !is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

bool digits_ok(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), is_digit);
}

// "<first>.<second>" split at its one dot.
std::optional<std::pair<std::string_view, std::string_view>> two_parts(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos || s.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, dot), s.substr(dot + 1)};
}

bool host_shape_ok(std::string_view host) {
  if (host.size() > kMaxHostBytes) return false;
  if (host.size() >= kAwsSuffix.size() && host.ends_with(kAwsSuffix)) {
    std::string_view label = host.substr(0, host.size() - kAwsSuffix.size());
    return label_ok(label) && label != "accounts" && label != "dp";
  }
  if (host.size() >= 24 && host.ends_with(kAzureSuffix) && host.starts_with("adb-")) {
    auto parts = two_parts(host.substr(4, host.size() - 4 - kAzureSuffix.size()));
    return parts && digits_ok(parts->first, 59) && digits_ok(parts->second, 63);
  }
  if (host.ends_with(kGcpSuffix)) {
    auto parts = two_parts(host.substr(0, host.size() - kGcpSuffix.size()));
    return parts && label_ok(parts->first) && digits_ok(parts->second, 63);
  }
  return false;
}

}  // namespace

Result<DatabricksTarget> read_databricks_target(const wire::ConnectionInput& input) {
  if (input.database.size() > kMaxSettingsBytes) return fail("Databricks settings exceed 4 KiB.");
  auto v = wire::parse_json(input.database);
  if (!v || !v->is_object() || v->members().size() != 3) return fail(std::string(kTargetHint));
  DatabricksTarget t;
  for (const auto& m : v->members()) {
    std::string* slot = m.key == "warehouseId" ? &t.warehouse_id
                        : m.key == "catalog"   ? &t.catalog
                        : m.key == "schema"    ? &t.schema
                                               : nullptr;
    if (!slot || !m.value.is_string()) return fail(std::string(kTargetHint));
    *slot = m.value.as_string();
  }
  // Three distinct known members (repeats are refused by the reader): all are present.
  if (t.warehouse_id.size() != 16 || !std::all_of(t.warehouse_id.begin(), t.warehouse_id.end(), is_hex) ||
      !name_ok(t.catalog) || !name_ok(t.schema)) {
    return fail(std::string(kNamesHint));
  }
  return t;
}

Result<std::string> databricks_workspace_url(const wire::ConnectionInput& input) {
  if (!host_shape_ok(input.host)) return fail(std::string(kHostHint));
  // The shapes admit only lower-case letters, digits, hyphens and dots: the URL always parses.
  return "https://" + input.host + "/";
}

Result<void> validate_databricks_settings(const wire::ConnectionInput& input) {
  if (auto t = read_databricks_target(input); !t) return fail(std::move(t.error()));
  if (auto u = databricks_workspace_url(input); !u) return fail(std::move(u.error()));
  auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
  };
  if (input.source != wire::Source::kDatabricks || input.port != 443 || !input.tls || !input.user.empty() ||
      input.ssh || input.client_identity || input.managed_profile ||
      (input.ca_certificate && !blank(*input.ca_certificate))) {
    return fail(std::string(kTransportHint));
  }
  const std::string& token = input.password;
  if (token.empty() || token.size() > kMaxTokenBytes ||
      !std::all_of(token.begin(), token.end(), [](char c) { return c >= 33 && c <= 126; })) {
    return fail(std::string(kTokenHint));
  }
  return {};
}

}  // namespace tessary::engines::databricks
