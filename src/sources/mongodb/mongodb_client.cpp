#include "sources/mongodb/mongodb_client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "sources/mongodb/mongodb_library_internal.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "connection_transport/connection_transport.hpp"
#include "sources/text_helpers.hpp"
#include "sources/trust_files.hpp"
#include "wire/connection.hpp"

namespace tessary::sources::mongodb {

namespace {

constexpr int32_t kConnectTimeoutMs = 5000;
constexpr int kOwnStreamType = 0x7e55;  // not one of libmongoc's stream types

Result<void> init_driver() {
  if (auto loaded = load_mongoc_library(); !loaded) return loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(nullptr, nullptr);
  });
  return {};
}

// ---- the stream initiator ----------------------------------------------------------------

struct InitiatorContext {
  std::shared_ptr<runtime::Interrupt> interrupt;
  std::string tls_host;  // the name TLS verifies; empty: plain TCP
  std::string ca_file;   // the only trust when set
  // Why the latest connect failed, where the socket calls told (the driver's error does not).
  ConnectionFailureKind connect_failure = ConnectionFailureKind::kOther;
};

struct OwnStream {
  mongoc_stream_t vtable;  // first: libmongoc sees an OwnStream* as a mongoc_stream_t*
  int fd = -1;
  bool timed_out = false;
  runtime::Interrupt* interrupt = nullptr;  // owned by the connection, which outlives its streams
};

OwnStream* own(mongoc_stream_t* s) { return reinterpret_cast<OwnStream*>(s); }

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for `events` on the stream's socket until `expire` (-1: no limit). 1 ready, 0 timed out,
// -1 interrupted or failed.
int wait_for(OwnStream* s, short events, int64_t expire) {
  while (true) {
    std::array<pollfd, 2> p{pollfd{s->fd, events, 0}, pollfd{s->interrupt ? s->interrupt->fd() : -1, POLLIN, 0}};
    int timeout = -1;
    if (expire >= 0) timeout = static_cast<int>(std::max<int64_t>(0, expire - now_ms()));
    const int n = ::poll(p.data(), s->interrupt ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (s->interrupt && s->interrupt->fired()) {
      errno = ECONNRESET;
      return -1;
    }
    if (n == 0) {
      // The TLS layer reads with no time to wait and retries on EAGAIN after its own poll.
      s->timed_out = true;
      errno = EAGAIN;
      return 0;
    }
    return 1;
  }
}

int64_t expire_of(int32_t timeout_msec) { return timeout_msec < 0 ? -1 : now_ms() + timeout_msec; }

void advance(std::vector<iovec>& v, std::size_t& first, std::size_t n) {
  while (n > 0 && first < v.size()) {
    if (n >= v[first].iov_len) {
      n -= v[first].iov_len;
      ++first;
    } else {
      v[first].iov_base = static_cast<char*>(v[first].iov_base) + n;
      v[first].iov_len -= n;
      n = 0;
    }
  }
  while (first < v.size() && v[first].iov_len == 0) ++first;
}

std::vector<iovec> copy_iov(mongoc_iovec_t* iov, size_t n) {
  std::vector<iovec> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = iovec{iov[i].iov_base, iov[i].iov_len};
  return v;
}

ssize_t own_writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  OwnStream* s = own(stream);
  s->timed_out = false;
  if (s->interrupt && s->interrupt->fired()) {
    errno = ECONNRESET;
    return -1;
  }
  auto v = copy_iov(iov, iovcnt);
  std::size_t first = 0;
  ssize_t total = 0;
  const int64_t expire = expire_of(timeout_msec);
  advance(v, first, 0);
  while (first < v.size()) {
    msghdr m{};
    m.msg_iov = v.data() + first;
    m.msg_iovlen = v.size() - first;
    const ssize_t n = ::sendmsg(s->fd, &m, MSG_NOSIGNAL);
    if (n > 0) {
      total += n;
      advance(v, first, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(s, POLLOUT, expire) <= 0) return -1;
      continue;
    }
    return -1;
  }
  return total;
}

