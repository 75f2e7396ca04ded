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
#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "connection_transport/connection_transport.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/invariant.hpp"
#include "wire/connection.hpp"

namespace tessary::sources::redis {

namespace {

constexpr int kMaxNesting = 32;
constexpr int64_t kMaxBulkBytes = 512LL * 1024 * 1024;
// A socket's receive buffer: a reply of the 2 MiB of cell text a read keeps, with its framing
// (the system may cap it lower).
constexpr int kReceiveBufferBytes = 4 << 20;

constexpr std::string_view kReplyTooLarge =
    "Redis reply exceeds its 32 MiB bound. Read fewer keys or a shorter range.";

ClientError io_error() { return ClientError{ClientErrorKind::kIo, {}}; }
ClientError interrupted() { return ClientError{ClientErrorKind::kInterrupted, {}}; }

std::string error_code(std::string_view line) {
  return std::string(line.substr(0, line.find(' ')));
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

// Milliseconds for poll() until `deadline` on the (possibly sped-up) steady clock; -1 for none.
int poll_timeout(runtime::SteadyTime deadline) {
  if (deadline == runtime::SteadyTime::max()) return -1;
  const auto left = runtime::real_instant(deadline) - runtime::SteadyClock::now();
  if (left <= runtime::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Waits until `fd` is ready for `events`, the interrupt fires or the deadline passes (kIo, as a
// timed-out socket is).
std::expected<void, ClientError> wait_ready(int fd, short events, const runtime::Interrupt* stop,
                                            runtime::SteadyTime deadline) {
  while (true) {
    if (deadline != runtime::SteadyTime::max() && runtime::steady_now() >= deadline) {
      return std::unexpected(io_error());
    }
    pollfd p[2] = {{fd, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    int r = ::poll(p, stop ? 2 : 1, poll_timeout(deadline));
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
      if (auto w = wait_ready(read_fd_, POLLIN, stop_.get(), deadline_); !w) {
        return std::unexpected(w.error());
      }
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
        if (auto w = wait_ready(write_fd_, POLLOUT, stop_.get(), deadline_); !w) {
          return std::unexpected(w.error());
        }
        continue;
      }
      return std::unexpected(io_error());
    }
    return {};
  }

  void set_deadline(runtime::SteadyTime deadline) override { deadline_ = deadline; }

  const connection_transport::SshForward* forward() const {
    return forward_ ? &*forward_ : nullptr;
  }

 private:
  OwnedFd socket_;
  std::optional<connection_transport::SshForward> forward_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::shared_ptr<runtime::Interrupt> stop_;
  runtime::SteadyTime deadline_ = runtime::SteadyTime::max();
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

  void set_deadline(runtime::SteadyTime deadline) override { raw_->set_deadline(deadline); }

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
                                                const runtime::Interrupt* stop,
                                                runtime::SteadyTime deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list) {
    return std::unexpected(ClientError{ClientErrorKind::kIo, {}, ConnectionFailureKind::kNotFound});
  }
  // The reason of the last address tried, if every one fails.
  ConnectionFailureKind last = ConnectionFailureKind::kOther;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    OwnedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   ai->ai_protocol));
    if (!fd) continue;
    // Room for a whole capped reply before the connection opens: a fresh connection starts with
    // a small receive window that grows only as the reply is read, so the server would send a
    // large reply in small steps, each waiting for the reader's window update (and, on the
    // local machine, sending it from the reader's own system call).
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = connect_errno_kind(errno);
        continue;
      }
      if (auto w = wait_ready(fd.get(), POLLOUT, stop, deadline); !w) {
        if (w.error().kind == ClientErrorKind::kInterrupted) return std::unexpected(w.error());
        if (runtime::steady_now() >= deadline) {
          ClientError timed_out = w.error();
          timed_out.connect = ConnectionFailureKind::kTimedOut;
          return std::unexpected(timed_out);
        }
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        last = connect_errno_kind(err);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return std::unexpected(ClientError{ClientErrorKind::kIo, {}, last});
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
// AUTH when there is a password, SELECT when the database is not 0, and the proving PING, sent
// together: their replies are looked at in that order, so the first failure is the one reported
// as when each waited for the one before it. `proving` tells a failure of the PING from one of
// the login.
struct LoginFailure {
  ClientError error;
  bool proving = false;
};

std::expected<void, LoginFailure> log_in(RedisConnection& c, const wire::ConnectionInput& input,
                                         int64_t db) {
  std::vector<std::vector<std::string>> steps;
  const bool auth = !input.password.empty();
  if (auth) {
    std::vector<std::string> args{"AUTH"};
    if (!input.user.empty()) args.push_back(input.user);
    args.push_back(input.password);
    steps.push_back(std::move(args));
  }
  if (db != 0) steps.push_back({"SELECT", std::to_string(db)});
  steps.push_back({"PING"});
  auto replies = c.pipeline(steps);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i]) continue;
    if (auth && i == 0 && replies[i].error().kind == ClientErrorKind::kServer) {
      return std::unexpected(LoginFailure{{ClientErrorKind::kAuth, replies[i].error().code}});
    }
    return std::unexpected(LoginFailure{replies[i].error(), i + 1 == replies.size()});
  }
  return {};
}

}  // namespace

