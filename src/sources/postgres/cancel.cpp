// The cancel request: the protocol's 16-byte CancelRequest for a session's backend, sent over a
// new short connection by the session's own route. libpq 15 sends it without TLS and with no
// time limit, so it is written here: TLS as the session had it (same trust set and client
// identity, server name = the configured host), every wait bounded by the caller's deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "connection_transport/connection_transport.hpp"
#include "runtime/digest.hpp"
#include "sources/postgres/postgres_client.hpp"
#include "sources/postgres/tls/postgres_tls.hpp"

namespace tessary::postgres {

namespace {

using namespace std::chrono_literals;
namespace ct = connection_transport;

constexpr auto kCancelLimit = 2s;

int ms_until(runtime::SteadyTime deadline) {
  auto left = runtime::real_instant(deadline) - std::chrono::steady_clock::now();
  if (left <= 0ns) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for `events` on `fd` until the deadline.
bool wait_fd(int fd, short events, runtime::SteadyTime deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Result<void> write_all(int fd, const unsigned char* data, size_t size, runtime::SteadyTime deadline) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return fail("write timed out");
      continue;
    }
    return fail("write failed");
  }
  return {};
}

Result<unsigned char> read_byte(int fd, runtime::SteadyTime deadline) {
  while (true) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0) return fail("connection closed");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("read failed");
    if (!wait_fd(fd, POLLIN, deadline)) return fail("read timed out");
  }
}

void put_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

const std::string* param(const postgres_tls::PostgresTlsConnector& tls, std::string_view key) {
  for (const auto& [k, v] : tls.libpq_params()) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The session's TLS settings as an OpenSSL context: the same trust file, protocol floor and
// client identity that libpq was given.
Result<std::unique_ptr<SSL_CTX, SslCtxDeleter>> tls_context(
    const postgres_tls::PostgresTlsConnector& tls) {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("TLS unavailable");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  bool ok = true;
  if (const auto* roots = param(tls, "sslrootcert")) {
    ok = SSL_CTX_load_verify_locations(ctx.get(), roots->c_str(), nullptr) == 1;
  } else {
    ok = SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
  }
  auto version = [](const std::string* v) {
    if (!v) return 0;
    if (*v == "TLSv1.2") return TLS1_2_VERSION;
    if (*v == "TLSv1.3") return TLS1_3_VERSION;
    return 0;
  };
  if (int v = version(param(tls, "ssl_min_protocol_version"))) {
    ok = ok && SSL_CTX_set_min_proto_version(ctx.get(), v) == 1;
  }
  if (int v = version(param(tls, "ssl_max_protocol_version"))) {
    ok = ok && SSL_CTX_set_max_proto_version(ctx.get(), v) == 1;
  }
  const auto* cert = param(tls, "sslcert");
  const auto* key = param(tls, "sslkey");
  if (cert && key) {
    ok = ok && SSL_CTX_use_certificate_chain_file(ctx.get(), cert->c_str()) == 1 &&
         SSL_CTX_use_PrivateKey_file(ctx.get(), key->c_str(), SSL_FILETYPE_PEM) == 1;
  }
  ERR_clear_error();
  if (!ok) return fail("TLS settings could not be loaded");
  return ctx;
}

// Drives one TLS operation over non-blocking descriptors until it completes or the deadline.
template <class Op>
Result<void> tls_step(SSL* ssl, int read_fd, int write_fd, runtime::SteadyTime deadline, Op op) {
  while (true) {
    int r = op();
    if (r > 0) return {};
    int err = SSL_get_error(ssl, r);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) {
      if (!wait_fd(read_fd, POLLIN, deadline)) return fail("TLS timed out");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(write_fd, POLLOUT, deadline)) return fail("TLS timed out");
    } else {
      return fail("TLS failed");
    }
  }
}

