#include "connection_activity/connection_activity.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "postgres/connection_info.hpp"
#include "postgres/connection_open.hpp"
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
  auto summary_reply = [](const Result<postgres::ConnectionSummary>& s) {
    return s ? CommandReply::value(postgres::connection_summary_to_json(*s))
             : CommandReply::error(s.error());
  };
  d.bind("connect_postgres", [summary_reply](const CommandArgs& a) {
    return summary_reply(postgres::open_live_connection(
        *a.state<ConnectionRegistry>("state"),
        wire::clone_connection_input(a.record<wire::ConnectionInput>("input"))));
  });
  d.bind("reconnect_postgres", [summary_reply](const CommandArgs& a) {
    return summary_reply(postgres::reconnect_saved_connection(*a.state<ConnectionRegistry>("state"),
                                                              a.text("savedId")));
  });
  d.bind("test_connection", [](const CommandArgs& a) {
    return CommandReply::from(postgres::test_connection_input(
        *a.state<ConnectionRegistry>("state"), a.record<wire::ConnectionInput>("input"),
        a.opt_text("savedId")));
  });
  d.bind("connection_activity", [](const CommandArgs& a) {
    auto r = connection_activity::connection_activity(*a.state<ConnectionRegistry>("state"),
                                                      a.text("connectionId"), a.text("queryId"));
    return r ? CommandReply::value(std::move(*r)) : CommandReply::error(r.error());
  });
}

}  // namespace tessary::lib
