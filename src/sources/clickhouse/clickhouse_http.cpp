// The endpoint of one ClickHouse operation and its three requests: the read, the reviewed write
// and the kill. Every request is a POST through a client built from the endpoint's settings; a
// client is never shared between threads, so the read in flight and its kill each build their
// own from the same settings (and reach the server through the same SSH tunnel).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <curl/curl.h>

#include <algorithm>

#include "connection_transport/connection_transport.hpp"
#include "platform/http_client.hpp"
#include "runtime/uuid.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "sources/clickhouse/clickhouse_internal.hpp"
#include "sources/text_helpers.hpp"
#include "sources/tls_certificate.hpp"
#include "wire/value.hpp"

namespace tessary::sources {

namespace {

constexpr uint64_t kSmallBodyBound = 65536;
constexpr std::string_view kInterrupted = "ClickHouse response was interrupted.";
constexpr std::string_view kRequestInterrupted = "ClickHouse request failed or was interrupted.";

std::string bound_sentence(uint64_t bound) {
  return "ClickHouse response exceeds its " + std::to_string(bound / 1024) + " KiB bound.";
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '*') {
      out += c;
    } else if (u == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool is_ip_literal(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_pem_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return false;
  X509_free(cert);
  return true;
}

bool is_c0_or_c1(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Decodes UTF-8 leniently: a byte that starts no valid sequence is taken as its own value.
template <class Fn>
bool all_scalars(std::string_view text, Fn ok) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < text.size()) {
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      len = 2;
    } else if (c >= 0xE0) {
      len = c >= 0xF0 ? 4 : 3;
      cp = 0x100;  // beyond the ranges the rules look at
    }
    if (!ok(cp)) return false;
    i += len;
  }
  return true;
}

// The host and port of a URL for the transport sentences.
std::string url_address(std::string_view url) {
  const bool https = url.starts_with("https://");
  std::string_view rest = url.substr(url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t bracket = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    return std::string(rest);
  }
  return std::string(rest) + (https ? ":443" : ":80");
}

platform::HttpRequest post_request(const ClickHouseEndpoint& endpoint, const std::string& url, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Basic " + base64(endpoint.user + ":" + endpoint.password)},
                     {"X-ClickHouse-Database", endpoint.database},
                     // The statement is the raw body, not a form.
                     {"Content-Type", ""}};
  request.body = std::move(body);
  return request;
}

// What one request brought back: the head, the body within its bound, or how it failed.
struct Exchange {
  std::optional<platform::HttpHead> head;
  std::string body;
  bool over_bound = false;      // the success body passed its bound
  bool body_skipped = false;    // a failed answer whose body is not read
  std::optional<platform::HttpError> error;
  // For a TLS handshake that failed before the request: what the port answered a hello of ours.
  ClickHouseTlsPort tls_port = ClickHouseTlsPort::kNotAsked;
};

ClickHouseTlsPort probe_tls_port(const ClickHouseEndpoint& endpoint, const std::string& url);