// The request over a connected byte stream: the TLS request and handshake when the session used
// TLS, then the 16 bytes.
Result<void> send_request(int read_fd, int write_fd, SSL_CTX* ctx, const CancelKey& key,
                          runtime::SteadyTime deadline) {
  unsigned char request[16];
  put_be32(request, 16);
  put_be32(request + 4, 80877102);
  put_be32(request + 8, static_cast<uint32_t>(key.backend_pid));
  put_be32(request + 12, static_cast<uint32_t>(key.secret_key));
  if (!key.tls) return write_all(write_fd, request, sizeof request, deadline);

  unsigned char ssl_request[8];
  put_be32(ssl_request, 8);
  put_be32(ssl_request + 4, 80877103);
  if (auto w = write_all(write_fd, ssl_request, sizeof ssl_request, deadline); !w) return w;
  auto answer = read_byte(read_fd, deadline);
  if (!answer) return fail(answer.error());
  if (*answer != 'S') return fail("server refused TLS");

  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx));
  if (!ssl) return fail("TLS unavailable");
  BIO* rbio = BIO_new_fd(read_fd, BIO_NOCLOSE);
  BIO* wbio = read_fd == write_fd ? rbio : BIO_new_fd(write_fd, BIO_NOCLOSE);
  if (!rbio || !wbio) return fail("TLS unavailable");
  // With one BIO for both directions SSL_set_bio takes a single reference.
  SSL_set_bio(ssl.get(), rbio, wbio);
  in6_addr ip6;
  in_addr ip4;
  bool literal = inet_pton(AF_INET, key.host.c_str(), &ip4) == 1 ||
                 inet_pton(AF_INET6, key.host.c_str(), &ip6) == 1;
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl.get());
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(vp, key.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), key.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(vp, key.host.c_str(), key.host.size());
  }
  if (auto h = tls_step(ssl.get(), read_fd, write_fd, deadline, [&] { return SSL_connect(ssl.get()); });
      !h) {
    return h;
  }
  return tls_step(ssl.get(), read_fd, write_fd, deadline,
                  [&] { return SSL_write(ssl.get(), request, sizeof request); });
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What every cancel request of a session needs beside its key: the TLS context when the session
// used TLS. Reading the trust set (the system roots and the private CA) is by far the costly
// part of a request, so contexts are prepared once per TLS setting and shared: a context serves
// several connections at once.
struct CancelRoute {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

Result<std::shared_ptr<const CancelRoute>> prepare_cancel_route(const wire::ConnectionInput& input) {
  auto route = std::make_shared<CancelRoute>();
  auto tls = postgres_tls::postgres_tls_for(input);
  if (!tls) return fail(tls.error());
  auto c = tls_context(*tls);
  tls->remove_files();
  if (!c) return fail(c.error());
  route->ctx = std::move(*c);
  return route;
}

// The TLS settings a route is built from, as one digest: the CA text, the system trust file's
// identity (a replaced store gets a new route), the managed profile (it
// changes the protocol bounds) and the client identity file by path, size and change time, so
// that a replaced file gets a new route. The passphrase is left out: a wrong one fails the
// connect before any cancel.
std::string route_id(const wire::ConnectionInput& input) {
  std::string k;
  auto add = [&k](std::string_view part) {
    k += std::to_string(part.size());
    k += ':';
    k += part;
  };
  add(input.ca_certificate ? *input.ca_certificate : std::string_view("-"));
  add(postgres_tls::system_roots_identity());
  add(input.managed_profile ? std::to_string(static_cast<int>(input.managed_profile->provider)) : "-");
  if (input.client_identity) {
    add(input.client_identity->path);
    struct stat st {};
    if (::stat(input.client_identity->path.c_str(), &st) == 0) {
      add(std::to_string(st.st_size) + "/" + std::to_string(st.st_ctim.tv_sec) + "." +
          std::to_string(st.st_ctim.tv_nsec));
    }
  }
  return runtime::sha256_hex(k);
}

// Prepared routes for the life of the process (never destroyed: pool threads may still send a
// request while the process ends). Few TLS settings exist at once; the table starts over when
// it is full.
struct RouteTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const CancelRoute>> routes;
  std::unordered_set<std::string> preparing;
};
constexpr size_t kMaxRoutes = 32;

RouteTable& route_table() {
  static auto* table = new RouteTable;
  return *table;
}

std::shared_ptr<const CancelRoute> known_route(const std::string& id) {
  auto& t = route_table();
  std::lock_guard lock(t.mu);
  auto it = t.routes.find(id);
  return it == t.routes.end() ? nullptr : it->second;
}

void keep_route(const std::string& id, std::shared_ptr<const CancelRoute> route) {
  auto& t = route_table();
  std::lock_guard lock(t.mu);
  if (t.routes.size() >= kMaxRoutes) t.routes.clear();
  t.routes[id] = std::move(route);
}

