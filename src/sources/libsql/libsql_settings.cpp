// The settings check and the endpoint URL of a libsql connection.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "connection_transport/connection_transport.hpp"
#include "sources/libsql/libsql_connector.hpp"
#include "sources/libsql/libsql_protocol.hpp"

namespace tessary::sources {

namespace {

constexpr size_t kMaxTokenBytes = 4096;
constexpr size_t kMaxCaBytes = 65536;

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_ip_address(std::string_view host) {
  std::string text(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// 1 to 253 characters, no trailing dot, labels of 1 to 63 letters, digits or hyphens that neither
// begin nor end with a hyphen. Anything else (a pasted URL, a path, credentials, a query) fails.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.back() == '.') return false;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_valid_token(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

bool has_libsql_ca(const wire::ConnectionInput& input) {
  return input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate);
}

Result<std::string> parse_libsql_endpoint(const wire::ConnectionInput& input) {
  std::string host = input.host.find(':') != std::string::npos ? "[" + input.host + "]" : input.host;
  std::string url = std::string(input.tls ? "https" : "http") + "://" + host + ":" +
                    std::to_string(input.port) + "/v2/pipeline";
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail("Enter a valid libSQL endpoint hostname and port.");
  }
  return url;
}

Result<void> validate_libsql_settings(const wire::ConnectionInput& input) {
  if (input.source != wire::Source::kLibsql || input.database != "main" || !input.user.empty() ||
      input.port == 0 || input.ssh || input.client_identity || input.managed_profile) {
    return fail(
        "libSQL preview requires a remote main database endpoint and auth token, without a "
        "username or other transport profiles.");
  }
  if (!is_ip_address(input.host) && !is_host_name(input.host)) {
    return fail("Enter a libSQL hostname without a URL, path, credentials or query settings.");
  }
  constexpr std::string_view kToken =
      "Enter a valid libSQL auth token in the token field. Remote endpoints require a token; URLs "
      "must not contain credentials.";
  if (!is_loopback_host(input.host)) {
    if (!input.tls) return fail("Verified HTTPS is required for remote libSQL endpoints.");
    if (input.password.empty()) return fail(std::string(kToken));
  }
  if (!is_valid_token(input.password)) return fail(std::string(kToken));
  if (has_libsql_ca(input)) {
    if (!input.tls) return fail("A private CA certificate requires HTTPS.");
    if (input.ca_certificate->size() > kMaxCaBytes) return fail("CA certificate exceeds 64 KiB.");
  }
  if (auto endpoint = parse_libsql_endpoint(input); !endpoint) return fail(endpoint.error());
  return {};
}

}  // namespace tessary::sources