ssize_t own_readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                  int32_t timeout_msec) {
  OwnStream* s = own(stream);
  s->timed_out = false;
  if (s->interrupt && s->interrupt->fired()) {
    errno = ECONNRESET;
    return -1;
  }
  auto v = copy_iov(iov, iovcnt);
  std::size_t first = 0;
  std::size_t total = 0;
  const int64_t expire = expire_of(timeout_msec);
  advance(v, first, 0);
  while (first < v.size()) {
    const ssize_t n = ::readv(s->fd, v.data() + first, static_cast<int>(v.size() - first));
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      advance(v, first, static_cast<std::size_t>(n));
      if (total >= min_bytes) break;
      continue;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (total >= min_bytes && total > 0) break;
      if (wait_for(s, POLLIN, expire) <= 0) return -1;
      continue;
    }
    return -1;
  }
  return static_cast<ssize_t>(total);
}

int own_close(mongoc_stream_t* stream) {
  OwnStream* s = own(stream);
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  return 0;
}

void own_destroy(mongoc_stream_t* stream) {
  own_close(stream);
  delete own(stream);
}

int own_flush(mongoc_stream_t*) { return 0; }

int own_setsockopt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t len) {
  return ::setsockopt(own(stream)->fd, level, name, value, len);
}

bool own_check_closed(mongoc_stream_t* stream) {
  OwnStream* s = own(stream);
  if (s->fd < 0 || (s->interrupt && s->interrupt->fired())) return true;
  pollfd p{s->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  return ::recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ssize_t own_poll(mongoc_stream_poll_t* streams, size_t n, int32_t timeout) {
  std::vector<pollfd> p;
  runtime::Interrupt* interrupt = nullptr;
  for (size_t i = 0; i < n; ++i) {
    OwnStream* s = own(streams[i].stream);
    p.push_back(pollfd{s->fd, static_cast<short>(streams[i].events), 0});
    if (s->interrupt) interrupt = s->interrupt;
  }
  if (interrupt) p.push_back(pollfd{interrupt->fd(), POLLIN, 0});
  int r = ::poll(p.data(), p.size(), timeout);
  if (r < 0) return -1;
  if (interrupt && interrupt->fired()) {
    errno = ECONNRESET;
    return -1;
  }
  ssize_t ready = 0;
  for (size_t i = 0; i < n; ++i) {
    streams[i].revents = p[i].revents;
    if (p[i].revents) ++ready;
  }
  return ready;
}

bool own_timed_out(mongoc_stream_t* stream) { return own(stream)->timed_out; }
bool own_should_retry(mongoc_stream_t*) { return false; }
void own_failed(mongoc_stream_t* stream) { own_destroy(stream); }

OwnStream* new_own_stream(int fd, runtime::Interrupt* interrupt) {
  auto* s = new OwnStream();
  s->vtable.type = kOwnStreamType;
  s->vtable.destroy = own_destroy;
  s->vtable.close = own_close;
  s->vtable.flush = own_flush;
  s->vtable.writev = own_writev;
  s->vtable.readv = own_readv;
  s->vtable.setsockopt = own_setsockopt;
  s->vtable.check_closed = own_check_closed;
  s->vtable.poll = own_poll;
  s->vtable.failed = own_failed;
  s->vtable.timed_out = own_timed_out;
  s->vtable.should_retry = own_should_retry;
  s->fd = fd;
  s->interrupt = interrupt;
  return s;
}

// A non-blocking TCP connection to host:port within the connect time-out, watching the
// interrupt; -1 when no address answered.
int connect_tcp(const char* host, uint16_t port, runtime::Interrupt* interrupt, ConnectionFailureKind& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host, service.c_str(), &hints, &found) != 0) {
    failure = ConnectionFailureKind::kNotFound;
    return -1;
  }
  int fd = -1;
  const int64_t expire = now_ms() + kConnectTimeoutMs;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) continue;
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        failure = connect_errno_kind(errno);
        ::close(s);
        continue;
      }
      OwnStream probe;
      probe.fd = s;
      probe.interrupt = interrupt;
      int err = 0;
      socklen_t len = sizeof err;
      const int ready = wait_for(&probe, POLLOUT, expire);
      if (ready <= 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        failure = ready == 0 ? ConnectionFailureKind::kTimedOut : connect_errno_kind(err);
        ::close(s);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  ::freeaddrinfo(found);
  return fd;
}

