#include "platform/http_server.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace tessary::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

size_t HttpServerRequest::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : fields) n += iequals(k, name);
  return n;
}

std::optional<std::string> HttpServerRequest::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string HttpServerRequest::path() const { return target.substr(0, target.find('?')); }

class HttpListener {
 public:
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

Result<std::shared_ptr<HttpListener>> bind_loopback_listener(uint16_t port) {
  auto listener = std::make_shared<HttpListener>();
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  listener->acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(endpoint, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return listener;
}

namespace {

struct Server : std::enable_shared_from_this<Server> {
  std::shared_ptr<HttpListener> listener;
  HttpServerOptions options;
  std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  std::set<int> open_fds;
  std::map<uint64_t, size_t> per_peer;  // open connections by peer key
  runtime::CancelSubscription on_shutdown;

  void stop() {
    std::lock_guard l(mu);
    if (stopped) return;
    stopped = true;
    ::shutdown(listener->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    stopped_cv.notify_all();
  }
  // Sleeps up to `d` unless the server stops; false once it has.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    return !stopped_cv.wait_for(l, d, [&] { return stopped; });
  }
};

// Poll's wait in milliseconds until `deadline` of the runtime's clock.
int wait_ms(runtime::SteadyTime deadline) {
  if (deadline == runtime::SteadyTime::max()) return -1;
  const auto left = runtime::real_instant(deadline) - runtime::SteadyClock::now();
  if (left <= runtime::Duration::zero()) return 0;
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1000));
}

// The socket as beast reads it: each read waits only until the current deadline, so a peer that
// sends nothing, or drips, is cut off when its head or body is due.
class DeadlineReader {
 public:
  explicit DeadlineReader(int fd) : fd_(fd) {}
  void set_deadline(runtime::SteadyTime d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    while (true) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (runtime::steady_now() >= deadline_) {
        ec = asio::error::timed_out;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, wait_ms(deadline_));
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  runtime::SteadyTime deadline_ = runtime::SteadyTime::max();
};

void write_response(tcp::socket& socket, const HttpServerResponse& response, bool keep_alive,
                    beast::error_code& ec) {
  http::response<http::string_body> r;
  r.version(11);
  r.result(static_cast<unsigned>(response.status));
  for (const auto& [k, v] : response.fields) r.insert(k, v);
  r.keep_alive(keep_alive);
  r.body() = response.body;
  r.prepare_payload();
  http::write(socket, r, ec);
}

// Answers a connection the accept loop does not serve and closes it, without waiting for the
// peer: the answer fits the empty send buffer of a new socket, and what the peer already sent is
// read off so the close does not reset the answer away.
void refuse_at_accept(int fd, int status) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// One thread watches the sockets of all calls in flight for the peer's close, instead of a
// thread per call: a call adds its socket with the trigger to fire, and its answer removes it.
// The socket is looked at only while its entry is in the table, under the table's lock, and a
// request's socket is closed only after its entry went, so a socket that may already serve
// another connection is never watched. A close seen while the answer goes out fires a signal
// that nobody watches any more.
class CloseWatch {
 public:
  // Started on first use; it lives as long as the process. Null when it cannot run.
  static CloseWatch* shared() {
    static CloseWatch* watch = start();
    return watch;
  }
  // The entry's key, or nullopt when the socket cannot be watched (the call then runs unwatched).
  std::optional<uint64_t> add(int fd, runtime::CancelTrigger trigger) {
    std::lock_guard l(mu_);
    const uint64_t key = next_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;  // a hang-up and an error are reported without asking
    ev.data.u64 = key;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return std::nullopt;
    entries_.emplace(key, Entry{fd, std::move(trigger)});
    return key;
  }
  void remove(uint64_t key) {
    std::lock_guard l(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    runtime::CancelTrigger trigger;
  };
  explicit CloseWatch(int epoll_fd) : epoll_fd_(epoll_fd) {}

  static CloseWatch* start() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return nullptr;
    auto* watch = new CloseWatch(fd);
    try {
      std::thread([watch] { watch->run(); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      delete watch;
      return nullptr;
    }
    return watch;
  }

  void run() {
    epoll_event events[32];
    while (true) {
      const int n = ::epoll_wait(epoll_fd_, events, 32, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        runtime::CancelTrigger fired;
        {
          std::lock_guard l(mu_);
          auto it = entries_.find(events[i].data.u64);
          if (it == entries_.end()) continue;
          if (!(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
          (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          fired = std::move(it->second.trigger);
          entries_.erase(it);
        }
        fired.fire_always();  // outside the lock: what the signal wakes may answer at once
      }
    }
  }

  const int epoll_fd_;
  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Entry> entries_;
};

class Responder final : public HttpResponder {
 public:
  Responder(tcp::socket& socket, bool keep_alive) : socket_(socket), keep_alive_(keep_alive) {}
  ~Responder() override { stop_watch(); }

  void respond(HttpServerResponse response) override {
    if (answered_) {
      stop_watch();
      return;
    }
    answered_ = true;
    beast::error_code ec;
    write_response(socket_, response, keep_alive_, ec);
    if (ec) close_ = true;
    // Out of the watch after the answer has gone out, which is the client's wait.
    stop_watch();
  }
  bool start_stream(int status, const HttpFields& fields) override {
    stop_watch();
    if (answered_) return false;
    answered_ = true;
    close_ = true;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
    for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    return write(head);
  }
  bool write(std::string_view bytes) override {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  void end_stream() override { close_ = true; }
  bool peer_closed(std::chrono::milliseconds wait) override {
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  runtime::CancelWatcher watch_peer_close() override {
    if (watcher_.valid()) return watcher_;
    auto signal = runtime::make_cancel_signal();
    CloseWatch* watch = CloseWatch::shared();
    std::optional<uint64_t> key;
    if (watch) key = watch->add(socket_.native_handle(), std::move(signal.trigger));
    if (!key) return signal.watcher;  // unwatched: the call runs to its end
    watch_key_ = key;
    watcher_ = signal.watcher;
    return watcher_;
  }

  bool answered() const { return answered_; }
  bool must_close() const { return close_; }

 private:
  // Takes the socket out of the close watch before the next request can use it.
  void stop_watch() {
    if (!watch_key_) return;
    CloseWatch::shared()->remove(*watch_key_);
    watch_key_.reset();
  }
  tcp::socket& socket_;
  bool keep_alive_;
  bool answered_ = false;
  bool close_ = false;
  std::optional<uint64_t> watch_key_;
  runtime::CancelWatcher watcher_;
};

constexpr size_t kHeaderLimit = 64 * 1024;

void serve_connection(std::shared_ptr<Server> server, std::shared_ptr<tcp::socket> socket,
                      uint64_t peer) {
  int fd = socket->native_handle();
  DeadlineReader reader(fd);
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    beast::error_code ec;
    reader.set_deadline(runtime::deadline_after(server->options.head_deadline));
    http::read_header(reader, buffer, parser, ec);
    if (ec == http::error::header_limit) {
      write_response(*socket, HttpServerResponse{431, {}, {}}, false, ec);
      break;
    }
    if (ec) break;
    HttpServerRequest request;
    const auto& head = parser.get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& f : head) request.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.socket_fd = fd;
    bool keep_alive = head.keep_alive();
    if (server->options.screen) {
      if (auto refused = server->options.screen(request)) {
        // The body is never read, so the connection cannot carry another request.
        write_response(*socket, *refused, false, ec);
        break;
      }
    }
    // A declared length is checked here (the parser only checks it while reading the head);
    // a chunked body is cut off by the parser's limit while it is read.
    bool over = parser.content_length() && *parser.content_length() > server->options.body_limit;
    if (!over) {
      parser.body_limit(server->options.body_limit);
      reader.set_deadline(runtime::deadline_after(server->options.body_deadline));
      http::read(reader, buffer, parser, ec);
      over = ec == http::error::body_limit;
    }
    if (over) {
      HttpServerResponse r =
          server->options.too_large ? server->options.too_large() : HttpServerResponse{413, {}, {}};
      write_response(*socket, r, false, ec);
      break;
    }
    if (ec) break;
    request.body = std::move(parser.get().body());
    Responder responder(*socket, keep_alive);
    try {
      server->options.handler(request, responder);
    } catch (...) {
    }
    if (!responder.answered()) responder.respond(HttpServerResponse{500, {}, {}});
    if (responder.must_close() || !keep_alive) break;
  }
  {
    std::lock_guard l(server->mu);
    server->open_fds.erase(fd);
    if (auto it = server->per_peer.find(peer); it != server->per_peer.end() && --it->second == 0) {
      server->per_peer.erase(it);
    }
  }
  // Half-close and drain what the client still sends, so an answer written before its body was
  // read (a refusal, a body over the limit) is not lost to a reset.
  beast::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  char sink[4096];
  for (int i = 0; i < 20; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
  }
  socket->close(ignored);
}

// The process's descriptor limit (soft), read once per accept: a test or the user may lower it.
size_t descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(r.rlim_cur);
}

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void accept_loop(std::shared_ptr<Server> server) {
  // Named so that a look at the process's threads tells the accept loop from the connections'.
  pthread_setname_np(pthread_self(), "http-accept");
  const int listen_fd = server->listener->acceptor.native_handle();
  // One descriptor held back, so that while descriptors run out a waiting connection can still
  // be taken off the backlog and closed instead of keeping the listener readable.
  int reserve = open_reserve();
  auto backoff = std::chrono::milliseconds(0);
  bool failed = false;
  while (true) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    {
      std::lock_guard l(server->mu);
      if (server->stopped) {
        if (fd >= 0) ::close(fd);
        break;
      }
    }
    if (fd < 0) {
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) {
        failed = true;
        break;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (reserve >= 0) {
          ::close(reserve);
          int shed = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (shed >= 0) ::close(shed);
          reserve = open_reserve();
        }
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(10)),
                           std::chrono::milliseconds(500));
        if (!server->pause(backoff)) break;
      }
      continue;  // a connection that went away before it was taken
    }
    backoff = std::chrono::milliseconds(0);
    if (reserve < 0) reserve = open_reserve();
    // The descriptor accept returns is the lowest free one: at or past the limit less the
    // reserve, fewer than that are left for the rest of the process.
    const size_t limit = descriptor_limit();
    if (limit != SIZE_MAX && static_cast<size_t>(fd) + server->options.descriptor_reserve >= limit) {
      refuse_at_accept(fd, 503);
      continue;
    }
    std::optional<uint64_t> peer = server->options.peer_key ? server->options.peer_key(fd)
                                                            : std::optional<uint64_t>(0);
    if (!peer) {
      refuse_at_accept(fd, 403);
      continue;
    }
    {
      std::lock_guard l(server->mu);
      size_t& count = server->per_peer[*peer];
      if (count >= server->options.connections_per_peer) {
        if (count == 0) server->per_peer.erase(*peer);
        refuse_at_accept(fd, 503);
        continue;
      }
      ++count;
      server->open_fds.insert(fd);
    }
    auto socket = std::make_shared<tcp::socket>(server->listener->io);
    beast::error_code ec;
    socket->assign(tcp::v4(), fd, ec);
    // Answers go out as soon as they are written (no wait for the client's acknowledgement).
    if (!ec) socket->set_option(tcp::no_delay(true), ec);
    try {
      std::thread(serve_connection, server, socket, *peer).detach();
    } catch (const std::system_error&) {
      std::lock_guard l(server->mu);
      server->open_fds.erase(fd);
      if (--server->per_peer[*peer] == 0) server->per_peer.erase(*peer);
      beast::error_code ignored;
      socket->close(ignored);
    }
  }
  if (reserve >= 0) ::close(reserve);
  beast::error_code ignored;
  server->listener->acceptor.close(ignored);
  server->on_shutdown.reset();
  if (failed && server->options.on_failed) server->options.on_failed();
}

}  // namespace

void serve_http(std::shared_ptr<HttpListener> listener, HttpServerOptions options,
                runtime::CancelWatcher shutdown) {
  auto server = std::make_shared<Server>();
  server->listener = std::move(listener);
  server->options = std::move(options);
  std::weak_ptr<Server> weak = server;
  server->on_shutdown = shutdown.on_cancel([weak] {
    if (auto s = weak.lock()) s->stop();
  });
  std::thread(accept_loop, server).detach();
}

}  // namespace tessary::platform
