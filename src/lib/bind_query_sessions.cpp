#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "connections/registry.hpp"
#include "query_sessions/query_sessions.hpp"
#include "wire/query_result.hpp"
#include "wire/query_session.hpp"

namespace tessary::lib {

namespace {

using connections::ConnectionRegistry;
using query_sessions::SessionRegistry;

CommandReply info_reply(const Result<wire::QuerySessionInfo>& r) {
  if (!r) return CommandReply::error(r.error());
  auto json = wire::write_query_session_info(*r);
  return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
}

}  // namespace

void bind_query_session_commands(AppCore& core) {
  auto& d = core.dispatcher();
  // The session registry is a state of its own, registered beside the connection registry.
  auto sessions = [&core] { return core.states().get_as<SessionRegistry>("QuerySessions"); };
  d.bind("query_session_open", [sessions](const CommandArgs& a) {
    return info_reply(query_sessions::query_session_open(*a.state<ConnectionRegistry>("state"),
                                                         *sessions(), a.text("connectionId"),
                                                         a.text("ownerId")));
  });
  d.bind("query_session_close", [sessions](const CommandArgs& a) {
    return CommandReply::from(query_sessions::query_session_close(
        *a.state<ConnectionRegistry>("state"), *sessions(), a.text("sessionId"), a.text("ownerId"),
        a.text("connectionId")));
  });
  d.bind("query_session_cancel", [sessions](const CommandArgs& a) {
    return CommandReply::from(query_sessions::query_session_cancel(
        *a.state<ConnectionRegistry>("state"), *sessions(), a.text("sessionId"), a.text("ownerId"),
        a.text("connectionId"), a.text("queryId")));
  });
  d.bind("query_session_transaction", [sessions](const CommandArgs& a) {
    return info_reply(query_sessions::query_session_transaction(
        *a.state<ConnectionRegistry>("state"), *sessions(), a.text("sessionId"), a.text("ownerId"),
        a.text("connectionId"), a.text("action")));
  });
  d.bind("query_session_execute", [sessions](const CommandArgs& a) {
    query_sessions::ExecuteArgs args;
    args.session_id = a.text("sessionId");
    args.owner_id = a.text("ownerId");
    args.connection_id = a.text("connectionId");
    args.query_id = a.text("queryId");
    args.allow_write = a.boolean("allowWrite");
    args.statements = a.record<std::vector<wire::QuerySessionStatement>>("statements");
    if (const auto* limits = a.opt_record<wire::QuerySessionLimits>("limits")) args.limits = *limits;
    auto r = query_sessions::query_session_execute(*a.state<ConnectionRegistry>("state"),
                                                   *sessions(), args);
    if (!r) return CommandReply::error(r.error());
    auto json = wire::write_query_session_execution(std::move(*r));
    return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
  });
  d.bind("inspect_analyze_query", [](const CommandArgs& a) {
    return CommandReply::value(query_sessions::inspect_analyze_query(a.text("sql")) ? "true" : "false");
  });
  d.bind("analyze_query", [](const CommandArgs& a) {
    auto r = query_sessions::analyze_query(*a.state<ConnectionRegistry>("state"),
                                           a.text("connectionId"), a.text("queryId"), a.text("sql"),
                                           a.boolean("confirmed"));
    if (!r) return CommandReply::error(r.error());
    auto json = wire::query_result_to_json(std::move(*r));
    return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
  });
}

}  // namespace tessary::lib