mongoc_stream_t* initiate(const mongoc_uri_t*, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  auto* ctx = static_cast<InitiatorContext*>(user_data);
  const int fd = connect_tcp(host->host, host->port, ctx->interrupt.get(), ctx->connect_failure);
  if (fd < 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "connection failed");
    return nullptr;
  }
  mongoc_stream_t* stream = &new_own_stream(fd, ctx->interrupt.get())->vtable;
  if (!ctx->tls_host.empty()) {
    mongoc_ssl_opt_t opts{};
    if (!ctx->ca_file.empty()) opts.ca_file = ctx->ca_file.c_str();
    mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, ctx->tls_host.c_str(), &opts, 1);
    if (!tls) {
      mongoc_stream_destroy(stream);
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "TLS failed");
      return nullptr;
    }
    stream = tls;
    if (!mongoc_stream_tls_handshake_block(stream, ctx->tls_host.c_str(), kConnectTimeoutMs, error)) {
      mongoc_stream_destroy(stream);
      return nullptr;
    }
  }
  return mongoc_stream_buffered_new(stream, 1024);
}

// The private CA as a file libmongoc reads: a private folder (0700) holding one file created
// exclusively with mode 0600; both go when the connection does.
Result<std::string> write_private_ca_file(const std::string& pem) {
  const std::string dir = make_private_folder("tessary-mongo-ca");
  if (dir.empty()) return fail("Could not prepare private CA.");
  const std::string path = dir + "/ca.pem";
  if (!write_private_file(path, pem)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return fail("Could not prepare private CA.");
  }
  return path;
}

