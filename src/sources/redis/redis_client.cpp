#include "sources/redis/redis_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "connection_transport/connection_transport.hpp"
#include "runtime/interrupt.hpp"
#include "wire/connection.hpp"

namespace tessary::sources::redis {

namespace {

constexpr int kMaxNesting = 32;
constexpr int64_t kMaxBulkBytes = 512LL * 1024 * 1024;

ClientError io_error() { return ClientError{ClientErrorKind::kIo, {}}; }
ClientError interrupted() { return ClientError{ClientErrorKind::kInterrupted, {}}; }

std::string error_code(std::string_view line) {
  return std::string(line.substr(0, line.find(' ')));
}

// Reads one reply at `pos`; with `out` null it only finds the reply's end (no copies), which
// keeps a large reply that arrives in many pieces from being rebuilt on every piece.
ParseStep parse_at(std::string_view buf, std::size_t& pos, Reply* out, int depth) {
  if (pos >= buf.size()) return ParseStep::kIncomplete;
  const std::size_t eol = buf.find("\r\n", pos + 1);
  if (eol == std::string_view::npos) return ParseStep::kIncomplete;
  const char type = buf[pos];
  const std::string_view line = buf.substr(pos + 1, eol - pos - 1);
  auto read_int = [&](int64_t& v) {
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    return ec == std::errc() && p == line.data() + line.size() && !line.empty();
  };
  switch (type) {
    case '+':
    case '-':
      if (out) {
        out->kind = type == '+' ? Reply::Kind::kStatus : Reply::Kind::kError;
        out->text.assign(line);
      }
      pos = eol + 2;
      return ParseStep::kDone;
    case ':': {
      int64_t v = 0;
      if (!read_int(v)) return ParseStep::kBad;
      if (out) {
        out->kind = Reply::Kind::kInteger;
        out->integer = v;
      }
      pos = eol + 2;
      return ParseStep::kDone;
    }
    case '$': {
      int64_t len = 0;
      if (!read_int(len) || len < -1 || len > kMaxBulkBytes) return ParseStep::kBad;
      if (len == -1) {
        if (out) out->kind = Reply::Kind::kNil;
        pos = eol + 2;
        return ParseStep::kDone;
      }
      const std::size_t start = eol + 2;
      const auto n = static_cast<std::size_t>(len);
      if (buf.size() < start + n + 2) return ParseStep::kIncomplete;
      if (buf.substr(start + n, 2) != "\r\n") return ParseStep::kBad;
      if (out) {
        out->kind = Reply::Kind::kBulk;
        out->text.assign(buf.substr(start, n));
      }
      pos = start + n + 2;
      return ParseStep::kDone;
    }
    case '*': {
      int64_t count = 0;
      if (!read_int(count) || count < -1) return ParseStep::kBad;
      if (count == -1) {
        if (out) out->kind = Reply::Kind::kNil;
        pos = eol + 2;
        return ParseStep::kDone;
      }
      if (depth >= kMaxNesting || count > (int64_t{1} << 32)) return ParseStep::kBad;
      std::size_t p = eol + 2;
      Reply arr;
      arr.kind = Reply::Kind::kArray;
      for (int64_t i = 0; i < count; ++i) {
        Reply item;
        ParseStep s = parse_at(buf, p, out ? &item : nullptr, depth + 1);
        if (s != ParseStep::kDone) return s;
        if (out) arr.items.push_back(std::move(item));
      }
      if (out) *out = std::move(arr);
      pos = p;
      return ParseStep::kDone;
    }
    default:
      return ParseStep::kBad;
  }
}

// ---- Streams --------------------------------------------------------------------------------

// A socket descriptor closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` or the interrupt fires.
std::expected<void, ClientError> wait_ready(int fd, short events, const runtime::Interrupt* stop) {
  while (true) {
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    int r = ::poll(p, stop ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    if (stop && (p[1].revents & POLLIN)) return std::unexpected(interrupted());
    if (p[0].revents) return {};
  }
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A socket, or the two pipes of an ssh process (which it owns and stops when dropped).
class FdStream final : public ByteStream {
 public:
  FdStream(OwnedFd socket, std::shared_ptr<runtime::Interrupt> stop)
      : socket_(std::move(socket)), read_fd_(socket_.get()), write_fd_(socket_.get()),
        stop_(std::move(stop)) {}
  FdStream(connection_transport::SshForward forward, std::shared_ptr<runtime::Interrupt> stop)
      : forward_(std::move(forward)), stop_(std::move(stop)) {
    read_fd_ = forward_->output_fd();
    write_fd_ = forward_->input_fd();
    set_nonblocking(read_fd_);
    set_nonblocking(write_fd_);
  }

  std::expected<std::size_t, ClientError> read_some(char* buffer, std::size_t size) override {
    while (true) {
      if (stop_ && stop_->fired()) return std::unexpected(interrupted());
      ssize_t n = ::read(read_fd_, buffer, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return std::unexpected(io_error());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(io_error());
      if (auto w = wait_ready(read_fd_, POLLIN, stop_.get()); !w) return std::unexpected(w.error());
    }
  }

  std::expected<void, ClientError> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (stop_ && stop_->fired()) return std::unexpected(interrupted());
      ssize_t n = socket_ ? ::send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                          : ::write(write_fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto w = wait_ready(write_fd_, POLLOUT, stop_.get()); !w) {
          return std::unexpected(w.error());
        }
        continue;
      }
      return std::unexpected(io_error());
    }
    return {};
  }

  const connection_transport::SshForward* forward() const {
    return forward_ ? &*forward_ : nullptr;
  }

 private:
  OwnedFd socket_;
  std::optional<connection_transport::SshForward> forward_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::shared_ptr<runtime::Interrupt> stop_;
};

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

// TLS over any byte stream through memory BIOs: the raw stream does all waiting, so the same
// code serves a socket and the ssh pipes, and interrupts reach the handshake too.
class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> raw, std::unique_ptr<SSL, SslDeleter> ssl, BIO* in, BIO* out)
      : raw_(std::move(raw)), ssl_(std::move(ssl)), in_(in), out_(out) {}

