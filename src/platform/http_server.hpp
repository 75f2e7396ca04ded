// A small HTTP/1.1 server on the IPv4 loopback interface for the MCP endpoint: one thread per
// connection, keep-alive, request heads screened before a body is read, bodies capped, responses
// either whole or close-delimited streams. Stopping closes the listener and every open
// connection so their threads end.
// Never: listens beyond 127.0.0.1; reads a body the screen refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"

namespace tessary::platform {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent
  std::string target;  // path and query
  HttpFields fields;   // in order, repeats kept
  std::string body;
  int socket_fd = -1;

  // Fields of this name (case-insensitive).
  size_t count(std::string_view name) const;
  std::optional<std::string> field(std::string_view name) const;
  std::string path() const;  // target without its query
};

struct HttpResponse {
  int status = 200;
  HttpFields fields;
  std::string body;
};

// The answer channel of one request.
class HttpResponder {
 public:
  virtual ~HttpResponder() = default;
  virtual void respond(HttpResponse response) = 0;
  // Sends the head of a close-delimited stream; then write() until end_stream().
  virtual bool start_stream(int status, const HttpFields& fields) = 0;
  virtual bool write(std::string_view bytes) = 0;
  virtual void end_stream() = 0;
  // Waits up to `wait` for the peer to close its side; true when it did.
  virtual bool peer_closed(std::chrono::milliseconds wait) = 0;
  // A signal that fires when the peer closes the connection before the answer was sent.
  virtual runtime::CancelWatcher watch_peer_close() = 0;
};

struct HttpServerOptions {
  size_t body_limit = 131'072;
  // Answers a request whose body is over the limit.
  std::function<HttpResponse()> too_large;
  // Decides once per connection, before its first request is screened, whether the peer may be
  // served; a refused peer gets 403 and the connection closes. May be empty.
  std::function<bool(int socket_fd)> peer_allowed;
  // Sees the head (no body yet); a response ends the request there. May be empty.
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> screen;
  std::function<void(HttpRequest& request, HttpResponder& responder)> handler;
  // Runs once when serving ends because the listener failed (not after a shutdown).
  std::function<void()> on_failed;
};

class HttpListener;

// Binds 127.0.0.1:port (reuse of an address in TIME_WAIT allowed, a port in use refused).
Result<std::shared_ptr<HttpListener>> bind_loopback_listener(uint16_t port);

// Serves on its own threads until `shutdown` fires; returns at once.
void serve_http(std::shared_ptr<HttpListener> listener, HttpServerOptions options,
                runtime::CancelWatcher shutdown);

}  // namespace tessary::platform