// Sends `body` to `url`. A success answer's body is read up to `success_bound`; a failed
// answer's body only for the statement-error codes (64 KiB). `request_time` replaces the
// client's request time-out.
Exchange post(const ClickHouseEndpoint& endpoint, const std::string& url, std::string body,
              uint64_t success_bound, const runtime::CancelWatcher* cancel,
              std::optional<std::chrono::milliseconds> request_time = std::nullopt) {
  Exchange ex;
  platform::HttpClientOptions options = endpoint.client->options;
  if (request_time) options.request_timeout = *request_time;
  auto client = platform::HttpClient::create(options);
  if (!client) {
    ex.error = client.error();
    return ex;
  }
  platform::HttpRequest request = post_request(endpoint, url, std::move(body));
  uint64_t bound = success_bound;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpHead& head) {
    ex.head = head;
    if (head.status >= 200 && head.status <= 299) return true;
    auto code = head.header("X-ClickHouse-Exception-Code");
    auto parsed = code ? parse_clickhouse_exception_code(*code) : std::nullopt;
    // Servers too old to send the code header name it at the start of the body only.
    if ((parsed && is_clickhouse_statement_error(*parsed)) || !parsed) {
      bound = kSmallBodyBound;
      return true;
    }
    ex.body_skipped = true;
    return false;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (ex.body.size() + chunk.size() > bound) {
      // The body is kept up to its bound: a read cut there keeps every row that arrived whole.
      ex.body.append(chunk.substr(0, bound - ex.body.size()));
      ex.over_bound = true;
      return false;
    }
    ex.body.append(chunk);
    return true;
  };
  // The tunnel serves a connection only while an attempt of ours waits for it.
  std::optional<connection_transport::SshTunnel::Attempt> attempt;
  if (endpoint.tunnel) attempt.emplace(endpoint.tunnel->expect_connection());
  auto head = client->stream(request, handlers, cancel);
  if (!head) {
    if (head.error().kind == platform::HttpErrorKind::kStopped && (ex.over_bound || ex.body_skipped)) {
      return ex;
    }
    ex.error = head.error();
    if (ex.error->kind == platform::HttpErrorKind::kTls && ex.error->curl_code == CURLE_SSL_CONNECT_ERROR) {
      attempt.reset();
      ex.tls_port = probe_tls_port(endpoint, url);
    }
    return ex;
  }
  ex.head = *head;
  return ex;
}

// A TLS 1.2 client hello with one cipher suite, then the end of an HTTP head: a TLS server answers
// the hello with a record of its own before it reads on, and an HTTP server, which waits for the
// end of a head, answers the whole as a bad request.
constexpr unsigned char kClientHello[] = {
    0x16, 0x03, 0x01, 0x00, 0x2d,  // handshake record, 45 bytes
    0x01, 0x00, 0x00, 0x29,        // client hello, 41 bytes
    0x03, 0x03,                    // TLS 1.2
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00,                          // no session
    0x00, 0x02, 0xc0, 0x2f,        // ECDHE-RSA-AES128-GCM-SHA256
    0x01, 0x00,                    // no compression
    '\r', '\n', '\r', '\n',
};