Result<std::shared_ptr<const CancelRoute>> cancel_route(const wire::ConnectionInput& input,
                                                        const CancelKey& key) {
  if (!key.tls) return std::make_shared<const CancelRoute>();
  const std::string id = route_id(input);
  if (auto known = known_route(id)) return known;
  auto route = prepare_cancel_route(input);
  if (!route) return fail(route.error());
  keep_route(id, *route);
  return route;
}

Result<void> send_cancel_by(const wire::ConnectionInput& input, const CancelKey& key,
                            const CancelRoute& route, runtime::SteadyTime deadline) {
  SSL_CTX* ctx = route.ctx.get();
  if (input.ssh) {
    auto forward = ct::build_ssh_command(*input.ssh, input.host, input.port);
    if (!forward) return fail(forward.error());
    auto holder = forward->process();
    set_nonblocking(forward->input_fd());
    set_nonblocking(forward->output_fd());
    auto sent = send_request(forward->output_fd(), forward->input_fd(), ctx, key, deadline);
    if (!sent) {
      ct::stop_ssh_tunnel(holder);
      return sent;
    }
    // The ssh process ends once the server has read the request and closed the connection.
    auto waited = runtime::race([holder] { return ct::forward_cancel_over_ssh(holder); }, nullptr,
                                deadline, [holder] { ct::stop_ssh_tunnel(holder); });
    ct::stop_ssh_tunnel(holder);
    if (waited.end != runtime::RaceEnd::kFinished || !waited.value) return fail("ssh wait ended");
    return *waited.value;
  }

  if (!key.address) return fail("no server address");
  Fd sock{::socket(key.address->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0) return fail("socket failed");
  int rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*key.address), key.address_len);
  if (rc != 0) {
    if (errno != EINPROGRESS) return fail("connect failed");
    if (!wait_fd(sock.fd, POLLOUT, deadline)) return fail("connect timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return fail("connect failed");
    }
  }
  return send_request(sock.fd, sock.fd, ctx, key, deadline);
}

}  // namespace

Result<void> send_postgres_cancel(const wire::ConnectionInput& input, const CancelKey& key,
                                  runtime::SteadyTime deadline) {
  auto route = cancel_route(input, key);
  if (!route) return fail(route.error());
  return send_cancel_by(input, key, **route, deadline);
}

void prepare_postgres_cancel(const wire::ConnectionInput& input) {
  if (!input.tls) return;
  std::string id = route_id(input);
  {
    auto& t = route_table();
    std::lock_guard lock(t.mu);
    if (t.routes.contains(id) || !t.preparing.insert(id).second) return;
  }
  auto prepare = [input, id] {
    if (auto route = prepare_cancel_route(input)) keep_route(id, std::move(*route));
    auto& t = route_table();
    std::lock_guard lock(t.mu);
    t.preparing.erase(id);
  };
  if (!runtime::blocking_pool().spawn(prepare)) {
    auto& t = route_table();
    std::lock_guard lock(t.mu);
    t.preparing.erase(id);
  }
}

void cancel_streaming_postgres_statement(const wire::ConnectionInput& input, const CancelKey& key) {
  auto route = cancel_route(input, key);
  if (!route) return;
  [[maybe_unused]] auto sent = send_cancel_by(input, key, **route, runtime::deadline_after(kCancelLimit));
}

void cancel_postgres_backend(const wire::ConnectionInput& input, const CancelKey& key) {
  auto route = cancel_route(input, key);
  if (!route) return;
  [[maybe_unused]] auto first = send_cancel_by(input, key, **route, runtime::deadline_after(kCancelLimit));
  // The first request can reach the backend while it still waits for the rest of a command
  // abandoned as it was being sent, and PostgreSQL ignores a cancel then: a few more follow,
  // spaced out over the request's bound. Every caller discards the session, so a late request
  // can stop nothing else.
  auto again = [input = std::make_shared<const wire::ConnectionInput>(input), key, route = *route] {
    for (auto gap : {100ms, 200ms, 400ms, 800ms}) {
      std::this_thread::sleep_for(gap);
      [[maybe_unused]] auto r = send_cancel_by(*input, key, *route, runtime::deadline_after(kCancelLimit));
    }
  };
  (void)runtime::blocking_pool().spawn(again);
}

