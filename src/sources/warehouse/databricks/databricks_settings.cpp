/*
 * Decides whether a Databricks connection may be used, without any network traffic. The database
 * field is parsed as a small JSON object into warehouse, catalog and schema; the host must match
 * one of three cloud shapes, and any "xn--" label in it must decode to a real international name.
 * The validation runs both checks and then looks at transport options and token, so the first
 * failing group decides which hint the user sees.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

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

// Explicit ranges keep these tests independent of the locale and well defined for bytes above 127,
// which std::isdigit and its kin are not when char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes 1 to 255 bytes: "_sales-1" passes, while "1sales" and "-sales" fail on their first
// character.
bool name_ok(std::string_view s) {
  if (s.empty() || s.size() > 255 || !(is_letter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; });
}

// A lower-case DNS label of 1 to 63 bytes that begins and ends with a letter or digit.
bool label_ok(std::string_view s) {
  if (s.empty() || s.size() > 63 || !is_lower_alnum(s.front()) || !is_lower_alnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// Limits the number of digits, not the value; the text is never converted, so a long run cannot
// overflow.
bool digits_ok(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), is_digit);
}

// "<first>.<second>" split at its one dot.
std::optional<std::pair<std::string_view, std::string_view>> two_parts(std::string_view s) {
  // "a.b" gives "a" and "b", while "ab" and "a.b.c" give nothing. ".b" yields an empty first part,
  // which the callers' own checks refuse. The views point into the argument.
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos || s.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, dot), s.substr(dot + 1)};
}

bool host_shape_ok(std::string_view host) {
  if (host.size() > kMaxHostBytes) return false;
  if (host.size() >= kAwsSuffix.size() && host.ends_with(kAwsSuffix)) {
    std::string_view label = host.substr(0, host.size() - kAwsSuffix.size());
    // label_ok admits no dot, so exactly one label may stand before the suffix. The two names
    // refused here are well-formed labels that would otherwise pass.
    return label_ok(label) && label != "accounts" && label != "dp";
  }
  // The length floor has to cover the 4-byte prefix plus the suffix, or the unsigned subtraction
  // below could wrap.
  if (host.size() >= 24 && host.ends_with(kAzureSuffix) && host.starts_with("adb-")) {
    auto parts = two_parts(host.substr(4, host.size() - 4 - kAzureSuffix.size()));
    // "adb-" and 59 digits make 63 bytes, the longest label DNS allows.
    return parts && digits_ok(parts->first, 59) && digits_ok(parts->second, 63);
  }
  if (host.ends_with(kGcpSuffix)) {
    auto parts = two_parts(host.substr(0, host.size() - kGcpSuffix.size()));
    return parts && label_ok(parts->first) && digits_ok(parts->second, 63);
  }
  return false;
}

// The bias adaptation of RFC 3492 (section 6.1).
uint64_t adapt_bias(uint64_t delta, uint64_t points, bool first) {
  constexpr uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint64_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// The code points that the Punycode text `encoded` (a label after its "xn--") stands for; none
// when it is not Punycode (RFC 3492 decoding, section 6.2).
std::optional<std::vector<uint32_t>> punycode_decode(std::string_view encoded) {
  constexpr uint64_t kBase = 36, kTmin = 1, kTmax = 26, kMaxCodePoint = 0x10FFFF;
  std::vector<uint32_t> out;
  size_t in = 0;
  // The last hyphen divides the literal ASCII characters from the encoded rest: "bcher-kva" starts
  // with "bcher" and decodes "kva". Without a hyphen everything is encoded.
  if (const size_t dash = encoded.rfind('-'); dash != std::string_view::npos) {
    for (char c : encoded.substr(0, dash)) out.push_back(static_cast<unsigned char>(c));
    in = dash + 1;
  }
  uint64_t n = 128, bias = 72, i = 0;
  while (in < encoded.size()) {
    const uint64_t old_i = i;
    uint64_t w = 1;
    for (uint64_t k = kBase;; k += kBase) {
      // Input that ends in the middle of a number is refused, not treated as complete.
      if (in >= encoded.size()) return std::nullopt;
      const char c = encoded[in++];
      // Letters stand for 0 to 25 and digits for 26 to 35. Anything else, capitals included,
      // becomes 36 and is refused; the host shapes have already ruled out capitals.
      const uint64_t digit = is_digit(c) ? static_cast<uint64_t>(c - '0') + 26
                             : (c >= 'a' && c <= 'z') ? static_cast<uint64_t>(c - 'a')
                                                      : kBase;
      if (digit >= kBase) return std::nullopt;
      i += digit * w;
      const uint64_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      w *= kBase - t;
      // Keeps the arithmetic far inside 64 bits: with `w` at most 71,303,104 and a digit at most
      // 35, the next product stays below 2.5 billion.
      if (i > kMaxCodePoint * 64 || w > kMaxCodePoint * 64) return std::nullopt;  // past any code point
    }
    const uint64_t points = out.size() + 1;
    bias = adapt_bias(i - old_i, points, old_i == 0);
    // For "bcher-kva" the number read is 745 and there will be 6 points: 745 / 6 = 124 moves `n`
    // from 128 to 252 (ü), and the remainder 1 is its position, giving "bücher".
    n += i / points;
    if (n > kMaxCodePoint) return std::nullopt;
    i %= points;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<uint32_t>(n));
    // Steps past the inserted point, so the next number counts from the position after it.
    ++i;
  }
  return out;
}

// Whether every "xn--" label of `host` is the encoded form of a name: Punycode that decodes to
// at least one code point past ASCII and none that a host name never holds (C1 controls,
// surrogates, noncharacters). The URL parser turns such labels back and refuses the others.
bool encoded_labels_ok(std::string_view host) {
  while (!host.empty()) {
    const size_t dot = host.find('.');
    // Without a dot, `dot` is npos and substr takes the whole rest as the last label.
    const std::string_view label = host.substr(0, dot);
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
    if (!label.starts_with("xn--")) continue;
    auto points = punycode_decode(label.substr(4));
    if (!points) return false;
    bool beyond_ascii = false;
    for (uint32_t p : *points) {
      // The last test masks out the plane and the lowest bit, so it catches the final two values
      // of each plane, such as 0xFFFE, 0xFFFF and 0x1FFFE.
      if ((p >= 0x80 && p <= 0x9F) || (p >= 0xD800 && p <= 0xDFFF) || (p >= 0xFDD0 && p <= 0xFDEF) ||
          (p & 0xFFFE) == 0xFFFE) {
        return false;
      }
      beyond_ascii = beyond_ascii || p >= 0x80;
    }
    // `n` starts at 128, so only a label with nothing encoded, such as "xn--abc-", ends up here.
    if (!beyond_ascii) return false;
  }
  return true;
}

}  // namespace

Result<DatabricksTarget> read_databricks_target(const wire::ConnectionInput& input) {
  // The size is checked before parsing, so oversized text never reaches the JSON reader.
  if (input.database.size() > kMaxSettingsBytes) return fail("Databricks settings exceed 4 KiB.");
  auto v = wire::parse_json(input.database);
  if (!v || !v->is_object() || v->members().size() != 3) return fail(std::string(kTargetHint));
  DatabricksTarget t;
  // With exactly three members, an unknown key also means that a required one is absent; both get
  // the same hint.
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
  // The shape check has to come first, since the label check expects lower-case text of bounded
  // length.
  if (!host_shape_ok(input.host)) return fail(std::string(kHostHint));
  // The shapes admit only lower-case letters, digits, hyphens and dots; what is left to refuse is
  // a label in the encoded form of an international name that encodes none.
  if (!encoded_labels_ok(input.host)) return fail("The Databricks workspace hostname is invalid.");
  // The base ends with a slash because request paths such as "api/2.0/sql/statements" start
  // without one.
  return "https://" + input.host + "/";
}

Result<void> validate_databricks_settings(const wire::ConnectionInput& input) {
  if (auto t = read_databricks_target(input); !t) return fail(std::move(t.error()));
  if (auto u = databricks_workspace_url(input); !u) return fail(std::move(u.error()));
  // all_of is true for an empty string, so a certificate field that is present but empty or only
  // white space counts as not set.
  auto blank = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
  };
  if (input.source != wire::Source::kDatabricks || input.port != 443 || !input.tls || !input.user.empty() ||
      input.ssh || input.client_identity || input.managed_profile ||
      (input.ca_certificate && !blank(*input.ca_certificate))) {
    return fail(std::string(kTransportHint));
  }
  const std::string& token = input.password;
  // The range 33 to 126 leaves out spaces, line breaks, other control characters and bytes above
  // 127, which are negative and fail the lower bound where char is signed.
  if (token.empty() || token.size() > kMaxTokenBytes ||
      !std::all_of(token.begin(), token.end(), [](char c) { return c >= 33 && c <= 126; })) {
    return fail(std::string(kTokenHint));
  }
  return {};
}

}  // namespace tessary::engines::databricks
