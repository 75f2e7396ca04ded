/*
 * Builds the signed header list for an AWS JSON request. The signer checks its inputs, collects
 * the headers, turns them into a canonical request and hashes that into the string to sign. A key
 * derived from the secret then signs it, and the result becomes the last header. The host and date
 * helpers produce the values a caller passes in, and they must be the ones actually sent, since
 * the signature covers them.
 */
#include "sources/aws/aws_signing.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "runtime/digest.hpp"

namespace tessary::sources::aws {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &size);
  return out;
}

// Borrows the digest's bytes, so the digest must outlive the view.
std::string_view view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The high four bits come first: byte 0xAF gives "af", and the 32 bytes give 64 characters.
std::string hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * d.size());
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Trimmed, every inner run of white space one space.
std::string canonical_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pending_space = false;
  for (char c : v) {
    if (is_space(c)) {
      // A space is only noted here and written when a later visible character arrives. Leading
      // blanks are ignored because `out` is still empty, and trailing ones are never written: "  a
      // \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Usable as an HTTP header value: visible ASCII, spaces and tabs only.
bool is_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_letters_and_digits(std::string_view s) {
  for (unsigned char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// Checks length and ASCII only, not the layout of the stamp. A control character passes here but
// fails the header check in `sign_aws_json_request`.
bool is_stamp(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

CanonicalRequest canonical_request(std::string_view method, std::string_view canonical_uri,
                                   std::string_view canonical_query,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::string_view payload_hash) {
  // Signature Version 4 requires headers sorted by name. The stable sort keeps equal names in the
  // order given, each on its own line.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalRequest out;
  std::string lines;
  for (const auto& [name, value] : headers) {
    lines += name;
    lines += ':';
    lines += canonical_value(value);
    lines += '\n';
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }
  // The extra 8 bytes cover the five line feeds added between the parts.
  out.text.reserve(method.size() + canonical_uri.size() + canonical_query.size() + lines.size() +
                   out.signed_headers.size() + payload_hash.size() + 8);
  out.text += method;
  out.text += '\n';
  out.text += canonical_uri;
  out.text += '\n';
  out.text += canonical_query;
  out.text += '\n';
  out.text += lines;
  // Each header line already ends in a line feed, so this one makes the blank line that the format
  // needs before the signed-header list.
  out.text += '\n';
  out.text += out.signed_headers;
  out.text += '\n';
  out.text += payload_hash;
  return out;
}

std::string sigv4_authorization(const Credential& credential, std::string_view region,
                                std::string_view service, std::string_view amz_date,
                                const CanonicalRequest& request) {
  // The first 8 bytes of the stamp are the day. The same day goes into the scope and the first key
  // step; if they differed, the signature would not verify.
  std::string_view date = amz_date.substr(0, 8);
  std::string scope;
  scope.reserve(date.size() + region.size() + service.size() + 16);
  scope.append(date).append("/").append(region).append("/").append(service).append("/aws4_request");

  std::string to_sign = "AWS4-HMAC-SHA256\n";
  to_sign.append(amz_date).append("\n").append(scope).append("\n");
  to_sign += runtime::sha256_hex(request.text);

  std::string secret = "AWS4" + credential.secret_access_key;
  // The key is derived in a fixed chain: "AWS4" plus the secret signs the day, that result signs
  // the region, then the service, then "aws4_request". Changing the order gives another key. Each
  // call returns a fresh digest before `key` is overwritten, so passing a view of `key` is sound.
  Digest key = hmac(secret, date);
  wipe_secret(secret);
  key = hmac(view(key), region);
  key = hmac(view(key), service);
  key = hmac(view(key), "aws4_request");
  Digest signature = hmac(view(key), to_sign);
  // The key is no longer needed once the signature exists, and it could sign other requests of the
  // same day, region and service.
  OPENSSL_cleanse(key.data(), key.size());

  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out.append(credential.access_key_id).append("/").append(scope);
  out.append(", SignedHeaders=").append(request.signed_headers);
  out.append(", Signature=").append(hex(signature));
  return out;
}

Result<std::vector<AwsHeader>> sign_aws_json_request(const AwsJsonService& service,
                                                     const Credential& credential,
                                                     std::string_view region, std::string_view host,
                                                     std::string_view operation,
                                                     std::string_view body,
                                                     std::string_view amz_date) {
  // Runs before any header is built, so a bad stamp or operation gets the parameter sentence and
  // not the signing one.
  if (!is_stamp(amz_date) || !is_letters_and_digits(operation)) {
    return fail(std::string(service.bad_parameters));
  }
  std::string target = std::string(service.target_prefix) + std::string(operation);
  std::vector<AwsHeader> headers;
  headers.push_back({"content-type", std::string(service.content_type)});
  headers.push_back({"host", std::string(host)});
  headers.push_back({"x-amz-date", std::string(amz_date)});
  for (const auto& h : headers) {
    if (!is_header_value(h.value)) return fail(std::string(service.signing_failed));
  }
  if (!is_header_value(target)) return fail(std::string(service.signing_failed));
  if (credential.session_token) {
    // Tested apart from the plain headers so that the failure names the session token. A
    // Credential can be filled without `read_aws_credentials`, so its checks cannot be assumed.
    if (!is_header_value(*credential.session_token)) return fail("AWS session token is invalid.");
    headers.push_back({"x-amz-security-token", *credential.session_token, true});
  }
  headers.push_back({"x-amz-target", std::move(target)});

  std::vector<std::pair<std::string, std::string>> signed_set;
  signed_set.reserve(headers.size());
  for (const auto& h : headers) signed_set.emplace_back(h.name, h.value);
  // The body enters the signature only through its hash, so the bytes sent must be exactly these.
  auto canonical = canonical_request("POST", "/", "", std::move(signed_set), runtime::sha256_hex(body));
  std::string authorization = sigv4_authorization(credential, region, service.signing_name, amz_date, canonical);
  // With a session token, the canonical text contains it in a header line.
  wipe_secret(canonical.text);
  if (!is_header_value(authorization)) return fail("AWS access key ID is invalid.");
  // Added after signing because it carries the signature and cannot be covered by it.
  headers.push_back({"authorization", std::move(authorization), true});
  return headers;
}

std::optional<std::string> aws_host_header(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first slash, question mark or hash; without one, find_first_of
  // returns npos and the whole rest is taken.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // A last colon followed by "]" lies inside a bracketed IPv6 address and is no port separator:
  // "[::1]" stays whole, while "[::1]:8000" splits into host and port.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // "db:443" and "db:" both give "db", while "db:8000" is returned whole.
  if (port.empty() || port == "443") return std::string(host);
  return std::string(authority);
}

std::string aws_amz_date(std::chrono::system_clock::time_point time) {
  // Floor drops the fraction before the conversion, so 12.9 seconds gives 12. With a four-digit
  // year the stamp has 8 + 1 + 6 + 1 = 16 bytes, the length `is_stamp` demands.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace tessary::sources::aws
