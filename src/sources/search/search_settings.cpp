// Search connection settings, the URL of one request, the HTTP client of one read and the
// Authorization header.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "connection_transport/connection_transport.hpp"
#include "platform/http_client.hpp"
#include "sources/search/search.hpp"
#include "sources/search/search_connector.hpp"
#include "sources/search/search_internal.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kStrictJson = "Search JSON must be valid and must not repeat object keys.";

// Parses the first certificate in the text and discards it; just the yes or no is kept. The BIO
// reads the caller's buffer without copying it, which is fine because it is freed before the
// return.
bool is_pem_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return false;
  X509_free(cert);
  return true;
}

std::string base64(std::string_view in) {
  // Four characters for every three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The WHATWG path-segment percent-encode set: C0 controls, space, ", #, <, >, ?, `, {, }, /, %
// and every byte above 0x7E.
std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative, so the range test and the shift
    // below would both go wrong without this cast.
    const auto c = static_cast<unsigned char>(ch);
    const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                        c == '`' || c == '{' || c == '}' || c == '/' || c == '%';
    if (encode) {
      out += '%';
      // High half first, then low half: "<" is 0x3C, so the digits are 3 and C and the output is
      // %3C.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// The database field of the connection carries the settings as a small JSON object. The checks run
// from cheap to specific: length, strict JSON, shape, auth mode, then the index pattern.
Result<SearchSettings> parse_search_settings(const wire::ConnectionInput& input) {
  const std::string& text = input.database;
  if (text.size() > 4096) return fail("Search connection settings exceed 4 KiB.");
  // Repeated keys are refused before the lookup below, so there is no question of which of two
  // auth values counts.
  if (!wire::check_strict_json(text)) return fail(std::string(kStrictJson));
  constexpr std::string_view kShape = "Search settings must contain indexPattern and auth, without credentials.";
  auto v = wire::parse_json(text);
  // Exactly two members are allowed, so an extra key such as a password is refused instead of
  // being ignored and stored with the settings.
  if (!v || !v->is_object() || v->members().size() != 2) return fail(std::string(kShape));
  const wire::Value* pattern = v->find("indexPattern");
  const wire::Value* auth = v->find("auth");
  if (!pattern || !pattern->is_string() || !auth || !auth->is_string()) return fail(std::string(kShape));
  SearchSettings s;
  // The match is case-sensitive: "basic" is accepted, "Basic" is refused.
  const std::string& mode = auth->as_string();
  if (mode == "none") s.auth = SearchAuth::kNone;
  else if (mode == "basic") s.auth = SearchAuth::kBasic;
  else if (mode == "apiKey") s.auth = SearchAuth::kApiKey;
  else return fail(std::string(kShape));
  if (auto r = validate_index_patterns(pattern->as_string(), true); !r) return fail(std::move(r.error()));
  s.index_pattern = pattern->as_string();
  return s;
}

// Decides from the text alone, with no name lookup: a name that merely resolves to a loopback
// address returns false. validate_search_connection uses the answer to allow plain HTTP.
bool is_loopback_search_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  // Nine is the length of "localhost"; the comparison folds ASCII capitals, so "LocalHost"
  // matches.
  if (host.size() == 9) {
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != "localhost"[i]) same = false;
    }
    if (same) return true;
  }
  const std::string h(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<void> validate_search_connection(const wire::ConnectionInput& input) {
  if (input.source != wire::Source::kElasticsearch && input.source != wire::Source::kOpensearch) {
    return fail("This adapter only supports Elasticsearch and OpenSearch.");
  }
  auto settings = parse_search_settings(input);
  if (!settings) return fail(std::move(settings.error()));
  bool host_ok = !input.host.empty() && input.host.size() <= 253 && input.port != 0 && !input.ssh &&
                 !input.client_identity;
  // Checks characters, not structure: brackets and colons pass in any position here, and
  // build_search_url at the end rejects a misplaced one.
  for (char c : input.host) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == ':' || c == '[' || c == ']')) {
      host_ok = false;
    }
  }
  if (!host_ok) return fail("Enter a search hostname and port without a URL, path or transport options.");
  // Without TLS the Authorization header would cross the network in clear text, so plain HTTP is
  // limited to this machine.
  if (!input.tls && !is_loopback_search_host(input.host)) {
    return fail("Verified TLS is required for non-loopback search hosts.");
  }
  if (input.user.size() > 256 || input.password.size() > 4096 || has_search_control_chars(input.user) ||
      has_search_control_chars(input.password) || (input.ca_certificate && input.ca_certificate->size() > 65536)) {
    return fail("Search credentials or CA certificate exceed their limits.");
  }
  switch (settings->auth) {
    case SearchAuth::kNone:
      // Credentials that would go unused are refused, so nobody believes a connection is
      // authenticated when it is not.
      if (!input.user.empty() || !input.password.empty()) {
        return fail("Choose Basic or API key authentication for these credentials.");
      }
      break;
    case SearchAuth::kBasic:
      // Basic authentication joins user and password with a colon and the server splits at the
      // first one, so a colon in the user name would shift part of it into the password. The
      // password may contain colons.
      if (input.user.empty() || input.password.empty() || input.user.find(':') != std::string::npos) {
        return fail("Basic authentication requires a username and password.");
      }
      break;
    case SearchAuth::kApiKey: {
      if (input.source != wire::Source::kElasticsearch) {
        return fail("OpenSearch preview supports Basic authentication or no authentication.");
      }
      bool key_ok = input.user.empty() && !input.password.empty();
      // search_authorization puts the key into the header unchanged, so it is held to the standard
      // and URL-safe base64 characters.
      for (char c : input.password) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=' || c == '_' || c == '-')) {
          key_ok = false;
        }
      }
      if (!key_ok) return fail("Enter an encoded Elasticsearch API key without a username.");
      break;
    }
  }
  // The URL is built just for its host and port checks and then dropped, so a bad host is reported
  // with the settings and not at the first read.
  if (auto url = build_search_url(input, settings->index_pattern, "_mapping"); !url) return fail(std::move(url.error()));
  return {};
}

