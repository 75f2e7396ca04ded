// The platform HTTP client: one libcurl transfer per request, TLS always verified.
//
// Owns: one curl handle per HttpClient (not shared between threads; a client serves one task).
// Guarantees: the peer's certificate and host name are always checked against the system roots
// plus any private CAs the caller adds; redirects are never followed unless the options ask;
// a body larger than the cap is refused before the chunk that would pass it is delivered; a
// fired cancel signal aborts the transfer at once. Takes no locks of other modules.
// Test hooks: a test CA, resolve and connect-to overrides and a cap on time-outs, for in-test
// servers only. A build with test switches (TESSARY_TEST_SWITCHES) also takes the CA and loopback
// connect-to overrides from TESSARY_TEST_CA_FILE and TESSARY_TEST_CONNECT_TO; no other build
// holds the code that reads them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::runtime {
class CancelWatcher;
}

namespace tessary::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  bool follow_redirects = false;
  long max_redirects = 5;  // only with follow_redirects
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds request_timeout{120000};  // from sending to the end of the body
  std::string user_agent;
  // PEM certificates trusted in addition to the system roots.
  std::string extra_ca_pem;
  // Largest body accepted; nullopt for no cap.
  std::optional<uint64_t> max_body_bytes;
  // Ask for compressed bodies and hand them over decoded. Off where the announced length must
  // match the bytes delivered (downloads with progress).
  bool accept_compressed = true;
  // Every request on a new connection that is closed after it: a request is then never sent a
  // second time because a kept-alive connection turned out to be closed.
  bool fresh_connection_per_request = false;
  // Ignore proxy settings of the environment (services that must be reached directly).
  bool no_proxy = false;
  // Name resolution overrides in curl's "host:port:address" form (a tunnel's local end).
  std::vector<std::string> resolve;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // A header with an empty value removes a header libcurl would send itself (the form content
  // type of a POST), unless `send_empty_headers` asks for it to be sent empty.
  HttpHeaders headers{};
  std::string body{};
  bool send_empty_headers = false;
};

// The status line and headers of the final response.
struct HttpHead {
  long status = 0;
  HttpHeaders headers{};
  // The first value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // "Content-Length" as a decimal number; nullopt when missing or unreadable.
  std::optional<uint64_t> content_length() const;
};

struct HttpResponse {
  HttpHead head;
  std::string body{};
};

enum class HttpErrorKind {
  kSetup,      // the client could not be built or the request is malformed
  kConnect,    // name resolution or connection
  kTls,        // the TLS handshake or the certificate checks failed before any request byte was sent
  kTimedOut,   // connect or request time-out
  kCancelled,  // the cancel signal fired
  kTooLarge,   // the body passed the cap
  kStopped,    // a handler asked to stop
  kTransfer,   // any other failure while sending or receiving
};

struct HttpError {
  HttpErrorKind kind;
  std::string detail;  // libcurl's explanation, for logs; never shown as is
  // libcurl's result code (a CURLcode; 0 where the failure is the client's own, such as a
  // cancellation, a stop or a body over its cap).
  int curl_code = 0;
  // The operating system's errno of the last failed connect (CURLINFO_OS_ERRNO), or 0.
  long os_errno = 0;
  // No byte of the request had been written when the transfer failed.
  bool before_request = false;
  // The TLS library's verdict on the server's certificate (CURLINFO_SSL_VERIFYRESULT: OpenSSL's
  // X509_V_* code), 0 when it found nothing wrong or never saw one.
  long tls_verify_result = 0;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Handlers for a streamed response. `on_head` runs once, before the first body chunk (or at the
// end when the body is empty); `on_chunk` runs for each chunk in order. Returning false from
// either ends the transfer with kStopped.
struct HttpStreamHandlers {
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

class HttpClient {
 public:
  static HttpResult<HttpClient> create(HttpClientOptions options);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and reads the whole body (subject to the cap).
  HttpResult<HttpResponse> send(const HttpRequest& request, const runtime::CancelWatcher* cancel = nullptr);

  // Sends the request and hands the body over chunk by chunk; returns the final head.
  HttpResult<HttpHead> stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                              const runtime::CancelWatcher* cancel = nullptr);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Test hooks: they apply to clients created afterwards, process-wide.
namespace http_test_hooks {
// Trusts `pem` in addition to everything else (an in-test server's CA).
void set_test_ca(std::string pem);
// Resolves "host:port" to `address` (curl's resolve syntax "host:port:address").
void add_resolve(std::string entry);
// Connects to "host:port" at a loopback address instead, keeping the name for TLS and Host
// (curl's connect-to syntax "host:port:address:port"). False, and nothing added, when the entry
// is malformed or its address is not 127.0.0.1, ::1 or localhost.
bool add_connect_to(std::string entry);
// Shortens every client's connect and total time-outs to at most `cap`.
void set_timeout_cap(std::chrono::milliseconds cap);
// Removes every hook (those read from the environment stay).
void reset();
}  // namespace http_test_hooks

}  // namespace tessary::platform
