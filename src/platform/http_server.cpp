#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>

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

size_t HttpRequest::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : fields) n += iequals(k, name);
  return n;
}

std::optional<std::string> HttpRequest::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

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
  bool stopped = false;
  std::set<int> open_fds;
  runtime::CancelSubscription on_shutdown;

  void stop() {
    std::lock_guard l(mu);
    if (stopped) return;
    stopped = true;
    ::shutdown(listener->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
  }
};

void write_response(tcp::socket& socket, const HttpResponse& response, bool keep_alive,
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

class Responder final : public HttpResponder {
 public:
  Responder(tcp::socket& socket, bool keep_alive) : socket_(socket), keep_alive_(keep_alive) {}
  ~Responder() override { stop_watch(); }

  void respond(HttpResponse response) override {
    stop_watch();
    if (answered_) return;
    answered_ = true;
    beast::error_code ec;
    write_response(socket_, response, keep_alive_, ec);
    if (ec) close_ = true;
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
    watcher_ = signal.watcher;
    watching_ = true;
    watch_thread_ = std::thread([this, trigger = std::move(signal.trigger)]() mutable {
      while (watching_) {
        if (peer_closed(std::chrono::milliseconds(50))) {
          trigger.fire_always();
          return;
        }
      }
    });
    return watcher_;
  }

  bool answered() const { return answered_; }
  bool must_close() const { return close_; }

 private:
  void stop_watch() {
    watching_ = false;
    if (watch_thread_.joinable()) watch_thread_.join();
  }
  tcp::socket& socket_;
  bool keep_alive_;
  bool answered_ = false;
  bool close_ = false;
  std::atomic<bool> watching_{false};
  std::thread watch_thread_;
  runtime::CancelWatcher watcher_;
};

void serve_connection(std::shared_ptr<Server> server, std::shared_ptr<tcp::socket> socket) {
  int fd = socket->native_handle();
  beast::flat_buffer buffer;
  bool peer_checked = false, peer_ok = false;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    http::read_header(*socket, buffer, parser, ec);
    if (ec) break;
    HttpRequest request;
    const auto& head = parser.get();
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    for (const auto& f : head) request.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    request.socket_fd = fd;
    bool keep_alive = head.keep_alive();
    if (!peer_checked) {
      peer_checked = true;
      peer_ok = !server->options.peer_allowed || server->options.peer_allowed(fd);
    }
    if (!peer_ok) {
      write_response(*socket, HttpResponse{403, {}, {}}, false, ec);
      break;
    }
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
      http::read(*socket, buffer, parser, ec);
      over = ec == http::error::body_limit;
    }
    if (over) {
      HttpResponse r = server->options.too_large ? server->options.too_large() : HttpResponse{413, {}, {}};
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
    if (!responder.answered()) responder.respond(HttpResponse{500, {}, {}});
    if (responder.must_close() || !keep_alive) break;
  }
  {
    std::lock_guard l(server->mu);
    server->open_fds.erase(fd);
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
  std::thread([server] {
    bool failed = false;
    while (true) {
      auto socket = std::make_shared<tcp::socket>(server->listener->io);
      beast::error_code ec;
      server->listener->acceptor.accept(*socket, ec);
      {
        std::lock_guard l(server->mu);
        if (server->stopped) break;
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
          failed = true;
          break;
        }
        if (ec) continue;  // a connection that went away, or a passing shortage of descriptors
        server->open_fds.insert(socket->native_handle());
      }
      // Answers go out as soon as they are written (no wait for the client's acknowledgement).
      socket->set_option(tcp::no_delay(true), ec);
      std::thread(serve_connection, server, socket).detach();
    }
    beast::error_code ignored;
    server->listener->acceptor.close(ignored);
    server->on_shutdown.reset();
    if (failed && server->options.on_failed) server->options.on_failed();
  }).detach();
}

}  // namespace tessary::platform