// What the URL's port answers our own TLS hello, on a connection of its own (through the tunnel's
// local end when there is one), each wait bounded: after libcurl's handshake failed, this tells an
// HTTP port from a TLS server that broke the handshake off.
ClickHouseTlsPort probe_tls_port(const ClickHouseEndpoint& endpoint, const std::string& url) {
  const std::string address = url_address(url);
  const std::size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (endpoint.tunnel) host = "127.0.0.1";
  std::optional<connection_transport::SshTunnel::Attempt> attempt;
  if (endpoint.tunnel) attempt.emplace(endpoint.tunnel->expect_connection());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return ClickHouseTlsPort::kNotPlainHttp;
  std::string answer;
  for (addrinfo* a = found; a && answer.empty(); a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 &&
        ::send(fd, kClientHello, sizeof kClientHello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kClientHello)) {
      char buf[5];
      ssize_t n;
      while (answer.size() < sizeof buf && (n = ::recv(fd, buf, sizeof buf - answer.size(), 0)) > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return answer.starts_with("HTTP/") ? ClickHouseTlsPort::kPlainHttp : ClickHouseTlsPort::kNotPlainHttp;
}

// The sentence of a failed answer, with the server's excerpt for statement errors.
EngineFailure failed_answer_sentence(const Exchange& ex, std::optional<uint32_t>* code_out) {
  const platform::HttpHead& head = *ex.head;
  auto header = head.header("X-ClickHouse-Exception-Code");
  std::optional<uint32_t> code = header ? parse_clickhouse_exception_code(*header) : std::nullopt;
  // A server without the code header that does not know a setting we send ("Code: 115, ..." in
  // its body) is older than this connection supports: only that code is taken from the body.
  if (!code && !ex.error && !ex.over_bound &&
      std::string_view(ex.body).starts_with("Code: " + std::to_string(kClickHouseUnknownSetting) + ",")) {
    code = kClickHouseUnknownSetting;
  }
  if (code_out) *code_out = code;
  EngineFailure failure = clickhouse_http_error(head.status, code);
  // A body that broke off or outgrew its bound leaves the sentence alone.
  if (code && is_clickhouse_statement_error(*code) && !ex.error && !ex.over_bound) {
    if (auto detail = clickhouse_exception_detail(ex.body)) failure.sentence += " " + *detail;
  }
  return failure;
}

bool is_success(const Exchange& ex) {
  return ex.head && ex.head->status >= 200 && ex.head->status <= 299;
}

}  // namespace

platform::HttpResult<platform::HttpHead> stream_clickhouse_request(const ClickHouseEndpoint& endpoint,
                                                                   const std::string& url, std::string body,
                                                                   std::chrono::milliseconds timeout,
                                                                   const platform::HttpStreamHandlers& handlers,
                                                                   const runtime::CancelWatcher* cancel) {
  platform::HttpClientOptions options = endpoint.client->options;
  options.request_timeout = timeout;
  auto client = platform::HttpClient::create(options);
  if (!client) return std::unexpected(client.error());
  const platform::HttpRequest request = post_request(endpoint, url, std::move(body));
  std::optional<connection_transport::SshTunnel::Attempt> attempt;
  if (endpoint.tunnel) attempt.emplace(endpoint.tunnel->expect_connection());
  return client->stream(request, handlers, cancel);
}

std::string clickhouse_url_with(const ClickHouseEndpoint& endpoint,
                                const std::vector<std::pair<std::string, std::string>>& params) {
  std::string url = endpoint.base_url;
  char sep = '?';
  for (const auto& [key, value] : params) {
    url += sep;
    url += key + "=" + form_encode(value);
    sep = '&';
  }
  return url;
}

runtime::SteadyTime clickhouse_read_limit_end(const ClickHouseReadLimits& limits, runtime::SteadyTime start) {
  const runtime::SteadyTime since = limits.since.value_or(start);
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(runtime::SteadyTime::max() - since);
  if (room.count() <= 0 || limits.timeout_secs >= static_cast<uint64_t>(room.count())) return runtime::SteadyTime::max();
  return since + std::chrono::seconds(static_cast<int64_t>(limits.timeout_secs));
}

ClickHouseReadLimits clickhouse_read_limits(bool canonical_text) {
  ClickHouseReadLimits l;
  l.canonical_text = canonical_text;
  return l;
}

ClickHouseReadLimits clickhouse_schema_capture_limits() {
  ClickHouseReadLimits l;
  l.rows = 50000;
  l.bytes = 16777216;
  l.server_rows = 50001;
  l.server_bytes = 67108864;
  l.body_bound = 33554432;
  return l;
}

Result<void> clickhouse_request_target(const wire::ConnectionInput& input) {
  if (auto r = connection_transport::validate_connection_input(input); !r) return r;
  const bool host_ok = all_scalars(input.host, [](char32_t cp) {
    return !is_c0_or_c1(cp) && cp != '#' && cp != '?' && cp != '@';
  });
  if (!host_ok) return fail("ClickHouse host contains an invalid URL character.");
  if (!all_scalars(input.database, [](char32_t cp) { return !is_c0_or_c1(cp); })) {
    return fail("ClickHouse database contains an invalid header character.");
  }
  return {};
}

Result<std::string> parse_clickhouse_endpoint(std::string_view host, uint16_t port, bool tls) {
  std::string h(connection_transport::trim_white_space(host));
  if (h.empty() || port == 0) return fail("ClickHouse host and port are required.");
  if (h.find(':') != std::string::npos && !(h.starts_with('[') && h.ends_with(']'))) h = "[" + h + "]";
  // The URL must be exactly scheme, host, port and "/": anything the host smuggles in (a path,
  // credentials, a query or fragment) is refused rather than sent.
  for (char c : h) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\' || c == '<' || c == '>' || c == '"' || c == '{' ||
        c == '}' || c == '|' || c == '^' || c == '`') {
      return fail("ClickHouse endpoint is invalid.");
    }
  }
  if (h.find_first_of("/?#@") != std::string::npos) {
    return fail("ClickHouse endpoint cannot contain credentials or URL options.");
  }
  if (h.starts_with('[')) {
    const std::string inner = h.substr(1, h.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    if (h.size() < 3 || !h.ends_with(']') || inet_pton(AF_INET6, inner.c_str(), buf) != 1) {
      return fail("ClickHouse endpoint is invalid.");
    }
  } else if (h.find_first_of("[]:") != std::string::npos) {
    return fail("ClickHouse endpoint is invalid.");
  }
  return std::string(tls ? "https" : "http") + "://" + h + ":" + std::to_string(port) + "/";
}