bool is_loopback_name(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_rejected_query_code(uint32_t code) {
  static constexpr std::array<uint32_t, 15> kCodes = {2,     9,     14,    168,   15983, 16410, 17124, 28667,
                                                      31249, 31250, 31254, 40323, 40324, 40353, 51091};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// The server's reason: its last caused-by segment, white space normalised, first ASCII letter in
// upper case, trailing full stops removed.
std::string rejected_query_sentence(uint32_t code, std::string_view message) {
  constexpr std::string_view kMarker = " :: caused by :: ";
  if (auto at = message.rfind(kMarker); at != std::string_view::npos) message.remove_prefix(at + kMarker.size());
  std::string reason;
  std::size_t i = 0;
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (i < message.size()) {
    while (i < message.size() && is_space(static_cast<unsigned char>(message[i]))) ++i;
    std::size_t j = i;
    while (j < message.size() && !is_space(static_cast<unsigned char>(message[j]))) ++j;
    if (j > i) {
      if (!reason.empty()) reason += ' ';
      reason.append(message.substr(i, j - i));
    }
    i = j;
  }
  if (!reason.empty() && static_cast<unsigned char>(reason[0]) < 0x80 && reason[0] >= 'a' && reason[0] <= 'z') {
    reason[0] = static_cast<char>(reason[0] - 'a' + 'A');
  }
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  std::size_t chars = 0;
  for (unsigned char c : reason) chars += (c & 0xC0) != 0x80;
  const std::string head = "MongoDB rejected the query (code " + std::to_string(code) + "). ";
  if (reason.empty() || chars > 300) return head + "Check operators, stage names and field paths.";
  return head + reason + ".";
}

}  // namespace

MongoError mongo_error_of(const bson_error_t& e) { return MongoError{e.domain, e.code, e.message}; }

std::string mongo_error_message(const MongoError& e) {
  if (e.domain == MONGOC_ERROR_CLIENT && e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
    return "MongoDB login denied. Check credentials and the authentication database (admin).";
  }
  if (e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION) {
    return "MongoDB could not be reached. Check the host and port, that the server is running, and its TLS "
           "certificate.";
  }
  if (e.domain == MONGOC_ERROR_SERVER || e.domain == MONGOC_ERROR_QUERY ||
      e.domain == MONGOC_ERROR_WRITE_CONCERN) {
    if (e.code == 13) return "MongoDB permission denied (code 13). Check the account's roles for this database.";
    if (e.code == 50) return query_time_limit_text();
    if (e.code == 11601) return "Query cancelled.";
    if (is_rejected_query_code(e.code)) return rejected_query_sentence(e.code, e.message);
    return "MongoDB rejected the operation (code " + std::to_string(static_cast<int32_t>(e.code)) +
           "). Check the query and the account's permissions.";
  }
  return "MongoDB operation failed. Check host, database, permissions, query and trusted TLS certificate.";
}

struct MongoConnection::Parts {
  std::unique_ptr<InitiatorContext> context;
  std::optional<connection_transport::SshTunnel> tunnel;
  std::optional<connection_transport::SshTunnel::Attempt> attempt;
  std::string ca_dir;
  mongoc_client_t* client = nullptr;
  ~Parts() {
    if (client) mongoc_client_destroy(client);
    attempt.reset();
    tunnel.reset();
    if (!ca_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(ca_dir, ec);
    }
  }
};

MongoConnection::MongoConnection(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
MongoConnection::MongoConnection(MongoConnection&&) noexcept = default;
MongoConnection& MongoConnection::operator=(MongoConnection&&) noexcept = default;
MongoConnection::~MongoConnection() = default;
mongoc_client_t* MongoConnection::client() const { return parts_->client; }

std::expected<MongoConnection, ConnectionFailure> connect_mongodb_or_failure(
    const wire::ConnectionInput& input, std::shared_ptr<runtime::Interrupt> interrupt) {
  using Kind = ConnectionFailureKind;
  auto failed = [](Kind kind, std::string sentence) { return connection_failed(kind, std::move(sentence)); };
  if (auto ready = init_driver(); !ready) return failed(Kind::kOther, std::move(ready.error()));
  auto parts = std::make_unique<MongoConnection::Parts>();
  parts->context = std::make_unique<InitiatorContext>();
  parts->context->interrupt = interrupt;
  if (input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate)) {
    auto file = write_private_ca_file(*input.ca_certificate);
    if (!file) return failed(Kind::kOther, std::move(file.error()));
    parts->ca_dir = std::filesystem::path(*file).parent_path().string();
    if (input.tls) parts->context->ca_file = *file;
  }
  if (input.tls) parts->context->tls_host = input.host;

  if (input.ssh && input.tls && !is_loopback_name(input.host)) {
    return failed(Kind::kOther, 
        "MongoDB verified TLS over SSH requires a loopback target host (localhost or 127.0.0.1) or a direct TLS "
        "connection.");
  }
  auto route = connection_transport::route_connection(input);
  if (!route) return failed(Kind::kTunnel, std::move(route.error()));
  parts->tunnel = std::move(route->tunnel);
  // The tunnel serves our own client for as long as the client may reconnect.
  if (route->attempt) parts->attempt.emplace(std::move(*route->attempt));
  const std::string seed_host = route->host;
  const uint16_t seed_port = route->port;

  mongoc_uri_t* uri = mongoc_uri_new_for_host_port(seed_host.c_str(), seed_port);
  if (!uri) return failed(Kind::kOther, mongo_error_message({}));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYREADS, false);
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYWRITES, false);
  if (input.ssh) mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true);
  if (!input.user.empty()) {
    mongoc_uri_set_username(uri, input.user.c_str());
    mongoc_uri_set_password(uri, input.password.c_str());
    mongoc_uri_set_auth_source(uri, "admin");
  }
  parts->client = mongoc_client_new_from_uri(uri);
  mongoc_uri_destroy(uri);
  if (!parts->client) return failed(Kind::kOther, mongo_error_message({}));
  mongoc_client_set_error_api(parts->client, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_set_stream_initiator(parts->client, initiate, parts->context.get());

  bson_t ping;
  bson_init(&ping);
  BSON_APPEND_INT32(&ping, "ping", 1);
  bson_error_t error{};
  const bool ok = mongoc_client_command_simple(parts->client, input.database.c_str(), &ping, nullptr, nullptr, &error);
  bson_destroy(&ping);
  if (!ok) {
    if (parts->tunnel) {
      if (auto m = connection_transport::ssh_tunnel_error(*parts->tunnel)) return failed(Kind::kTunnel, std::move(*m));
    }
    const MongoError e = mongo_error_of(error);
    Kind kind = Kind::kOther;
    if (e.domain == MONGOC_ERROR_CLIENT && e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) kind = Kind::kLogin;
    else if (e.domain == MONGOC_ERROR_STREAM || e.domain == MONGOC_ERROR_SERVER_SELECTION) kind = parts->context->connect_failure;
    return failed(kind, mongo_error_message(e));
  }
  return MongoConnection(std::move(parts));
}

Result<MongoConnection> connect_mongodb(const wire::ConnectionInput& input,
                                        std::shared_ptr<runtime::Interrupt> interrupt) {
  auto c = connect_mongodb_or_failure(input, std::move(interrupt));
  if (!c) return fail(std::move(c.error().sentence));
  return std::move(*c);
}

}  // namespace tessary::sources::mongodb
