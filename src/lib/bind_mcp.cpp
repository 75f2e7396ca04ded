#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "mcp/activity.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/server/mcp_server.hpp"

namespace tessary::lib {

void bind_mcp_commands(AppCore& core) {
  auto& d = core.dispatcher();
  d.bind("mcp_start", [](const CommandArgs& a) {
    return CommandReply::from(mcp::mcp_start(a.state<mcp::McpState>("state"),
                                             static_cast<uint32_t>(a.u64("port"))));
  });
  d.bind("mcp_stop", [](const CommandArgs& a) {
    mcp::mcp_stop(*a.state<mcp::McpState>("state"));
    return CommandReply::null();
  });
  d.bind("mcp_cancel", [](const CommandArgs& a) {
    mcp::mcp_cancel(*a.state<mcp::McpState>("state"), a.text("id"));
    return CommandReply::null();
  });
  // The status reads the workspace under its lock, which a tool call may hold: never on the
  // window's thread.
  d.bind_blocking("mcp_status", [](const CommandArgs& a) {
    auto status = mcp::mcp_status(*a.state<mcp::McpState>("state"));
    return status ? CommandReply::value(*status) : CommandReply::error(status.error());
  });
}

}  // namespace tessary::lib