Result<ClickHouseEndpoint> prepare_clickhouse_endpoint(const wire::ConnectionInput& input,
                                                       ConnectionFailureKind* failure) {
  ClickHouseEndpoint e;
  auto settings = std::make_shared<ClickHouseClientSettings>();
  platform::HttpClientOptions& o = settings->options;
  o.follow_redirects = false;
  o.no_proxy = true;
  o.accept_compressed = false;
  o.connect_timeout = std::chrono::seconds(15);
  o.request_timeout = std::chrono::seconds(query_timeout_secs() + 15);
  if (input.tls && input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate)) {
    const std::string& pem = *input.ca_certificate;
    if (!is_pem_certificate(pem)) return fail("Invalid PEM CA certificate.");
    o.extra_ca_pem = pem;
  }
  if (!input.ssh) {
    auto url = parse_clickhouse_endpoint(input.host, input.port, input.tls);
    if (!url) return fail(std::move(url.error()));
    e.base_url = std::move(*url);
  } else {
    const std::string host(connection_transport::trim_white_space(input.host));
    std::string_view bare = host;
    while (bare.starts_with('[')) bare.remove_prefix(1);
    while (bare.ends_with(']')) bare.remove_suffix(1);
    const bool literal = is_ip_literal(bare);
    if (literal && input.tls) {
      return fail("ClickHouse TLS over SSH requires a DNS hostname so the server certificate can be verified.");
    }
    auto tunnel = connection_transport::start_ssh_tunnel(*input.ssh, host, input.port);
    if (!tunnel) {
      if (failure) *failure = ConnectionFailureKind::kTunnel;
      return fail(std::move(tunnel.error()));
    }
    e.tunnel = std::make_shared<connection_transport::SshTunnel>(std::move(*tunnel));
    const uint16_t local = e.tunnel->local_port();
    auto url = parse_clickhouse_endpoint(literal ? "127.0.0.1" : host, local, literal ? false : input.tls);
    if (!url) return fail(std::move(url.error()));
    e.base_url = std::move(*url);
    // The request names the real host (TLS checks its certificate) but goes to the tunnel.
    if (!literal) o.resolve.push_back(host + ":" + std::to_string(local) + ":127.0.0.1");
  }
  if (auto probe = platform::HttpClient::create(o); !probe) return fail("ClickHouse HTTP transport unavailable.");
  e.user = input.user;
  e.password = input.password;
  e.database = input.database;
  e.query_id = runtime::new_uuid_v4();
  e.kill_query_id = runtime::new_uuid_v4();
  e.client = std::move(settings);
  return e;
}

std::string clickhouse_request_url(const ClickHouseEndpoint& endpoint, std::string_view query_id,
                                   const ClickHouseReadLimits* limits, uint64_t timeout_secs) {
  std::string url = endpoint.base_url + "?query_id=" + form_encode(query_id);
  if (limits) {
    url += "&max_execution_time=" + std::to_string(timeout_secs);
    if (limits->canonical_text) url += "&output_format_decimal_trailing_zeros=1";
    url += "&max_result_rows=" + std::to_string(limits->server_rows);
    url += "&max_result_bytes=" + std::to_string(limits->server_bytes);
    // A result past the limits is cut, not failed: the decoder marks it truncated. The limits
    // are checked after each block, so blocks of the row limit keep the work near it.
    url += "&result_overflow_mode=break";
    url += "&max_block_size=" + std::to_string(limits->server_rows);
    // Without it the JSON formats write NaN and the infinities as null, which could not be told
    // from a NULL; quoted, they arrive as their text. Before readonly, which forbids changing
    // settings after it.
    url += "&output_format_json_quote_denormals=1";
  }
  url += "&readonly=1";
  return url;
}

