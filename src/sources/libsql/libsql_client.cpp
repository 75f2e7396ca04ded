// The HTTPS client of one read and the pipeline exchange.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "connection_transport/connection_transport.hpp"
#include "platform/http_client.hpp"
#include "sources/libsql/libsql_connector.hpp"
#include "sources/libsql/libsql_protocol.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::sources {

class LibsqlClient {
 public:
  LibsqlClient(platform::HttpClient http, uint64_t timeout_secs)
      : http(std::move(http)), timeout_secs(timeout_secs) {}
  platform::HttpClient http;
  uint64_t timeout_secs;
};

void LibsqlClientDeleter::operator()(LibsqlClient* c) const { delete c; }

namespace {

constexpr size_t kMaxCaCertificates = 128;

// The number of certificates in a PEM bundle; nullopt when the text cannot be read as one.
std::optional<size_t> count_pem_certificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::nullopt;
  size_t count = 0;
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  // The loop ends at the end of the text (no further start line) or at a broken block.
  unsigned long err = ERR_peek_last_error();
  bool clean_end = err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  BIO_free(bio);
  if (!clean_end) return std::nullopt;
  return count;
}

std::string timeout_sentence(uint64_t timeout_secs) { return libsql_cancel_message(timeout_secs); }

}  // namespace

Result<LibsqlClientPtr> build_libsql_client(const wire::ConnectionInput& input, uint64_t timeout_secs) {
  platform::HttpClientOptions options;
  options.user_agent = std::string(kLibsqlUserAgent);
  options.follow_redirects = false;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(timeout_secs);
  options.max_body_bytes = kLibsqlMaxBody;
  // The declared length is the body's own length: no transfer encoding is asked for.
  options.accept_compressed = false;
  // A request goes out at most once: a connection is never reused, so the client never resends
  // a request whose first connection turned out to be closed.
  options.fresh_connection_per_request = true;
  if (has_libsql_ca(input)) {
    auto count = count_pem_certificates(*input.ca_certificate);
    if (!count) return fail("The libSQL CA certificate bundle is invalid.");
    if (*count < 1 || *count > kMaxCaCertificates) return fail("Provide between 1 and 128 CA certificates.");
    options.extra_ca_pem = *input.ca_certificate;
  }
  auto http = platform::HttpClient::create(std::move(options));
  if (!http) return fail("libSQL HTTPS transport could not be initialized.");
  return LibsqlClientPtr(new LibsqlClient(std::move(*http), timeout_secs));
}

Result<std::string> libsql_pipeline_request(LibsqlClient& client, const wire::ConnectionInput& input,
                                            std::string_view request_json,
                                            const runtime::CancelWatcher* abort) {
  platform::HttpRequest request;
  request.method = "POST";
  request.body = libsql_pipeline_body(request_json);
  auto url = parse_libsql_endpoint(input);
  if (!url) return fail(url.error());
  request.url = std::move(*url);
  request.headers.emplace_back("Content-Type", "application/json");
  if (!input.password.empty()) request.headers.emplace_back("authorization", "Bearer " + input.password);

  constexpr std::string_view kTooLarge =
      "libSQL response exceeds 32 MiB. Narrow the query or select fewer columns.";
  std::optional<std::string> refused;  // a status or declared length that ends the exchange
  bool answered = false;
  std::string body;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpHead& head) {
    answered = true;
    const long status = head.status;
    if (status == 400) {
      refused = "libSQL rejected the request. Check the endpoint URL, auth token and HTTP v2 support.";
    } else if (status == 401 || status == 403) {
      refused = "libSQL authentication failed or access was denied. Check the token, expiration and database scope.";
    } else if (status == 429) {
      refused = "libSQL rate limit reached. Wait before retrying.";
    } else if (status < 200 || status > 299) {
      refused = "libSQL endpoint did not accept the request. Check its HTTP v2 support and availability.";
    } else if (auto length = head.content_length(); length && *length > kLibsqlMaxBody) {
      refused = std::string(kTooLarge);
    }
    return !refused;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto head = client.http.stream(request, handlers, abort);
  if (refused) return fail(std::move(*refused));
  if (!head) {
    switch (head.error().kind) {
      case platform::HttpErrorKind::kTimedOut:
        return fail(timeout_sentence(client.timeout_secs));
      case platform::HttpErrorKind::kTooLarge:
        return fail(std::string(kTooLarge));
      case platform::HttpErrorKind::kCancelled:
        return fail(std::string(kLibsqlCancelledLocally));
      case platform::HttpErrorKind::kSetup:
      case platform::HttpErrorKind::kConnect:
      case platform::HttpErrorKind::kTls:
      case platform::HttpErrorKind::kStopped:
      case platform::HttpErrorKind::kTransfer:
        break;
    }
    if (answered) return fail("libSQL response was interrupted. Server execution may continue.");
    return fail("libSQL connection failed. Check the endpoint, verified TLS and network.");
  }
  return body;
}

Result<wire::QueryResult> libsql_read(LibsqlClient& client, const wire::ConnectionInput& input,
                                      std::string_view sql, bool discovery, runtime::SteadyTime start,
                                      const runtime::CancelWatcher* abort) {
  {
    auto body = libsql_pipeline_request(client, input, libsql_describe_request(sql), abort);
    if (!body) return fail(body.error());
    if (auto gate = check_libsql_describe(*body); !gate) return fail(gate.error());
  }
  LibsqlStatementResult result;
  {
    auto body = libsql_pipeline_request(client, input, libsql_execute_request(sql), abort);
    if (!body) return fail(body.error());
    auto read = read_libsql_execute_result(*body);
    if (!read) return fail(read.error());
    result = std::move(*read);
  }
  return decode_libsql_result(std::move(result), discovery, start);
}

}  // namespace tessary::sources
