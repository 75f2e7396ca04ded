// The MCP endpoint: http://127.0.0.1:<port>/mcp, started and stopped by the user. Every
// connection passes the peer check at accept (a peer socket owned by another user gets 403 and
// is closed there, costing no thread), then every request the request screen
// (methods, repeated headers, Origin), the router (404 outside /mcp), the Host check (exactly
// "127.0.0.1:<port>", else 403) and the body cap (131,072 bytes, else 413) before the streamable
// HTTP transport frames JSON-RPC, keeps sessions (at most 128) and hands requests to the tools'
// handler.
//
// Locks: McpState's `server` for the claim and the stop, `running_requests` for a cancel.
// Never: binds beyond 127.0.0.1; lets a refused request reach the handler or the activity log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "mcp/tools/tools.hpp"
#include "platform/http_server.hpp"
#include "runtime/result.hpp"

namespace tessary::mcp {

struct McpState;

// mcp_start: claims the port, binds the listener and launches the server.
Result<void> mcp_start(const std::shared_ptr<McpState>& state, uint32_t port,
                       tools::ToolHandler handler = tools::default_tool_handler());
// mcp_stop: fires the shutdown, clears the port and resets the policy (server lock held).
void mcp_stop(McpState& state);
// mcp_cancel: fires the token of one running tool call, when there is one under exactly `id`.
void mcp_cancel(McpState& state, std::string_view id);

// The request screen: 405 for methods other than GET, POST and DELETE, 400 for a repeated
// mcp-protocol-version, mcp-method, mcp-name or host field, 403 for any Origin field.
std::optional<platform::HttpServerResponse> check_mcp_origin(
    const platform::HttpServerRequest& head);

}  // namespace tessary::mcp
