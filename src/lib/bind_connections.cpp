#include "connection_activity/connection_activity.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "postgres/connection_info.hpp"
#include "postgres/registry.hpp"

namespace tessary::lib {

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
}

}  // namespace tessary::lib
