#include "mcp/server/mcp_server.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

#include "mcp/mcp_state.hpp"
#include "platform/peer_credentials.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "wire/value.hpp"

namespace tessary::mcp {

namespace {

using platform::HttpResponder;
using platform::HttpServerRequest;
using platform::HttpServerResponse;
using wire::Value;

constexpr size_t kBodyLimit = 131'072;
constexpr size_t kSessionQueue = 16;
constexpr auto kInitializeWait = std::chrono::seconds(60);
constexpr auto kIdleLimit = std::chrono::seconds(300);
// Sessions kept at once, however they were opened (initialize, or a first request with _meta).
constexpr size_t kMaxSessions = 128;

struct Session {
  tools::SessionInfo info;
  bool initialized = false;  // notifications/initialized seen, or opened by a _meta request
  runtime::SteadyTime created{};
  runtime::SteadyTime last_message{};
  size_t in_flight = 0;
  bool stream_open = false;
  // Running requests by the JSON text of their id, for notifications/cancelled.
  std::map<std::string, std::shared_ptr<runtime::CancelTrigger>> running;
  runtime::CancelTrigger closed_trigger;
  runtime::CancelWatcher closed;
};

class SessionManager {
 public:
  // A new session, or nullptr when kMaxSessions are open. At the cap the oldest session that
  // never finished its handshake and is idle makes room; a session in use is never dropped.
  std::shared_ptr<Session> create(tools::SessionInfo info, bool initialized, std::string& id) {
    std::lock_guard l(mu_);
    sweep_locked();
    if (sessions_.size() >= kMaxSessions && !evict_waiting_locked()) return nullptr;
    auto s = std::make_shared<Session>();
    s->info = std::move(info);
    s->initialized = initialized;
    s->created = s->last_message = runtime::steady_now();
    auto signal = runtime::make_cancel_signal();
    s->closed_trigger = std::move(signal.trigger);
    s->closed = std::move(signal.watcher);
    id = runtime::new_uuid_v4();
    sessions_[id] = s;
    return s;
  }
  std::shared_ptr<Session> find(const std::string& id) {
    std::lock_guard l(mu_);
    sweep_locked();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    it->second->last_message = runtime::steady_now();
    return it->second;
  }
  bool remove(const std::string& id) {
    std::lock_guard l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    close_locked(*it->second);
    sessions_.erase(it);
    return true;
  }
  void close_all() {
    std::lock_guard l(mu_);
    for (auto& [id, s] : sessions_) close_locked(*s);
    sessions_.clear();
  }
  std::mutex& mu() { return mu_; }