std::string clickhouse_write_url(const ClickHouseEndpoint& endpoint, uint64_t timeout_secs) {
  return endpoint.base_url + "?query_id=" + form_encode(endpoint.query_id) +
         "&readonly=0&max_execution_time=" + std::to_string(timeout_secs) +
         "&wait_end_of_query=1&mutations_sync=1&alter_sync=1&async_insert=0";
}

namespace {

// libcurl's codes of a TLS handshake that failed on the server's certificate or its chain.
bool is_certificate_code(int code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// What the certificate's failure was, where libcurl's verdict says it: libcurl checks the host
// name itself, after the TLS library found the chain good, so a name that did not match comes
// with the peer's verification failed and no verdict of the library's (libcurl's own
// placeholder, X509_V_ERR_UNSPECIFIED, is left in its place).
CertificateProblem certificate_problem_of(const platform::HttpError& error) {
  if (error.curl_code == CURLE_PEER_FAILED_VERIFICATION &&
      (error.tls_verify_result == X509_V_OK || error.tls_verify_result == X509_V_ERR_UNSPECIFIED)) {
    return CertificateProblem::kWrongName;
  }
  return certificate_problem(error.tls_verify_result);
}

std::string clickhouse_transport_error(const platform::HttpError& error, std::string_view url,
                                       ClickHouseTlsPort port) {
  const std::string address = url_address(url);
  if (error.kind == platform::HttpErrorKind::kTimedOut) return "ClickHouse request timed out.";
  if (error.kind == platform::HttpErrorKind::kTls && url.starts_with("https://")) {
    if (is_certificate_code(error.curl_code)) {
      return certificate_sentence("ClickHouse: the TLS certificate of " + address, certificate_problem_of(error));
    }
    // Only a port that answered a TLS hello with plain HTTP is the HTTP port; the advice to turn
    // TLS off is for that one, never for a server that speaks TLS (it may be an impostor).
    if (error.curl_code != CURLE_SSL_CONNECT_ERROR || port == ClickHouseTlsPort::kPlainHttp) {
      return "ClickHouse TLS handshake with " + address +
             " failed. Port 8123 serves plain HTTP: turn off TLS for a local server, or use "
             "the HTTPS port (usually 8443) and its certificate.";
    }
    return std::string(kRequestInterrupted);
  }
  if (error.kind == platform::HttpErrorKind::kConnect || error.kind == platform::HttpErrorKind::kTls) {
    return "ClickHouse did not respond at " + address +
           ". Check host and port (HTTP 8123, HTTPS 8443) and that the server is running.";
  }
  return std::string(kRequestInterrupted);
}

ConnectionFailureKind clickhouse_transport_failure_kind(const platform::HttpError& error, bool through_tunnel,
                                                        ClickHouseTlsPort port) {
  using Kind = ConnectionFailureKind;
  const bool never_connected =
      error.kind == platform::HttpErrorKind::kConnect || error.kind == platform::HttpErrorKind::kTls ||
      (error.kind == platform::HttpErrorKind::kTimedOut && error.before_request);
  if (!never_connected) return Kind::kOther;
  if (through_tunnel) return Kind::kTunnel;
  if (is_certificate_code(error.curl_code)) return Kind::kTlsCertificate;
  switch (error.curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST: return Kind::kNotFound;
    case CURLE_COULDNT_CONNECT: return connect_errno_kind(static_cast<int>(error.os_errno));
    case CURLE_OPERATION_TIMEDOUT: return Kind::kTimedOut;
    // The handshake itself failed: the port does not speak TLS, when it answered plain HTTP.
    case CURLE_SSL_CONNECT_ERROR: return port == ClickHouseTlsPort::kPlainHttp ? Kind::kTlsNotOffered : Kind::kOther;
    default: return Kind::kOther;
  }
}

ConnectionFailureKind clickhouse_answer_failure_kind(long status, std::optional<uint32_t> code) {
  // Servers older than the code header answer a refused login with 401 alone.
  constexpr long kUnauthorized = 401;
  if (!code) return status == kUnauthorized ? ConnectionFailureKind::kLogin : ConnectionFailureKind::kOther;
  switch (*code) {
    case 192:  // UNKNOWN_USER
    case 193:  // WRONG_PASSWORD
    case 194:  // REQUIRED_PASSWORD
    case 516:  // AUTHENTICATION_FAILED
      return ConnectionFailureKind::kLogin;
    case 81:  // UNKNOWN_DATABASE: the connection's database, sent with every request
      return ConnectionFailureKind::kNoDatabase;
    default:
      return ConnectionFailureKind::kOther;
  }
}

ClickHouseReadOutcome send_clickhouse_read(const ClickHouseEndpoint& endpoint, std::string_view sql,
                                           const ClickHouseReadLimits& limits,
                                           const runtime::CancelWatcher* cancel, bool* cancelled,
                                           bool* cut) {
  const runtime::SteadyTime start = runtime::steady_now();
  const std::string url = clickhouse_request_url(endpoint, endpoint.query_id, &limits, limits.timeout_secs);
  // The request ends a grace after the time limit, on the real clock that the client keeps.
  const runtime::SteadyTime limit_ends = runtime::real_instant(clickhouse_read_limit_end(limits, start));
  std::optional<std::chrono::milliseconds> request_time;
  if (limit_ends != runtime::SteadyTime::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit_ends - runtime::SteadyClock::now() + kClickHouseReadGrace);
    request_time = std::max(left, std::chrono::milliseconds(1));
  }
  Exchange ex = post(endpoint, url, std::string(sql), limits.body_bound, cancel, request_time);
  // A request that timed out once the query time limit had passed, before its answer or while its
  // body came, was stopped by that limit; the server may still run the statement.
  if (ex.error && ex.error->kind == platform::HttpErrorKind::kTimedOut && runtime::SteadyClock::now() >= limit_ends) {
    return std::unexpected(ClickHouseReadFailure{query_time_limit_text(limits.timeout_secs), true, std::nullopt, true,
                                                 clickhouse_transport_failure_kind(*ex.error, endpoint.tunnel != nullptr, ex.tls_port)});
  }
  if (ex.error && ex.error->kind == platform::HttpErrorKind::kCancelled) {
    if (cancelled) *cancelled = true;
    return std::unexpected(ClickHouseReadFailure{"Query cancelled.", true, std::nullopt});
  }
  if (!ex.head || (ex.error && !ex.head)) {
    const platform::HttpError& err = *ex.error;
    // A connection that never opened ran nothing; anything later may still run on the server.
    const bool may_run = err.kind != platform::HttpErrorKind::kConnect && err.kind != platform::HttpErrorKind::kTls &&
                         err.kind != platform::HttpErrorKind::kSetup;
    return std::unexpected(ClickHouseReadFailure{clickhouse_transport_error(err, url, ex.tls_port), may_run, std::nullopt,
                                                 err.kind == platform::HttpErrorKind::kTimedOut,
                                                 clickhouse_transport_failure_kind(err, endpoint.tunnel != nullptr, ex.tls_port)});
  }
  if (is_success(ex)) {
    if (ex.error && !ex.over_bound) {
      return std::unexpected(ClickHouseReadFailure{std::string(kInterrupted), true, std::nullopt});
    }
    // A body that reached its bound is a result cut by its bytes, as the byte cap cuts one.
    if (ex.over_bound && cut) *cut = true;
    ClickHouseDecodeLimits decode{limits.rows, limits.bytes, limits.canonical_text, limits.packed};
    auto result = decode_clickhouse_result(ex.body, start, decode, ex.over_bound);
    if (!result) return std::unexpected(ClickHouseReadFailure{std::move(result.error()), false, std::nullopt});
    return std::move(*result);
  }
  ClickHouseReadFailure failure;
  EngineFailure answered = failed_answer_sentence(ex, &failure.code);
  failure.sentence = std::move(answered.sentence);
  failure.failure_code = std::move(answered.code);
  failure.connection_failure = clickhouse_answer_failure_kind(ex.head->status, failure.code);
  return std::unexpected(std::move(failure));
}

WriteOutcome send_clickhouse_operation(const ClickHouseEndpoint& endpoint, std::string_view statement,
                                       const runtime::CancelWatcher* cancel) {
  const std::string url = clickhouse_write_url(endpoint, query_timeout_secs());
  Exchange ex = post(endpoint, url, std::string(statement), kSmallBodyBound, cancel);
  WriteOutcome out;
  if (ex.error && ex.error->kind == platform::HttpErrorKind::kCancelled) {
    out.end = WriteEnd::kCancelled;
    return out;
  }
  out.end = WriteEnd::kFailed;
  if (!ex.head) {
    out.sentence = "ClickHouse operation was interrupted or timed out.";
    out.sent = ex.error && ex.error->kind != platform::HttpErrorKind::kConnect &&
               ex.error->kind != platform::HttpErrorKind::kTls && ex.error->kind != platform::HttpErrorKind::kSetup;
    if (ex.error) {
      out.connection_failure = clickhouse_transport_failure_kind(*ex.error, endpoint.tunnel != nullptr, ex.tls_port);
    }
    return out;
  }
  out.sent = true;
  if (!is_success(ex)) {
    out.sentence = failed_answer_sentence(ex, &out.code);
    out.connection_failure = clickhouse_answer_failure_kind(ex.head->status, out.code);
    return out;
  }
  if (ex.over_bound) {
    out.sentence = bound_sentence(kSmallBodyBound);
    return out;
  }
  if (ex.error) {
    out.sentence = std::string(kInterrupted);
    return out;
  }
  for (char c : ex.body) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) {
      out.sentence = "ClickHouse returned an unexpected operation response.";
      return out;
    }
  }
  out.end = WriteEnd::kDone;
  return out;
}