  std::expected<void, ClientError> handshake() {
    while (true) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_.get());
      if (auto f = flush(); !f) return f;
      if (r == 1) return {};
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return std::unexpected(io_error());
      if (auto f = feed(); !f) return f;
    }
  }

  std::expected<std::size_t, ClientError> read_some(char* buffer, std::size_t size) override {
    while (true) {
      ERR_clear_error();
      int r = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (auto f = flush(); !f) return std::unexpected(f.error());
      if (r > 0) return static_cast<std::size_t>(r);
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return std::unexpected(io_error());
      if (auto f = feed(); !f) return std::unexpected(f.error());
    }
  }

  std::expected<void, ClientError> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ERR_clear_error();
      int r = SSL_write(ssl_.get(), bytes.data(),
                        static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      if (auto f = flush(); !f) return f;
      if (r > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return std::unexpected(io_error());
      if (auto f = feed(); !f) return f;
    }
    return {};
  }

 private:
  std::expected<void, ClientError> flush() {
    char buf[16384];
    while (BIO_ctrl_pending(out_) > 0) {
      int n = BIO_read(out_, buf, sizeof buf);
      if (n <= 0) break;
      if (auto w = raw_->write_all({buf, static_cast<std::size_t>(n)}); !w) return w;
    }
    return {};
  }
  std::expected<void, ClientError> feed() {
    char buf[16384];
    auto n = raw_->read_some(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    BIO_write(in_, buf, static_cast<int>(*n));
    return {};
  }

  std::unique_ptr<ByteStream> raw_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
};

// A TLS client context on the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured,
// as everywhere OpenSSL reads its default paths), with peer verification on.
std::unique_ptr<SSL_CTX, SslCtxDeleter> make_tls_context() {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Wraps `raw` in TLS for `host` (a name is sent as SNI and checked against the certificate; an
// address literal is checked against its IP entries) and runs the handshake.
std::expected<std::unique_ptr<ByteStream>, ClientError> start_tls(SSL_CTX* ctx,
                                                                  std::unique_ptr<ByteStream> raw,
                                                                  const std::string& host) {
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx));
  if (!ssl) return std::unexpected(io_error());
  in6_addr a6;
  in_addr a4;
  const bool literal = inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
                       inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      return std::unexpected(io_error());
    }
  } else {
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) {
      return std::unexpected(io_error());
    }
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return std::unexpected(io_error());
  }
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  auto tls = std::make_unique<TlsStream>(std::move(raw), std::move(ssl), in, out);
  if (auto h = tls->handshake(); !h) return std::unexpected(h.error());
  return std::unique_ptr<ByteStream>(std::move(tls));
}