namespace {

// One cancel request sent apart from the caller's thread, so that requests can overlap: on a
// loaded machine one request can take most of a second, and the one that lands after the
// statement has reached the backend is the one that counts.
void send_cancel_apart(const std::shared_ptr<const wire::ConnectionInput>& input, const CancelKey& key,
                       const std::shared_ptr<const CancelRoute>& route, runtime::SteadyTime deadline) {
  auto attempt = [input, key, route, deadline] {
    [[maybe_unused]] auto r = send_cancel_by(*input, key, *route, deadline);
  };
  if (!runtime::blocking_pool().spawn(attempt)) attempt();  // the pools are stopping: inline
}

// Repeats cancel requests (a new one every `every`, each bounded by `until`) until the client's
// commands are answered or `until` passes; true when they were answered. Without a route (its
// TLS settings could not be loaded) no request can be sent: it only waits.
bool cancel_until_answered(const std::shared_ptr<const wire::ConnectionInput>& input,
                           PostgresClient& client, const CancelKey& key,
                           const std::shared_ptr<const CancelRoute>& route,
                           std::chrono::milliseconds every, runtime::SteadyTime until) {
  while (true) {
    if (route) send_cancel_apart(input, key, route, until);
    const auto next = std::min(until, runtime::deadline_after(every));
    if (client.wait_answered(next)) return true;
    if (runtime::steady_now() >= until) return false;
  }
}

}  // namespace

bool stop_postgres_statement_until(const wire::ConnectionInput& input, PostgresClient& client,
                                   const std::optional<CancelKey>& key, runtime::SteadyTime until) {
  if (!client.stop_sending()) return true;
  if (!key) return false;
  auto shared_input = std::make_shared<const wire::ConnectionInput>(input);
  std::shared_ptr<const CancelRoute> route;
  if (auto prepared = cancel_route(input, *key)) route = std::move(*prepared);
  return cancel_until_answered(shared_input, client, *key, route, std::chrono::milliseconds(100), until);
}

sources::ServerStatementToken track_postgres_statement(const wire::ConnectionInput& input,
                                                       const PostgresClientPtr& client) {
  auto shared_input = std::make_shared<const wire::ConnectionInput>(input);
  std::weak_ptr<PostgresClient> weak = client;
  return sources::track_server_statement([shared_input, weak](runtime::SteadyTime until) {
    if (auto c = weak.lock()) (void)stop_postgres_statement_until(*shared_input, *c, c->cancel_key(), until);
  });
}

bool end_postgres_statement(const wire::ConnectionInput& input, PostgresClientPtr client,
                            const std::optional<CancelKey>& key) {
  // Between two commands of a step (the prologue done, the statement not yet sent) nothing is
  // unanswered: stopping the sending is enough, the statement never reaches the server.
  if (!client->stop_sending()) {
    client->interrupt();
    return true;
  }
  if (!key) {
    client->interrupt();
    return false;
  }
  // PostgreSQL ignores a cancel that arrives while the backend waits for a command, so a request
  // sent while the statement is still on its way is lost: requests are repeated, overlapping,
  // until the server has answered the command, within the one bound of a cancel request.
  const auto until = runtime::deadline_after(kCancelLimit);
  auto shared_input = std::make_shared<const wire::ConnectionInput>(input);
  std::shared_ptr<const CancelRoute> route;
  if (auto prepared = cancel_route(input, *key)) route = std::move(*prepared);
  if (cancel_until_answered(shared_input, *client, *key, route, std::chrono::milliseconds(100), until)) {
    client->interrupt();
    return true;
  }
  // The caller answers now. The requests go on apart for as long as the server's own statement
  // time-out could let the statement run, and the session ends once it was answered.
  static constexpr auto kKeepTrying = std::chrono::seconds(12);
  auto rest = [shared_input, client, key = *key, route] {
    cancel_until_answered(shared_input, *client, key, route, std::chrono::milliseconds(250),
                          runtime::deadline_after(kKeepTrying));
    client->interrupt();
  };
  if (!runtime::blocking_pool().spawn(rest)) client->interrupt();
  return false;
}

}  // namespace tessary::postgres
