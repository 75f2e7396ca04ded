#include "connection_activity/connection_activity.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "mcp/mcp_state.hpp"
#include "connections/connection_info.hpp"
#include "connections/connection_open.hpp"
#include "connections/query_runs.hpp"
#include "connections/registry.hpp"
#include "connections/settings_changes.hpp"
#include "runtime/race.hpp"
#include "wire/connection.hpp"
#include "wire/knowledge.hpp"
#include "wire/query_result.hpp"
#include "workbench/workbench.hpp"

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

// The knowledge arguments of a read: absent references are an empty list, an absent mode is
// manual.
connections::ReadKnowledge read_knowledge(const CommandArgs& a) {
  connections::ReadKnowledge k;
  if (const auto* refs = a.opt_record<std::vector<wire::RevisionRef>>("knowledgeRefs")) k.refs = *refs;
  k.parent_run_id = a.opt_text("parentRunId");
  if (const auto* mode = a.opt_record<wire::SelectionMode>("knowledgeMode")) k.mode = *mode;
  return k;
}

CommandReply query_reply(Result<wire::QueryResult> r) {
  if (!r) return CommandReply::error(r.error());
  auto json = wire::query_result_to_json(std::move(*r));
  return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
}

}  // namespace

void bind_connection_commands(AppCore& core) {
  auto& d = core.dispatcher();
  using connections::ConnectionRegistry;
  d.bind("cancel_read_query", [](const CommandArgs& a) {
    auto r = a.state<ConnectionRegistry>("state")->cancel_tracked_query(a.text("queryId"));
    return r ? CommandReply::null() : CommandReply::error(r.error());
  });
  d.bind("disconnect_postgres", [](const CommandArgs& a) {
    return CommandReply::from(
        a.state<ConnectionRegistry>("state")->remove_live_connection(a.text("connectionId")));
  });
  d.bind("connection_capabilities", [](const CommandArgs& a) {
    auto c = connections::connection_capabilities_for(*a.state<ConnectionRegistry>("state"),
                                                   a.text("connectionId"));
    return c ? CommandReply::value(connections::write_capabilities_json(*c))
             : CommandReply::error(c.error());
  });
  auto summary_reply = [](const Result<connections::ConnectionSummary>& s) {
    return s ? CommandReply::value(connections::connection_summary_to_json(*s))
             : CommandReply::error(s.error());
  };
  d.bind("connect_postgres", [summary_reply](const CommandArgs& a) {
    return summary_reply(connections::open_live_connection(
        *a.state<ConnectionRegistry>("state"),
        wire::clone_connection_input(a.record<wire::ConnectionInput>("input"))));
  });
  d.bind("reconnect_postgres", [summary_reply](const CommandArgs& a) {
    return summary_reply(connections::reconnect_saved_connection(*a.state<ConnectionRegistry>("state"),
                                                              a.text("savedId")));
  });
  d.bind("test_connection", [](const CommandArgs& a) {
    return CommandReply::from(connections::test_connection_input(
        *a.state<ConnectionRegistry>("state"), a.record<wire::ConnectionInput>("input"),
        a.opt_text("savedId")));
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
          return connections::save_live_connection(*reg, name, id);
        }));
  });
  d.bind("set_saved_connection_read_only", [](const CommandArgs& a) {
    return after_settings_change(
        a, runtime::run_blocking("Connection policy",
                                 [reg = a.state<ConnectionRegistry>("state"),
                                  id = a.text("savedId"), ro = a.boolean("readOnly")] {
                                   return connections::set_read_only_gated(*reg, id, ro);
                                 }));
  });
  d.bind("update_postgres_connection", [](const CommandArgs& a) {
    return after_settings_change(
        a, runtime::run_blocking(
               "Workspace", [reg = a.state<ConnectionRegistry>("state"), id = a.text("savedId"),
                             name = a.text("name"),
                             input = a.record<wire::ConnectionInput>("input")] {
                 return connections::update_saved_connection_gated(*reg, id, name, input);
               }));
  });
  d.bind("execute_read_query", [](const CommandArgs& a) {
    auto r = connections::execute_read_query_task(*a.state<ConnectionRegistry>("state"),
                                               a.text("connectionId"), a.text("queryId"),
                                               a.text("sql"), read_knowledge(a), /*reviewed=*/false,
                                               /*keep_packed=*/true);
    return query_reply(std::move(r));
  });
  d.bind("execute_dashboard_query", [](const CommandArgs& a) {
    return query_reply(workbench::execute_dashboard_query(
        *a.state<ConnectionRegistry>("state"), a.text("connectionId"), a.text("queryId"),
        a.record<workbench::DashboardRead>("request")));
  });
  d.bind("execute_manual_query", [](const CommandArgs& a) {
    auto r = connections::execute_reviewed_query(*a.state<ConnectionRegistry>("state"),
                                              a.text("connectionId"), a.text("queryId"),
                                              a.text("sql"), a.text("mode"),
                                              read_knowledge(a), /*document=*/false);
    if (!r) return CommandReply::error(r.error().message);
    return query_reply(std::move(*r));
  });
  d.bind("execute_query_document", [](const CommandArgs& a) {
    auto r = connections::execute_reviewed_query(*a.state<ConnectionRegistry>("state"),
                                              a.text("connectionId"), a.text("queryId"),
                                              a.text("sql"), a.text("mode"),
                                              read_knowledge(a), /*document=*/true);
    if (!r) return CommandReply::error_record(connections::serialize_manual_query_error(r.error()));
    return query_reply(std::move(*r));
  });
}

}  // namespace tessary::lib