std::expected<OwnedFd, ClientError> tcp_connect(const std::string& host, uint16_t port,
                                                          const runtime::Interrupt* stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
    return std::unexpected(io_error());
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    OwnedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   ai->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      if (auto w = wait_ready(fd.get(), POLLOUT, stop); !w) {
        if (w.error().kind == ClientErrorKind::kInterrupted) return std::unexpected(w.error());
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return std::unexpected(io_error());
}

// An optional sign and at least one ASCII digit, within the signed 64-bit range.
std::optional<int64_t> database_index(std::string_view t) {
  std::string_view digits = t;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (t.starts_with('+')) t.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// AUTH (when a password is set) and SELECT (when the index is not 0) on a fresh connection.
std::expected<void, ClientError> log_in(RedisConnection& c, const wire::ConnectionInput& input,
                                        int64_t db) {
  if (!input.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!input.user.empty()) auth.push_back(input.user);
    auth.push_back(input.password);
    auto r = c.command(auth);
    if (!r) {
      if (r.error().kind == ClientErrorKind::kServer) {
        return std::unexpected(ClientError{ClientErrorKind::kAuth, r.error().code});
      }
      return std::unexpected(r.error());
    }
  }
  if (db != 0) {
    auto r = c.command({"SELECT", std::to_string(db)});
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

ParseStep parse_reply(std::string_view buf, std::size_t& pos, Reply& out) {
  std::size_t p = pos;
  ParseStep s = parse_at(buf, p, nullptr, 0);
  if (s != ParseStep::kDone) return s;
  p = pos;
  Reply r;
  s = parse_at(buf, p, &r, 0);
  out = std::move(r);
  pos = p;
  return s;
}

std::string encode_command(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

std::string redis_error_message(const ClientError& error) {
  switch (error.kind) {
    case ClientErrorKind::kAuth:
      return "Redis login denied. Check username/password and ACL permissions.";
    case ClientErrorKind::kIo:
      return "Redis could not be reached. Check the host and port, that the server is running, "
             "and TLS settings.";
    case ClientErrorKind::kServer:
      if (error.code == "WRONGTYPE") {
        return "This key holds a different type (WRONGTYPE). Check it with TYPE, then read "
               "strings with GET, hashes with HSCAN, lists with LRANGE, sets with SSCAN and "
               "sorted sets with ZRANGE.";
      }
      // A login the server still misses is a refused login, whichever command met it.
      if (error.code == "NOAUTH" || error.code == "WRONGPASS") {
        return "Redis login denied. Check username/password and ACL permissions.";
      }
      break;
    case ClientErrorKind::kProtocol:
    case ClientErrorKind::kInterrupted:
      break;
  }
  return "Redis command failed. Check host, selected database, key type, ACL permissions and TLS "
         "trust.";
}

RedisConnection::RedisConnection(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
RedisConnection::RedisConnection(RedisConnection&&) noexcept = default;
RedisConnection& RedisConnection::operator=(RedisConnection&&) noexcept = default;
RedisConnection::~RedisConnection() = default;

ReplyResult RedisConnection::command(const std::vector<std::string>& args) {
  if (auto w = stream_->write_all(encode_command(args)); !w) return std::unexpected(w.error());
  while (true) {
    Reply reply;
    ParseStep s = parse_reply(buffer_, pos_, reply);
    if (s == ParseStep::kBad) return std::unexpected(ClientError{ClientErrorKind::kProtocol, {}});
    if (s == ParseStep::kDone) {
      if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      if (reply.kind == Reply::Kind::kError) {
        return std::unexpected(ClientError{ClientErrorKind::kServer, error_code(reply.text)});
      }
      return reply;
    }
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    auto n = stream_->read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    buffer_.append(chunk, *n);
  }
}

Result<RedisConnection> connect_redis(const wire::ConnectionInput& input,
                                      std::shared_ptr<runtime::Interrupt> interrupt) {
  if (input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate)) {
    return fail("Redis private CA certificates must be installed in system trust for this "
                "connector.");
  }
  const auto db = database_index(input.database);
  if (!db) {
    return fail("Redis database must be an index between 0 and 15 (or the configured server "
                "limit).");
  }
  std::unique_ptr<ByteStream> stream;
  if (!input.ssh) {
    auto fd = tcp_connect(input.host, input.port, interrupt.get());
    if (!fd) return fail(redis_error_message(fd.error()));
    stream = std::make_unique<FdStream>(std::move(*fd), interrupt);
    if (input.tls) {
      auto ctx = make_tls_context();
      if (!ctx) return fail(redis_error_message(io_error()));
      auto tls = start_tls(ctx.get(), std::move(stream), input.host);
      if (!tls) return fail(redis_error_message(tls.error()));
      stream = std::move(*tls);
    }
    RedisConnection c(std::move(stream));
    if (auto r = log_in(c, input, *db); !r) return fail(redis_error_message(r.error()));
    if (auto r = c.command({"PING"}); !r) return fail(redis_error_message(r.error()));
    return c;
  }

  auto forward = connection_transport::build_ssh_command(*input.ssh, input.host, input.port);
  if (!forward) return fail(std::move(forward.error()));
  // The ssh process's own account of a failure is kept for the set-up steps below.
  const connection_transport::SshDiagnostics diagnostics = forward->diagnostics();
  stream = std::make_unique<FdStream>(std::move(*forward), interrupt);
  if (input.tls) {
    auto ctx = make_tls_context();
    if (!ctx) return fail("Redis TLS transport unavailable.");
    auto tls = start_tls(ctx.get(), std::move(stream), input.host);
    if (!tls) {
      if (auto m = connection_transport::ssh_tunnel_failure_message(diagnostics)) return fail(*m);
      return fail("Redis TLS handshake failed over SSH. Check host and server certificate.");
    }
    stream = std::move(*tls);
  }
  RedisConnection c(std::move(stream));
  if (auto r = log_in(c, input, *db); !r) {
    if (auto m = connection_transport::ssh_tunnel_failure_message(diagnostics)) return fail(*m);
    return fail(redis_error_message(r.error()));
  }
  if (auto r = c.command({"PING"}); !r) return fail(redis_error_message(r.error()));
  return c;
}

}  // namespace tessary::sources::redis