ReplyParser::ReplyParser(std::size_t budget) : budget_(budget) {}

bool ReplyParser::charge(std::size_t bytes) {
  // What was spent was charged against the budget, so the difference never wraps.
  if (NEVER(spent_ > budget_)) return false;
  if (bytes > budget_ - spent_) return false;
  spent_ += bytes;
  return true;
}

ParseStep ReplyParser::complete(Reply r) {
  while (true) {
    if (stack_.empty()) {
      done_ = std::move(r);
      return ParseStep::kDone;
    }
    Frame& top = stack_.back();
    if (sink_ && stack_.size() == 1) {
      (*sink_)(r);
    } else {
      top.node.items.push_back(std::move(r));
    }
    // A frame is pushed with at least one element to come and popped when none is left.
    if (NEVER(top.remaining <= 0)) return ParseStep::kBad;
    if (--top.remaining > 0) return ParseStep::kIncomplete;
    r = std::move(top.node);
    stack_.pop_back();
  }
}

ParseStep ReplyParser::element_taken() {
  Frame& top = stack_.back();
  if (NEVER(top.remaining <= 0)) return ParseStep::kBad;
  if (--top.remaining > 0) return ParseStep::kIncomplete;
  Reply r = std::move(top.node);
  stack_.pop_back();
  return complete(std::move(r));
}

ParseStep ReplyParser::on_line(std::string_view line) {
  if (line.empty()) return ParseStep::kBad;
  if (stack_.empty() && !charge(sizeof(Reply))) return ParseStep::kTooLarge;
  if (!charge(line.size() + 2)) return ParseStep::kTooLarge;
  const char type = line[0];
  const std::string_view rest = line.substr(1);
  auto read_int = [&](int64_t& v) {
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    return ec == std::errc() && p == rest.data() + rest.size() && !rest.empty();
  };
  Reply leaf;
  switch (type) {
    case '+':
    case '-':
      leaf.kind = type == '+' ? Reply::Kind::kStatus : Reply::Kind::kError;
      leaf.text.assign(rest);
      return complete(std::move(leaf));
    case ':':
      if (!read_int(leaf.integer)) return ParseStep::kBad;
      leaf.kind = Reply::Kind::kInteger;
      return complete(std::move(leaf));
    case '$': {
      int64_t len = 0;
      if (!read_int(len) || len < -1 || len > kMaxBulkBytes) return ParseStep::kBad;
      if (len == -1) return complete(std::move(leaf));  // nil
      // Refused on its declared length, before any of it is read.
      if (!charge(static_cast<std::size_t>(len) + 2)) return ParseStep::kTooLarge;
      bulk_ = Reply{};
      bulk_.kind = Reply::Kind::kBulk;
      bulk_left_ = static_cast<std::size_t>(len);
      crlf_seen_ = 0;
      mode_ = len > 0 ? Mode::kBulk : Mode::kBulkEnd;
      return ParseStep::kIncomplete;
    }
    case '*': {
      int64_t count = 0;
      if (!read_int(count) || count < -1) return ParseStep::kBad;
      if (count == -1) return complete(std::move(leaf));  // nil
      if (stack_.size() >= static_cast<std::size_t>(kMaxNesting) || count > (int64_t{1} << 32)) {
        return ParseStep::kBad;
      }
      // The elements' records are counted when the array announces them, so a count beyond the
      // budget ends the reply at its first line.
      if (static_cast<uint64_t>(count) > (budget_ - spent_) / sizeof(Reply) ||
          !charge(static_cast<std::size_t>(count) * sizeof(Reply))) {
        return ParseStep::kTooLarge;
      }
      leaf.kind = Reply::Kind::kArray;
      if (count == 0) return complete(std::move(leaf));
      if (!sink_ || !stack_.empty()) leaf.items.reserve(static_cast<std::size_t>(count));
      stack_.push_back(Frame{std::move(leaf), count});
      return ParseStep::kIncomplete;
    }
    default:
      return ParseStep::kBad;
  }
}