Result<std::string> build_search_url(const wire::ConnectionInput& input, std::string_view index,
                                     std::string_view endpoint) {
  std::string host = input.host;
  // A bare IPv6 literal gets brackets so that its colons cannot be confused with the port
  // separator: ::1 becomes [::1]. A name with a port typed after it is bracketed too, and then
  // fails the address check below.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  // The host set of the connection check leaves letters, digits, "-", "." and, for an IPv6
  // literal, the brackets and colons: a bracketed host must be one IPv6 address, any other host
  // holds no colon or bracket.
  if (host.empty()) return fail("Invalid search hostname.");
  if (host.starts_with('[')) {
    // A missing closing bracket or a lone "[" leaves inner empty, which is refused.
    const std::string inner = host.size() >= 2 && host.ends_with(']') ? host.substr(1, host.size() - 2) : "";
    in6_addr v6{};
    if (inner.empty() || inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return fail("Invalid search hostname.");
  } else {
    for (char c : host) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
        return fail("Invalid search hostname.");
      }
    }
  }
  if (input.port == 0) return fail("Invalid search port.");
  // Index and endpoint are encoded separately, so a slash inside one becomes %2F and cannot add a
  // path segment.
  return std::string(input.tls ? "https" : "http") + "://" + host + ":" + std::to_string(input.port) + "/" +
         encode_path_segment(index) + "/" + encode_path_segment(endpoint);
}

Result<platform::HttpClientOptions> build_search_transport(const wire::ConnectionInput& input) {
  platform::HttpClientOptions o;
  // With no proxy and no redirects, the request and its credentials go to the configured host and
  // nowhere else.
  o.no_proxy = true;
  o.follow_redirects = false;
  o.connect_timeout = std::chrono::seconds(5);
  o.request_timeout = std::chrono::seconds(15);
  // The announced length of an answer is checked against its limit, so bodies come as sent.
  o.accept_compressed = false;
  // A blank certificate field counts as none, so it does not trip the TLS requirement.
  if (input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate)) {
    if (!input.tls) return fail("A custom CA requires verified TLS.");
    if (!is_pem_certificate(*input.ca_certificate)) return fail("The search CA certificate is not valid PEM.");
    o.extra_ca_pem = *input.ca_certificate;
  }
  // A trial client proves that the options can be used; it is discarded, and the caller receives
  // the options.
  if (!platform::HttpClient::create(o)) return fail("Could not initialize verified search transport.");
  return o;
}

// Expects input that validate_search_connection has accepted, since nothing is checked again here.
// No value means no header is sent. For Basic, user "a" with password "b" encodes "a:b" and gives
// "Basic YTpi".
std::optional<std::string> search_authorization(const wire::ConnectionInput& input, SearchAuth auth) {
  switch (auth) {
    case SearchAuth::kNone:
      return std::nullopt;
    case SearchAuth::kBasic:
      return "Basic " + base64(input.user + ":" + input.password);
    case SearchAuth::kApiKey:
      return "ApiKey " + input.password;
  }
  return std::nullopt;
}

}  // namespace tessary::sources
