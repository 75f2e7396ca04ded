// A bare client of a bridge's MCP endpoint (JSON-RPC over streamable HTTP on loopback): the
// server started on a free port, one initialised session, and tool calls whose answers a test
// reads as JSON. The official clients judge the endpoint in tests/mcp; this is for tests that
// look at what a tool answers.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "support/bridge_process.hpp"
#include "support/refused_port.hpp"

namespace tessary::testing {

// One HTTP exchange with the endpoint.
struct McpExchange {
  long status = 0;
  std::string session;
  nlohmann::ordered_json body;
};

inline McpExchange mcp_post(uint16_t port, const std::string& session, const nlohmann::ordered_json& message) {
  auto client = platform::HttpClient::create({});
  if (!client) return {};
  platform::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!session.empty()) {
    request.headers.emplace_back("Mcp-Session-Id", session);
    request.headers.emplace_back("MCP-Protocol-Version", "2025-11-25");
  }
  request.body = message.dump();
  auto response = client->send(request);
  if (!response) return {};
  McpExchange out{response->head.status, response->head.header("Mcp-Session-Id").value_or(""), nlohmann::ordered_json()};
  if (!response->body.empty()) out.body = nlohmann::ordered_json::parse(response->body, nullptr, false);
  return out;
}

// The bridge's MCP server on a free port and one session on it; port 0 when it did not start.
class McpSession {
 public:
  explicit McpSession(BridgeProcess& bridge) {
    for (int attempt = 0; attempt < 20 && !port_; ++attempt) {
      const uint16_t candidate = RefusedPort().port();
      if (bridge.call("mcp_start", {{"port", candidate}}).contains("ok")) port_ = candidate;
    }
    if (!port_) return;
    const McpExchange init =
        mcp_post(port_, "", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                             {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", nlohmann::ordered_json::object()},
                                         {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
    if (init.status == 200) session_ = init.session;
  }
  bool ready() const { return port_ && !session_.empty(); }
  uint16_t port() const { return port_; }
  // The whole JSON-RPC answer of one tools/call.
  nlohmann::ordered_json call(const std::string& tool, const nlohmann::ordered_json& arguments) {
    return mcp_post(port_, session_, {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "tools/call"},
                                      {"params", {{"name", tool}, {"arguments", arguments}}}})
        .body;
  }

 private:
  uint16_t port_ = 0;
  std::string session_;
  int id_ = 1;
};

}  // namespace tessary::testing