ParseStep ReplyParser::feed(std::string_view data, std::size_t& used) {
  std::size_t i = 0;
  while (i < data.size()) {
    if (mode_ == Mode::kBulk) {
      // A bulk with nothing left has moved on to its CR LF.
      if (NEVER(bulk_left_ == 0)) return ParseStep::kBad;
      const std::size_t n = std::min(bulk_left_, data.size() - i);
      const bool streamed = texts_ && sink_ && stack_.size() == 1;
      if (streamed && bulk_.text.empty() && n == bulk_left_ && data.size() - i - n >= 2 &&
          data[i + n] == '\r' && data[i + n + 1] == '\n') {
        // The whole element with its CR LF is in this piece: handed over where it lies.
        (*texts_)(data.substr(i, n));
        i += n + 2;
        bulk_left_ = 0;
        mode_ = Mode::kLine;
        if (const ParseStep step = element_taken(); step != ParseStep::kIncomplete) {
          used = i;
          return step;
        }
        continue;
      }
      if (bulk_.text.empty()) bulk_.text.reserve(bulk_left_);
      bulk_.text.append(data.data() + i, n);
      i += n;
      bulk_left_ -= n;
      if (bulk_left_ == 0) mode_ = Mode::kBulkEnd;
      continue;
    }
    if (mode_ == Mode::kBulkEnd) {
      if (data[i] != (crlf_seen_ == 0 ? '\r' : '\n')) return ParseStep::kBad;
      ++i;
      if (++crlf_seen_ < 2) continue;
      mode_ = Mode::kLine;
      ParseStep step;
      if (texts_ && sink_ && stack_.size() == 1) {
        (*texts_)(bulk_.text);
        bulk_ = Reply{};
        step = element_taken();
      } else {
        step = complete(std::move(bulk_));
      }
      if (step == ParseStep::kDone) {
        used = i;
        return ParseStep::kDone;
      }
      if (step != ParseStep::kIncomplete) return step;
      continue;
    }
    // A line ends at the first CR LF; the bytes before it are looked at once, also when the
    // line comes in pieces (they wait in line_).
    const void* hit = std::memchr(data.data() + i, '\n', data.size() - i);
    if (!hit) {
      if (line_.size() + (data.size() - i) > kLineBudgetBytes) return ParseStep::kTooLarge;
      line_.append(data.substr(i));
      break;
    }
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
    const bool cr = nl > i ? data[nl - 1] == '\r' : (!line_.empty() && line_.back() == '\r');
    if (line_.size() + (nl - i) > kLineBudgetBytes + 1) return ParseStep::kTooLarge;
    if (!cr) {  // a bare LF belongs to the line
      line_.append(data.substr(i, nl + 1 - i));
      i = nl + 1;
      continue;
    }
    ParseStep step;
    if (line_.empty()) {
      step = on_line(data.substr(i, nl - 1 - i));
    } else {
      line_.append(data.substr(i, nl - i));
      line_.pop_back();  // the CR
      step = on_line(line_);
      line_.clear();
    }
    i = nl + 1;
    if (step == ParseStep::kDone) {
      used = i;
      return step;
    }
    if (step != ParseStep::kIncomplete) return step;
  }
  used = data.size();
  return ParseStep::kIncomplete;
}

