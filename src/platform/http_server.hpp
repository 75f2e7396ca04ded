// A small HTTP/1.1 server on the IPv4 loopback interface for the MCP endpoint: one thread per
// admitted connection, keep-alive, request heads screened before a body is read, bodies capped,
// responses either whole or close-delimited streams. Stopping closes the listener and every open
// connection so their threads end.
// What one peer can cost is bounded before any of it is spent: the peer is decided at accept (a
// refused one is answered and closed there, with no thread and no byte read), each admitted
// peer has at most `connections_per_peer` connections, a request head and a body each have a
// read deadline, a head over 64 KiB is answered 431, and the accept loop keeps descriptors in
// reserve for the rest of the process and backs off while descriptors run out.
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
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessary::platform {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// The server's request and answer are named apart from the client's (http_client.hpp): two types
// of one name in one namespace share, at link time, the copy and move functions the compiler
// writes for them, and a copy made with the other layout's code is garbage.
struct HttpServerRequest {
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

struct HttpServerResponse {
  int status = 200;
  HttpFields fields;
  std::string body;
};

// The answer channel of one request.
class HttpResponder {
 public:
  virtual ~HttpResponder() = default;
  virtual void respond(HttpServerResponse response) = 0;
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
  std::function<HttpServerResponse()> too_large;
  // Decides at accept, before a thread starts or a byte is read, whether the peer may be served
  // and under which key its connections are counted; nullopt refuses it (403, then closed). May
  // be empty: every peer is served under one key.
  std::function<std::optional<uint64_t>(int socket_fd)> peer_key;
  // Connections open at once per peer key; one more is answered 503 and closed.
  size_t connections_per_peer = 64;
  // From the connection's start (or its previous answer) to the end of a request head, and from
  // there to the end of its body, on the runtime's steady clock; a connection that misses either
  // is closed.
  runtime::Duration head_deadline = std::chrono::seconds(10);
  runtime::Duration body_deadline = std::chrono::seconds(10);
  // Descriptors left free for the rest of the process: a connection that would leave fewer is
  // closed at once.
  size_t descriptor_reserve = 128;
  // Sees the head (no body yet); a response ends the request there. May be empty.
  std::function<std::optional<HttpServerResponse>(const HttpServerRequest& head)> screen;
  std::function<void(HttpServerRequest& request, HttpResponder& responder)> handler;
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