 private:
  static void close_locked(Session& s) {
    s.closed_trigger.fire_always();
    for (auto& [id, t] : s.running) t->fire_always();
  }
  bool evict_waiting_locked() {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const Session& s = *it->second;
      if (s.initialized || s.in_flight > 0 || s.stream_open) continue;
      if (oldest == sessions_.end() || s.created < oldest->second->created) oldest = it;
    }
    if (oldest == sessions_.end()) return false;
    close_locked(*oldest->second);
    sessions_.erase(oldest);
    return true;
  }
  // Sessions that never finished initialising within 60 s, or stayed silent for 300 s, end.
  void sweep_locked() {
    auto now = runtime::steady_now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      bool expired = s.in_flight == 0 && !s.stream_open &&
                     ((!s.initialized && now - s.created >= kInitializeWait) ||
                      now - s.last_message >= kIdleLimit);
      if (expired) {
        close_locked(s);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

struct Service {
  std::shared_ptr<McpState> state;
  tools::ToolHandler handler;
  uint16_t port = 0;
  runtime::CancelWatcher shutdown;
  SessionManager sessions;
};

HttpServerResponse json_response(int status, const Value& body,
                                 const platform::HttpFields& extra = {}) {
  HttpServerResponse r{status, {{"Content-Type", "application/json"}}, wire::to_json(body)};
  for (const auto& f : extra) r.fields.push_back(f);
  return r;
}

Value rpc_error_body(const Value& id, int code, const std::string& message,
                     const std::optional<Value>& data = std::nullopt) {
  Value error = Value::object();
  error.add("code", Value::number(static_cast<int64_t>(code)));
  error.add("message", Value::string(message));
  if (data) error.add("data", *data);
  Value body = Value::object();
  body.add("jsonrpc", Value::string("2.0"));
  body.add("id", id);
  body.add("error", std::move(error));
  return body;
}

bool accepts(const std::optional<std::string>& accept, std::string_view type) {
  if (!accept) return false;
  return accept->find(type) != std::string::npos;
}

HttpServerResponse transport_error(int status, std::string message) {
  return json_response(status, rpc_error_body(Value(), -32000, message));
}

// Sends one JSON-RPC answer as JSON or, for a client that takes only event streams, as SSE.
void send_answer(HttpResponder& responder, const std::optional<std::string>& accept, const Value& body,
                 const platform::HttpFields& extra) {
  if (!accept || accepts(accept, "application/json") || accepts(accept, "*/*") ||
      !accepts(accept, "text/event-stream")) {
    responder.respond(json_response(200, body, extra));
    return;
  }
  HttpServerResponse r{200,
                       {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}},
                       "event: message\ndata: " + wire::to_json(body) + "\n\n"};
  for (const auto& f : extra) r.fields.push_back(f);
  responder.respond(std::move(r));
}

bool supported_version(std::string_view v) {
  for (const auto& s : tools::supported_protocol_versions())
    if (s == v) return true;
  return false;
}

// The transport's own refusals of a POST: an Accept that takes neither JSON nor an event stream,
// and a protocol version the server does not speak.
std::optional<HttpServerResponse> refuse_transport(HttpServerRequest& request,
                                                   const std::optional<std::string>& accept) {
  if (accept && !accepts(accept, "application/json") && !accepts(accept, "text/event-stream") &&
      !accepts(accept, "*/*")) {
    return transport_error(406, "Not Acceptable: Client must accept application/json or text/event-stream");
  }
  if (auto v = request.field("mcp-protocol-version"); v && !supported_version(*v)) {
    return transport_error(400, "Bad Request: Unsupported protocol version: " + *v);
  }
  return std::nullopt;
}

// One JSON-RPC message: a request has a method and an id, a notification a method alone, and a
// response of the client neither.
struct RpcMessage {
  std::optional<std::string> method;
  std::optional<Value> id;
  std::optional<Value> params;
};

std::expected<RpcMessage, HttpServerResponse> read_rpc_message(std::string_view body) {
  auto parsed = wire::parse_json(body);
  if (!parsed) return std::unexpected(json_response(400, rpc_error_body(Value(), -32700, "Parse error")));
  const Value& message = *parsed;
  const Value* method_v = message.is_object() ? message.find("method") : nullptr;
  const Value* id_v = message.is_object() ? message.find("id") : nullptr;
  if (!message.is_object() || (method_v && !method_v->is_string())) {
    return std::unexpected(json_response(400, rpc_error_body(Value(), -32600, "Invalid Request")));
  }
  RpcMessage out;
  if (method_v) out.method = method_v->as_string();
  if (id_v) out.id = *id_v;
  if (const Value* p = message.find("params")) out.params = *p;
  return out;
}

// A notification or a response of the client, accepted without an answer: an initialized
// notification completes the session's handshake, a cancellation fires the running request it
// names.
HttpServerResponse accept_notification(Service& svc, const RpcMessage& message,
                                       const std::optional<std::string>& session_id) {
  std::shared_ptr<Session> session;
  if (session_id) {
    session = svc.sessions.find(*session_id);
    if (!session) return transport_error(404, "Session not found");
  }
  if (message.method && session) {
    const std::string& method = *message.method;
    const auto& params = message.params;
    std::lock_guard l(svc.sessions.mu());
    if (method == "notifications/initialized") {
      session->initialized = true;
    } else if (method == "notifications/cancelled" && params && params->is_object()) {
      if (const Value* rid = params->find("requestId")) {
        auto it = session->running.find(wire::to_json(*rid));
        if (it != session->running.end()) it->second->fire_always();
      }
    }
  }
  return HttpServerResponse{202, {}, {}};
}

// The session a request runs in: its own (initialize may name one again), a new one for an
// initialize or for a first request that carries the 2026 _meta members (its id goes into
// `extra`), or none for a _meta request that fails its check (answered with the check's error).
std::expected<std::shared_ptr<Session>, HttpServerResponse> request_session(
    Service& svc, const RpcMessage& message, const std::optional<std::string>& session_id,
    platform::HttpFields& extra) {
  const auto& params = message.params;
  std::shared_ptr<Session> session;
  if (*message.method == "initialize") {
    tools::SessionInfo info;
    if (params && params->is_object())
      if (const Value* v = params->find("protocolVersion"); v && v->is_string()) info.initialize_version = v->as_string();
    if (session_id) {
      session = svc.sessions.find(*session_id);
      if (!session) return std::unexpected(transport_error(404, "Session not found"));
      std::lock_guard l(svc.sessions.mu());
      session->info.initialize_version = info.initialize_version;
      return session;
    }
    std::string new_id;
    session = svc.sessions.create(std::move(info), false, new_id);
    if (!session) return std::unexpected(transport_error(503, "Service Unavailable: too many sessions"));
    extra.emplace_back("Mcp-Session-Id", new_id);
    return session;
  }
  if (session_id) {
    session = svc.sessions.find(*session_id);
    if (!session) return std::unexpected(transport_error(404, "Session not found"));
    return session;
  }
  if (!tools::check_meta_version(params) && !tools::check_request_meta(params)) {
    std::string new_id;
    session = svc.sessions.create(tools::SessionInfo{std::nullopt, true}, true, new_id);
    if (!session) return std::unexpected(transport_error(503, "Service Unavailable: too many sessions"));
    extra.emplace_back("Mcp-Session-Id", new_id);
    return session;
  }
  const Value* meta = params && params->is_object() ? params->find("_meta") : nullptr;
  if (!meta) return std::unexpected(transport_error(400, "Bad Request: Mcp-Session-Id header is required"));
  return session;
}

// Serves the request, counted among its session's pending messages and cancellable by id while it
// runs; a tool call also ends when the client goes away.
std::expected<tools::RpcAnswer, HttpServerResponse> serve_request(
    Service& svc, const RpcMessage& message, const std::shared_ptr<Session>& session,
    HttpResponder& responder) {
  tools::SessionInfo info;
  auto cancel = std::make_shared<runtime::CancelTrigger>();
  tools::RequestContext context;
  {
    auto signal = runtime::make_cancel_signal();
    *cancel = std::move(signal.trigger);
    context.cancelled = std::move(signal.watcher);
  }
  std::string id_key = wire::to_json(*message.id);
  if (session) {
    std::lock_guard l(svc.sessions.mu());
    if (session->in_flight >= kSessionQueue) {
      return std::unexpected(transport_error(429, "Too many pending messages in this session"));
    }
    ++session->in_flight;
    session->running[id_key] = cancel;
    info = session->info;
  }
  if (*message.method == "tools/call") context.dropped = responder.watch_peer_close();
  auto answer = tools::serve_mcp_request(svc.state, svc.handler, *message.method, message.params, info, context);
  if (session) {
    std::lock_guard l(svc.sessions.mu());
    --session->in_flight;
    session->last_message = runtime::steady_now();
    auto it = session->running.find(id_key);
    if (it != session->running.end() && it->second == cancel) session->running.erase(it);
  }
  return answer;
}

void handle_post(Service& svc, HttpServerRequest& request, HttpResponder& responder) {
  auto accept = request.field("accept");
  if (auto refused = refuse_transport(request, accept)) {
    responder.respond(std::move(*refused));
    return;
  }
  auto message = read_rpc_message(request.body);
  if (!message) {
    responder.respond(std::move(message.error()));
    return;
  }
  auto session_id = request.field("mcp-session-id");
  // Responses of the client and notifications are accepted without an answer.
  if (!message->method || !message->id) {
    responder.respond(accept_notification(svc, *message, session_id));
    return;
  }
  platform::HttpFields extra;
  auto session = request_session(svc, *message, session_id, extra);
  if (!session) {
    responder.respond(std::move(session.error()));
    return;
  }
  auto answer = serve_request(svc, *message, *session, responder);
  if (!answer) {
    responder.respond(std::move(answer.error()));
    return;
  }
  if (!answer->result && !answer->error) return;  // dropped: the client is gone
  const Value& id = *message->id;
  Value body = Value::object();
  body.add("jsonrpc", Value::string("2.0"));
  body.add("id", id);
  if (answer->result) {
    body.add("result", std::move(*answer->result));
  } else {
    body = rpc_error_body(id, answer->error->code, answer->error->message, answer->error->data);
  }
  send_answer(responder, accept, body, extra);
}

void handle_get(Service& svc, HttpServerRequest& request, HttpResponder& responder) {
  auto session_id = request.field("mcp-session-id");
  if (!session_id) {
    responder.respond(transport_error(400, "Bad Request: Mcp-Session-Id header is required"));
    return;
  }
  auto session = svc.sessions.find(*session_id);
  if (!session) {
    responder.respond(transport_error(404, "Session not found"));
    return;
  }
  if (!accepts(request.field("accept"), "text/event-stream")) {
    responder.respond(transport_error(406, "Not Acceptable: Client must accept text/event-stream"));
    return;
  }
  {
    std::lock_guard l(svc.sessions.mu());
    if (session->stream_open) {
      responder.respond(transport_error(409, "Conflict: Only one SSE stream is allowed per session"));
      return;
    }
    session->stream_open = true;
  }
  // The server sends nothing on its own, so the stream stays quiet until it ends.
  if (responder.start_stream(200, {{"Content-Type", "text/event-stream"},
                                   {"Cache-Control", "no-cache"},
                                   {"Mcp-Session-Id", *session_id}})) {
    while (!session->closed.is_cancelled() && !svc.shutdown.is_cancelled() &&
           !responder.peer_closed(std::chrono::milliseconds(200))) {
    }
  }
  responder.end_stream();
  std::lock_guard l(svc.sessions.mu());
  session->stream_open = false;
  session->last_message = runtime::steady_now();
}

void handle_delete(Service& svc, HttpServerRequest& request, HttpResponder& responder) {
  auto session_id = request.field("mcp-session-id");
  if (!session_id) {
    responder.respond(transport_error(400, "Bad Request: Mcp-Session-Id header is required"));
    return;
  }
  if (!svc.sessions.remove(*session_id)) {
    responder.respond(transport_error(404, "Session not found"));
    return;
  }
  responder.respond(HttpServerResponse{200, {}, {}});
}

bool mcp_path(const std::string& path) { return path == "/mcp" || path.rfind("/mcp/", 0) == 0; }

}  // namespace

Result<void> mcp_start(const std::shared_ptr<McpState>& state, uint32_t port, tools::ToolHandler handler) {
  if (port <= 1023 || port > 65535) return fail("Choose a port from 1024 to 65535.");
  runtime::CancelWatcher shutdown;
  {
    auto server = state->server.lock();
    if (!server) return fail("MCP is already running. Stop it before changing ports.");
    if ((*server)->port) return fail("MCP is already running. Stop it before changing ports.");
    (*server)->port = static_cast<uint16_t>(port);
    auto signal = runtime::make_cancel_signal();
    (*server)->shutdown = std::move(signal.trigger);
    (*server)->shutdown_watcher = signal.watcher;
    shutdown = std::move(signal.watcher);
  }
  auto listener = platform::bind_loopback_listener(static_cast<uint16_t>(port));
  if (!listener) {
    if (auto server = state->server.lock()) (*server)->port.reset();
    return fail("Port unavailable. Choose another port and retry.");
  }
  if (shutdown.is_cancelled()) return fail("MCP start cancelled");

  auto service = std::make_shared<Service>();
  service->state = state;
  service->handler = std::move(handler);
  service->port = static_cast<uint16_t>(port);
  service->shutdown = shutdown;
  std::string allowed_host = "127.0.0.1:" + std::to_string(port);
  uid_t own_uid = ::getuid();

  platform::HttpServerOptions options;
  options.body_limit = kBodyLimit;
  options.too_large = [] {
    return HttpServerResponse{
        413,
        {{"Content-Type", "text/plain; charset=utf-8"}},
        "Payload Too Large: request body exceeds " + std::to_string(kBodyLimit) + " bytes"};
  };
  // Only this user's processes may use the endpoint; checked at accept, before a thread or a
  // byte of the request is spent on the peer.
  options.peer_key = [own_uid](int fd) -> std::optional<uint64_t> {
    auto peer = platform::loopback_peer_uid(fd);
    if (!peer || *peer != own_uid) return std::nullopt;
    return *peer;
  };
  options.screen =
      [allowed_host](const HttpServerRequest& head) -> std::optional<HttpServerResponse> {
    if (auto refused = check_mcp_origin(head)) return refused;
    if (!mcp_path(head.path())) return HttpServerResponse{404, {}, {}};
    auto host = head.field("host");
    if (!host || *host != allowed_host)
      return HttpServerResponse{403,
                                {{"Content-Type", "text/plain; charset=utf-8"}},
                                "Forbidden: Host header is not allowed"};
    return std::nullopt;
  };
  options.handler = [service](HttpServerRequest& request, HttpResponder& responder) {
    if (request.method == "POST")
      handle_post(*service, request, responder);
    else if (request.method == "GET")
      handle_get(*service, request, responder);
    else
      handle_delete(*service, request, responder);
  };
  // Sessions and their streams end with the server.
  auto end_sessions = std::make_shared<runtime::CancelSubscription>(
      shutdown.on_cancel([weak = std::weak_ptr<Service>(service)] {
        if (auto s = weak.lock()) s->sessions.close_all();
      }));
  options.handler = [service, end_sessions, inner = options.handler](HttpServerRequest& request,
                                                                     HttpResponder& responder) {
    inner(request, responder);
  };
  // When serving ends on its own, the port is given up, so that the status shows no server and a
  // new start can claim a port. A record that a stop already cleared is left alone.
  options.on_failed = [weak = std::weak_ptr<McpState>(state), shutdown] {
    auto owner = weak.lock();
    if (!owner) return;
    // A stop fires this server's token under the same lock, so an unfired token here means the
    // record still belongs to this server.
    if (auto server = owner->server.lock(); server && !shutdown.is_cancelled()) {
      (*server)->shutdown.fire_always();
      (*server)->port.reset();
    }
  };
  platform::serve_http(std::move(*listener), std::move(options), shutdown);
  return {};
}

void mcp_stop(McpState& state) {
  auto server = state.server.lock();
  if (server) {
    (*server)->shutdown.fire_always();
    (*server)->port.reset();
  }
  reset_mcp_policy(state);
}

void mcp_cancel(McpState& state, std::string_view id) {
  auto running = state.running_requests.lock();
  if (!running) return;
  auto it = (*running)->find(std::string(id));
  if (it != (*running)->end()) it->second.fire_always();
}

}  // namespace tessary::mcp