Result<void> cancel_clickhouse_query(const ClickHouseEndpoint& endpoint, const runtime::CancelWatcher* cancel) {
  // The id is always a UUID this connector generated, so it goes into the text as it is.
  std::string body = "KILL QUERY WHERE query_id = '" + endpoint.query_id + "' SYNC FORMAT JSONCompact";
  const std::string url = clickhouse_request_url(endpoint, endpoint.kill_query_id, nullptr, 0);
  Exchange ex;
  {
    auto client = platform::HttpClient::create(endpoint.client->options);
    if (!client) return fail("ClickHouse cancellation request failed.");
    platform::HttpRequest request = post_request(endpoint, url, std::move(body));
    platform::HttpStreamHandlers handlers;
    handlers.on_head = [&](const platform::HttpHead& head) {
      ex.head = head;
      return head.status >= 200 && head.status <= 299;
    };
    handlers.on_chunk = [&](std::string_view chunk) {
      if (ex.body.size() + chunk.size() > kSmallBodyBound) {
        ex.over_bound = true;
        return false;
      }
      ex.body.append(chunk);
      return true;
    };
    std::optional<connection_transport::SshTunnel::Attempt> attempt;
    if (endpoint.tunnel) attempt.emplace(endpoint.tunnel->expect_connection());
    auto head = client->stream(request, handlers, cancel);
    if (!head) ex.error = head.error();
  }
  if (!ex.head) return fail("ClickHouse cancellation request failed.");
  if (ex.head->status < 200 || ex.head->status > 299) {
    return fail("ClickHouse cancellation returned HTTP " + std::to_string(ex.head->status) + ".");
  }
  if (ex.over_bound) return fail(bound_sentence(kSmallBodyBound));
  if (ex.error) return fail(std::string(kInterrupted));
  if (!wire::parse_json(ex.body)) return fail("ClickHouse cancellation response was malformed.");
  if (!clickhouse_kill_finished(ex.body)) return fail("ClickHouse did not report a finished kill status.");
  return {};
}

}  // namespace tessary::sources
