#include "connection_activity/connection_activity.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "mcp/mcp_state.hpp"
#include "postgres/connection_info.hpp"
#include "postgres/registry.hpp"
#include "postgres/settings_changes.hpp"
#include "runtime/race.hpp"
#include "wire/connection.hpp"

namespace tessary::lib {

namespace {

CommandReply saved_connection_reply(const Result<wire::SavedConnection>& r) {
  return r ? CommandReply::value(wire::write_saved_connection(*r)) : CommandReply::error(r.error());
}

// A settings change that succeeded empties what the MCP server kept of earlier results.
CommandReply after_settings_change(const CommandArgs& a, const Result<wire::SavedConnection>& r) {
  if (r) mcp::clear_retained_results(*a.state<mcp::McpState>("mcp"));
  return saved_connection_reply(r);
}

}  // namespace

void bind_connection_commands(AppCore& core) {
  auto& d = core.dispatcher();
  using postgres::ConnectionRegistry;
  d.bind("cancel_read_query", [](const CommandArgs& a) {
    auto r = a.state<ConnectionRegistry>("state")->cancel_tracked_query(a.text("queryId"));
    return r ? CommandReply::null() : CommandReply::error(r.error());
  });
  d.bind("disconnect_postgres", [](const CommandArgs& a) {
    return CommandReply::from(
        a.state<ConnectionRegistry>("state")->remove_live_connection(a.text("connectionId")));
  });
  d.bind("connection_capabilities", [](const CommandArgs& a) {
    auto c = postgres::connection_capabilities_for(*a.state<ConnectionRegistry>("state"),
                                                   a.text("connectionId"));
    return c ? CommandReply::value(postgres::write_capabilities_json(*c))
             : CommandReply::error(c.error());
  });
  d.bind("connection_activity", [](const CommandArgs& a) {
    auto r = connection_activity::connection_activity(*a.state<ConnectionRegistry>("state"),
                                                      a.text("connectionId"), a.text("queryId"));
    return r ? CommandReply::value(std::move(*r)) : CommandReply::error(r.error());
  });
  d.bind("save_postgres_connection", [](const CommandArgs& a) {
    return saved_connection_reply(runtime::run_blocking(
        "Workspace", [reg = a.state<ConnectionRegistry>("state"), name = a.text("name"),
                      id = a.text("connectionId")] {
          return postgres::save_live_connection(*reg, name, id);
        }));
  });
  d.bind("set_saved_connection_read_only", [](const CommandArgs& a) {
    return after_settings_change(
        a, runtime::run_blocking("Connection policy",
                                 [reg = a.state<ConnectionRegistry>("state"),
                                  id = a.text("savedId"), ro = a.boolean("readOnly")] {
                                   return postgres::set_read_only_gated(*reg, id, ro);
                                 }));
  });
  d.bind("update_postgres_connection", [](const CommandArgs& a) {
    return after_settings_change(
        a, runtime::run_blocking(
               "Workspace", [reg = a.state<ConnectionRegistry>("state"), id = a.text("savedId"),
                             name = a.text("name"),
                             input = a.record<wire::ConnectionInput>("input")] {
                 return postgres::update_saved_connection_gated(*reg, id, name, input);
               }));
  });
}

}  // namespace tessary::lib
