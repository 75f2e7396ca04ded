/*
 * Tests a request head in a fixed order and the first failure decides, so a PUT carrying an Origin
 * field gets 405, not 403.
 */
#include "mcp/server/mcp_server.hpp"

namespace tessary::mcp {

std::optional<platform::HttpServerResponse> check_mcp_origin(
    const platform::HttpServerRequest& head) {
  if (head.method != "GET" && head.method != "POST" && head.method != "DELETE")
    return platform::HttpServerResponse{405, {}, {}};
  // Absence passes here; only a second occurrence is refused.
  for (std::string_view name : {"mcp-protocol-version", "mcp-method", "mcp-name", "host"})
    if (head.count(name) > 1) return platform::HttpServerResponse{400, {}, {}};
  if (head.count("origin") > 0) return platform::HttpServerResponse{403, {}, {}};
  // No response means the request passed.
  return std::nullopt;
}

}  // namespace tessary::mcp