ParseStep parse_reply(std::string_view buf, std::size_t& pos, Reply& out) {
  ReplyParser parser;
  std::size_t used = 0;
  const std::size_t from = std::min(pos, buf.size());
  const ParseStep s = parser.feed(buf.substr(from), used);
  // The parser never reports more than it was given.
  if (NEVER(used > buf.size() - from)) return ParseStep::kBad;
  if (s == ParseStep::kDone) {
    pos += used;
    out = parser.take();
  }
  return s;
}

namespace {

// "<marker><n>\r\n", written in place.
void append_length_line(std::string& out, char marker, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 digits hold any size_t
  out += marker;
  out.append(digits, end);
  out += "\r\n";
}

template <class Args>
void append_encoded(std::string& out, const Args& args) {
  // Sized once: a command of a thousand keys is encoded without growing its buffer. A command
  // appended to others grows the buffer as strings grow, so a page of them is not copied anew
  // for each.
  if (out.empty()) {
    std::size_t size = 16;
    for (const auto& a : args) size += a.size() + 16;
    out.reserve(size);
  }
  append_length_line(out, '*', args.size());
  for (const auto& a : args) {
    append_length_line(out, '$', a.size());
    out += a;
    out += "\r\n";
  }
}

}  // namespace

std::string encode_command(const std::vector<std::string>& args) {
  std::string out;
  append_encoded(out, args);
  return out;
}

