/*
 * Performs HTTP requests with libcurl, one blocking transfer at a time per client. create gathers
 * CA certificates, name overrides and timeouts from its options and from process-wide test hooks,
 * then allocates an easy and a multi handle that the client keeps for reuse. stream and send both
 * go through Impl::perform, which resets the easy handle, sets its options and drives the multi
 * handle until the transfer ends or is cancelled. Callbacks fill a Transfer on the stack and pass
 * head and body to the caller's handlers; a callback's own reason for stopping takes precedence
 * over curl's code.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/cancel_signal.hpp"

namespace tessary::platform {

namespace {

// Process-wide settings that create copies into each new client under the mutex. A change
// therefore reaches clients created later, not existing ones.
struct TestHooks {
  std::mutex mutex;
  std::string ca_pem;
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
  std::optional<std::chrono::milliseconds> timeout_cap;
};

TestHooks& hooks() {
  static TestHooks h;
  return h;
}

// One part of a connect-to entry: a name, a bracketed IPv6 address, or a port, up to the next
// colon (or the end). Returns the part and moves `at` past its colon.
std::optional<std::string_view> next_part(std::string_view entry, size_t& at, bool last) {
  if (at > entry.size()) return std::nullopt;
  size_t end;
  if (at < entry.size() && entry[at] == '[') {
    end = entry.find(']', at);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else {
    end = entry.find(':', at);
    if (end == std::string_view::npos) end = entry.size();
  }
  // Each part but the last must be followed by a colon, and the last must end the entry.
  // "svc:443:[::1]:8443" splits into "svc", "443", "[::1]" and "8443"; the brackets keep the
  // colons of the address from splitting it.
  if (last ? end != entry.size() : (end >= entry.size() || entry[end] != ':')) return std::nullopt;
  std::string_view part = entry.substr(at, end - at);
  at = end + 1;
  return part;
}

bool is_port(std::string_view s) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // The end check rejects trailing characters, as in "80x", and a number too large for unsigned
  // sets ec. 0 and 65536 fail the range.
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && port >= 1 && port <= 65535;
}

// "host:port:address:port" with a named host and a loopback address: a test may send a fixed
// service name to its own server, never anywhere else.
bool is_loopback_connect_to(std::string_view entry) {
  // The four calls have to run in this order, since each moves `at` past the part it read.
  size_t at = 0;
  auto host = next_part(entry, at, false);
  auto port = next_part(entry, at, false);
  auto address = next_part(entry, at, false);
  auto to_port = next_part(entry, at, true);
  if (!host || !port || !address || !to_port || host->empty()) return false;
  if (host->find_first_of(" \t,") != std::string_view::npos) return false;
  return is_port(*port) && is_port(*to_port) &&
         (*address == "127.0.0.1" || *address == "[::1]" || *address == "localhost");
}

#if defined(TESSARY_TEST_SWITCHES)
// Read once per process: the test CA file and the loopback connect-to list of a test run.
struct EnvHooks {
  std::string ca_pem;
  std::vector<std::string> connect_to;
};

const EnvHooks& env_hooks() {
  static const EnvHooks h = [] {
    EnvHooks out;
    if (const char* file = std::getenv("TESSARY_TEST_CA_FILE"); file && *file) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      out.ca_pem = text.str();
    }
    if (const char* list = std::getenv("TESSARY_TEST_CONNECT_TO"); list && *list) {
      std::string_view rest(list);
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view entry = rest.substr(0, comma);
        // An entry that is not loopback is skipped without a message; the others still apply.
        if (is_loopback_connect_to(entry)) out.connect_to.emplace_back(entry);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    return out;
  }();
  return h;
}
#endif

void append_pem(std::string& blob, const std::string& pem) {
  if (pem.empty()) return;
  // Keeps the first line of one certificate off the last line of the one before it when that text
  // lacks a final newline.
  if (!blob.empty() && blob.back() != '\n') blob += '\n';
  blob += pem;
}

void global_init() {
  // curl_global_init has to come before the first handle. call_once also makes clients created at
  // the same time on several threads wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // curl hands over header lines with their line ending, so CR and LF are stripped from the end as
  // well.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  // On failure curl returns null and leaves the list as it was, still owned here. On success next
  // is the head, for a non-empty list the same pointer as before, so ownership is released first:
  // reset alone would free the list it is about to keep.
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpStreamHandlers* handlers = nullptr;
  std::optional<uint64_t> cap;
  HttpHead head;
  bool head_sent = false;
  uint64_t received = 0;
  std::optional<HttpErrorKind> stopped_by;  // set when a callback ended the transfer

  // Runs at the first body chunk or, for a response without a body, at the end of perform. Waiting
  // that long lets on_header discard interim and redirect heads first. head_sent is set before the
  // handler runs, so on_head is called at most once.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    if (handlers->on_head && !handlers->on_head(head)) {
      stopped_by = HttpErrorKind::kStopped;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer or a followed redirect): forget the last one.
    t->head.headers.clear();
    return n;
  }
  // The blank line that ends a head has no colon and is skipped. Only the first colon splits, so
  // "X-Time: 12:30" keeps the one in its value.
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  return n;
}

// A return value other than n makes curl fail with a plain write error, so stopped_by records the
// real reason for perform to report.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->send_head()) return 0;
  if (n == 0) return 0;
  // The cap is checked before the chunk is handed over, so nothing past it is ever held.
  if (t->cap && t->received + n > *t->cap) {
    // With a cap of 10 and 8 bytes received, a chunk of 3 would make 11 and is refused whole; the
    // handler has then seen 8 bytes. A body of exactly 10 passes.
    t->stopped_by = HttpErrorKind::kTooLarge;
    return 0;
  }
  t->received += n;
  if (t->handlers->on_chunk && !t->handlers->on_chunk(std::string_view(data, n))) {
    t->stopped_by = HttpErrorKind::kStopped;
    return 0;
  }
  return n;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
      return HttpErrorKind::kSetup;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpErrorKind::kTls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::kTimedOut;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::kCancelled;
    default:
      return HttpErrorKind::kTransfer;
  }
}

std::unexpected<HttpError> error(HttpErrorKind kind, std::string detail) {
  return std::unexpected(HttpError{kind, std::move(detail)});
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<uint64_t> HttpHead::content_length() const {
  auto value = header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The whole value must be one number: "12, 12" or a value past 64 bits gives nullopt rather than
  // a partial result.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

struct HttpClient::Impl {
  HttpClientOptions options;
  std::string ca_blob;
  std::vector<std::string> resolve;
  std::vector<std::string> connect_to;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // perform takes the easy handle off the multi handle before it returns, so the two can be
    // freed one after the other here.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  HttpResult<HttpHead> perform(const HttpRequest& request, const HttpStreamHandlers& handlers,
                               const runtime::CancelWatcher* cancel);
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpResult<HttpClient> HttpClient::create(HttpClientOptions options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->ca_blob = impl->options.extra_ca_pem;
  {
    std::lock_guard lock(hooks().mutex);
    append_pem(impl->ca_blob, hooks().ca_pem);
    impl->resolve = hooks().resolve;
    impl->connect_to = hooks().connect_to;
    // min keeps the smaller value: a cap of 500 ms turns a timeout of 30 s into 500 ms and leaves
    // one of 200 ms alone. Only this client's copy of the options changes.
    if (auto cap = hooks().timeout_cap) {
      impl->options.connect_timeout = std::min(impl->options.connect_timeout, *cap);
      impl->options.request_timeout = std::min(impl->options.request_timeout, *cap);
    }
  }
#if defined(TESSARY_TEST_SWITCHES)
  append_pem(impl->ca_blob, env_hooks().ca_pem);
  impl->connect_to.insert(impl->connect_to.end(), env_hooks().connect_to.begin(), env_hooks().connect_to.end());
#endif
  impl->resolve.insert(impl->resolve.end(), impl->options.resolve.begin(), impl->options.resolve.end());
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  // If just one handle was made, ~Impl frees it when impl goes out of scope.
  if (!impl->easy || !impl->multi) return error(HttpErrorKind::kSetup, "curl init failed");
  return HttpClient(std::move(impl));
}

HttpResult<HttpHead> HttpClient::Impl::perform(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                               const runtime::CancelWatcher* cancel) {
  if (cancel && cancel->is_cancelled()) return error(HttpErrorKind::kCancelled, "cancelled");

  // Each request starts from a clean handle; the connection cache survives the reset.
  curl_easy_reset(easy);
  Transfer transfer;
  transfer.easy = easy;
  transfer.handlers = &handlers;
  transfer.cap = options.max_body_bytes;
  // curl keeps plain pointers to this buffer, to transfer and to the lists below, so they must
  // stay in place until the handle is taken off multi.
  char error_buffer[CURL_ERROR_SIZE] = {0};

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // A header line with a line break would smuggle a second header into the request.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return error(HttpErrorKind::kSetup, "header with a line break");
    // libcurl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
    std::string line = value.empty() && request.send_empty_headers ? name + ";" : name + ": " + value;
    if (!append(headers, line)) return error(HttpErrorKind::kSetup, "header list");
  }
  Slist resolve_list;
  for (const auto& entry : resolve)
    if (!append(resolve_list, entry)) return error(HttpErrorKind::kSetup, "resolve list");
  Slist connect_to_list;
  for (const auto& entry : connect_to)
    if (!append(connect_to_list, entry)) return error(HttpErrorKind::kSetup, "connect-to list");

  bool ok = true;
  // After a first failure ok stays false and the later options are skipped, so one check at the
  // end covers them all.
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_blob.empty()) {
    // With a blob libcurl stops reading its CA bundle file but keeps its CA folder, which on
    // Debian (/etc/ssl/certs) holds every system root: private CAs extend the roots.
    curl_blob blob{ca_blob.data(), ca_blob.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  // Redirect targets are held to the same two schemes, so a server cannot send the client on to,
  // say, a file URL.
  if (options.follow_redirects) {
    set(CURLOPT_MAXREDIRS, options.max_redirects);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
  // With this option libcurl decodes the body itself, so on_body counts and hands over
  // decompressed bytes, and the size cap applies to those.
  if (options.accept_compressed) set(CURLOPT_ACCEPT_ENCODING, "");
  if (options.fresh_connection_per_request) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (options.no_proxy) set(CURLOPT_PROXY, "");
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (resolve_list) set(CURLOPT_RESOLVE, resolve_list.get());
  if (connect_to_list) set(CURLOPT_CONNECT_TO, connect_to_list.get());
  // HEAD needs its own option, as curl would otherwise wait for a body that never comes. A POST
  // takes the second branch even when its body is empty, and so does another method that has a
  // body.
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || !request.body.empty()) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS turns the request into a POST, so a PUT with a body needs its verb put back. curl
    // does not copy the body, which must live until perform returns.
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  if (!ok) return error(HttpErrorKind::kSetup, "curl_easy_setopt failed");

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return error(HttpErrorKind::kSetup, "curl_multi_add_handle failed");
  // A fired signal wakes the poll below at once, so cancelling never waits for network activity.
  runtime::CancelSubscription wake;
  // curl_multi_wakeup may be called from another thread while this one is in the poll. The
  // callback holds a copy of the multi pointer and touches nothing else.
  if (cancel) wake = cancel->on_cancel([m = multi] { curl_multi_wakeup(m); });

  bool cancelled = false;
  std::optional<CURLcode> result;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    // Tested before the signal, so a transfer that finished in this round keeps its result even if
    // the cancel fired meanwhile.
    if (!running) break;
    if (cancel && cancel->is_cancelled()) {
      cancelled = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  wake.reset();
  int left = 0;
  // Messages have to be read before the handle is removed, which invalidates them. result stays
  // empty when no finished message came, as after a multi error.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  // Removing an unfinished transfer closes its connection; it is never reused.
  curl_multi_remove_handle(multi, easy);

  if (cancelled) return error(HttpErrorKind::kCancelled, "cancelled");
  if (!result) return error(HttpErrorKind::kTransfer, "transfer did not complete");
  if (*result != CURLE_OK) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(*result);
    if (transfer.stopped_by) return error(*transfer.stopped_by, std::move(detail));
    HttpError failure{kind_of(*result), std::move(detail), static_cast<int>(*result)};
    long sent = 0;
    // The size counts request bytes over all redirects. If a first request of 120 bytes went out
    // and the TLS handshake with the redirect target then fails, sent is 120, before_request is
    // false, and the kind changes from kTls to kTransfer below.
    failure.before_request = curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &failure.os_errno) != CURLE_OK) failure.os_errno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &failure.tls_verify_result) != CURLE_OK) {
      failure.tls_verify_result = 0;
    }
    // A TLS failure counts as one before the request only when no byte of it was written.
    if (failure.kind == HttpErrorKind::kTls && !failure.before_request) failure.kind = HttpErrorKind::kTransfer;
    return std::unexpected(std::move(failure));
  }
  // A response without a body never reaches the handler through on_body, so its head is delivered
  // here; if it was sent before, this does nothing.
  if (!transfer.send_head()) return error(HttpErrorKind::kStopped, "stopped by the caller");
  return std::move(transfer.head);
}

HttpResult<HttpHead> HttpClient::stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                        const runtime::CancelWatcher* cancel) {
  return impl_->perform(request, handlers, cancel);
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request, const runtime::CancelWatcher* cancel) {
  HttpResponse response;
  HttpStreamHandlers handlers;
  // No on_head is set, so the head comes from perform's result alone. The size of the collected
  // body is bounded by max_body_bytes, when set, in on_body.
  handlers.on_chunk = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  auto head = impl_->perform(request, handlers, cancel);
  // What arrived before a failure is dropped with response. An HTTP error status is not a failure:
  // perform does not judge it, so a 404 returns with its body.
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

namespace http_test_hooks {

void set_test_ca(std::string pem) {
  std::lock_guard lock(hooks().mutex);
  hooks().ca_pem = std::move(pem);
}

void add_resolve(std::string entry) {
  std::lock_guard lock(hooks().mutex);
  hooks().resolve.push_back(std::move(entry));
}

bool add_connect_to(std::string entry) {
  // Checked before the lock is taken, so a refused entry changes nothing and the caller learns of
  // it from the result.
  if (!is_loopback_connect_to(entry)) return false;
  std::lock_guard lock(hooks().mutex);
  hooks().connect_to.push_back(std::move(entry));
  return true;
}

void set_timeout_cap(std::chrono::milliseconds cap) {
  std::lock_guard lock(hooks().mutex);
  hooks().timeout_cap = cap;
}

void reset() {
  // Clears the fields one by one under the lock, as the mutex itself cannot be replaced. Clients
  // already created keep their copies.
  std::lock_guard lock(hooks().mutex);
  hooks().ca_pem.clear();
  hooks().resolve.clear();
  hooks().connect_to.clear();
  hooks().timeout_cap.reset();
}

}  // namespace http_test_hooks

}  // namespace tessary::platform