void append_command(std::string& out, std::initializer_list<std::string_view> args) {
  append_encoded(out, args);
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
    case ClientErrorKind::kTooLarge:
      return std::string(kReplyTooLarge);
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

ReplyResult RedisConnection::command(const std::vector<std::string>& args, ElementSink* sink,
                                     TextSink* texts) {
  if (auto w = stream_->write_all(encode_command(args)); !w) return std::unexpected(w.error());
  return read_reply(sink, texts);
}

ReplyResult RedisConnection::command(std::span<const std::string_view> args, ElementSink* sink,
                                     TextSink* texts) {
  std::string encoded;
  append_encoded(encoded, args);
  if (auto w = stream_->write_all(encoded); !w) return std::unexpected(w.error());
  return read_reply(sink, texts);
}

std::vector<ReplyResult> RedisConnection::pipeline(
    const std::vector<std::vector<std::string>>& commands) {
  std::string out;
  for (const auto& args : commands) append_encoded(out, args);
  return pipeline_encoded(out, commands.size());
}

std::vector<ReplyResult> RedisConnection::pipeline_encoded(std::string_view encoded,
                                                           std::size_t count) {
  std::vector<ReplyResult> replies;
  if (count == 0) return replies;
  replies.reserve(count);
  if (auto w = stream_->write_all(encoded); !w) {
    replies.assign(count, std::unexpected(w.error()));
    return replies;
  }
  while (replies.size() < count) {
    auto reply = read_reply();
    if (!reply && reply.error().kind != ClientErrorKind::kServer) {
      replies.resize(count, reply);
      break;
    }
    replies.push_back(std::move(reply));
  }
  return replies;
}

ReplyResult RedisConnection::read_reply(ElementSink* sink, TextSink* texts) {
  ReplyParser parser;
  parser.stream_elements(sink);
  parser.stream_texts(texts);
  std::size_t used = 0;
  ParseStep s = ParseStep::kIncomplete;
  if (!pending_.empty()) {
    s = parser.feed(pending_, used);
    pending_.erase(0, used);
  }
  char chunk[65536];
  while (s == ParseStep::kIncomplete) {
    auto n = stream_->read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    s = parser.feed({chunk, *n}, used);
    if (s == ParseStep::kDone) pending_.assign(chunk + used, *n - used);
  }
  if (s == ParseStep::kBad) return std::unexpected(ClientError{ClientErrorKind::kProtocol, {}});
  if (s == ParseStep::kTooLarge) return std::unexpected(ClientError{ClientErrorKind::kTooLarge, {}});
  Reply reply = parser.take();
  if (reply.kind == Reply::Kind::kError) {
    return std::unexpected(ClientError{ClientErrorKind::kServer, error_code(reply.text)});
  }
  return reply;
}

std::expected<RedisConnection, ConnectionFailure> connect_redis_or_failure(
    const wire::ConnectionInput& input, std::shared_ptr<runtime::Interrupt> interrupt,
    runtime::SteadyTime deadline) {
  using Kind = ConnectionFailureKind;
  auto failed = [](Kind kind, std::string sentence) { return connection_failed(kind, std::move(sentence)); };
  // A refused login is a login failure, whichever step met it.
  auto refused = [&](const ClientError& e) {
    const bool login =
        e.kind == ClientErrorKind::kAuth || (e.kind == ClientErrorKind::kServer && (e.code == "NOAUTH" || e.code == "WRONGPASS"));
    return failed(login ? Kind::kLogin : e.connect, redis_error_message(e));
  };
  if (input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate)) {
    return failed(Kind::kOther, "Redis private CA certificates must be installed in system trust for this "
                "connector.");
  }
  const auto db = database_index(input.database);
  if (!db) {
    return failed(Kind::kOther, "Redis database must be an index between 0 and 15 (or the configured server "
                "limit).");
  }
  // A server that accepts and then stays silent, or drips, ends the set-up here.
  const runtime::SteadyTime set_up = std::min(runtime::deadline_after(kConnectDeadline), deadline);
  std::unique_ptr<ByteStream> stream;
  if (!input.ssh) {
    auto fd = tcp_connect(input.host, input.port, interrupt.get(), set_up);
    if (!fd) return refused(fd.error());
    stream = std::make_unique<FdStream>(std::move(*fd), interrupt);
    stream->set_deadline(set_up);
    if (input.tls) {
      auto ctx = make_tls_context();
      if (!ctx) return failed(Kind::kOther, redis_error_message(io_error()));
      auto tls = start_tls(ctx.get(), std::move(stream), input.host);
      if (!tls) return failed(Kind::kOther, redis_error_message(tls.error()));
      stream = std::move(*tls);
    }
    RedisConnection c(std::move(stream));
    if (auto r = log_in(c, input, *db); !r) return refused(r.error().error);
    c.set_deadline(deadline);
    return c;
  }

  auto forward = connection_transport::build_ssh_command(*input.ssh, input.host, input.port);
  if (!forward) return failed(Kind::kTunnel, std::move(forward.error()));
  // The ssh process's own account of a failure is kept for the set-up steps below.
  const connection_transport::SshDiagnostics diagnostics = forward->diagnostics();
  stream = std::make_unique<FdStream>(std::move(*forward), interrupt);
  stream->set_deadline(set_up);
  if (input.tls) {
    auto ctx = make_tls_context();
    if (!ctx) return failed(Kind::kOther, "Redis TLS transport unavailable.");
    auto tls = start_tls(ctx.get(), std::move(stream), input.host);
    if (!tls) {
      if (auto m = connection_transport::ssh_tunnel_failure_message(diagnostics)) return failed(Kind::kTunnel, *m);
      return failed(Kind::kOther, "Redis TLS handshake failed over SSH. Check host and server certificate.");
    }
    stream = std::move(*tls);
  }
  RedisConnection c(std::move(stream));
  if (auto r = log_in(c, input, *db); !r) {
    if (!r.error().proving) {
      if (auto m = connection_transport::ssh_tunnel_failure_message(diagnostics)) return failed(Kind::kTunnel, *m);
    }
    return refused(r.error().error);
  }
  c.set_deadline(deadline);
  return c;
}

Result<RedisConnection> connect_redis(const wire::ConnectionInput& input,
                                      std::shared_ptr<runtime::Interrupt> interrupt,
                                      runtime::SteadyTime deadline) {
  auto c = connect_redis_or_failure(input, std::move(interrupt), deadline);
  if (!c) return fail(std::move(c.error().sentence));
  return std::move(*c);
}

}  // namespace tessary::sources::redis
