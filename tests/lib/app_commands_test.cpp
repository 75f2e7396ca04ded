#include <gtest/gtest.h>

#include <set>

#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "null_shell.hpp"

using namespace tessary::lib;

// The commands whose bodies have landed; every other command answers the placeholder sentence
// once its arguments are read. This list grows as services arrive.
TEST(AppCommands, BoundBodiesAndPlaceholders) {
  const std::set<std::string> bound = {
      "app_info",          "feedback_open",        "sample_database",
      "update_check",      "update_install",       "workspace_close",
      "workspace_request_restart", "workspace_watch_close", "mcp_set_writes",
      "mcp_start", "mcp_stop", "mcp_cancel", "mcp_status",
      "cancel_read_query", "disconnect_postgres", "connection_capabilities",
      "query_history", "clear_query_history", "saved_queries_list", "saved_query_save",
      "saved_query_delete", "preferences_save",
      "saved_query_delete", "preferences_save", "inspect_manual_query",
      "list_saved_connections", "set_saved_connection_restore",
      "update_saved_connection_organization", "forget_postgres_connection",
      "credential_storage_status", "sql_file_open", "sql_file_save",
      "settings_get", "provider_save", "provider_forget",
      "knowledge_list", "knowledge_list_for_connection", "knowledge_save",
      "connection_activity",
      "postgres_catalog_objects", "describe_postgres", "explain_postgres",
      "inspect_manual_query",
      "connection_activity", "save_postgres_connection", "set_saved_connection_read_only",
      "update_postgres_connection", "execute_read_query", "execute_manual_query",
      "execute_query_document",
      "connect_postgres", "reconnect_postgres", "test_connection",
      "query_session_open", "query_session_close", "query_session_cancel",
      "query_session_execute", "query_session_transaction", "analyze_query",
      "inspect_analyze_query",
      "table_metadata", "schema_change_preview", "schema_change_apply",
      "workspace_layout_get", "workspace_layout_save", "query_recovery_list", "query_recovery_clear",
      "browse_table", "list_table_views", "save_table_view", "delete_table_view",
      "table_edit_context", "table_edit_preview", "table_edit_apply",
  };
  auto core = make_app_core();
  std::vector<std::string> placeholders;
  for (const auto& c : command_table()) {
    bool is = core->dispatcher().is_bound(c.name);
    EXPECT_EQ(is, bound.contains(c.name)) << c.name;
    if (!is) placeholders.push_back(c.name);
  }
  EXPECT_EQ(placeholders.size(), command_table().size() - bound.size());
}

#include "connections/registry.hpp"

TEST(AppCommands, CancelAndDisconnectThroughTheTable) {
  auto core = make_app_core();
  auto registry = tessary::connections::ConnectionRegistry::create(nullptr);
  ASSERT_TRUE(registry->insert_live_connection("c1", std::make_shared<tessary::connections::LiveConnection>()));
  ASSERT_TRUE(core->states().manage("AppState", registry));
  NullShell shell;
  auto call = [&](const char* name, std::string args) {
    std::string got;
    EXPECT_TRUE(core->dispatcher().invoke(
        shell, CommandCall{name, std::move(args),
                           [&](bool ok, std::string json) { got = (ok ? "ok:" : "err:") + json; }}));
    return got;
  };
  // Unknown ids are not failures.
  EXPECT_EQ(call("cancel_read_query", R"({"queryId":"not-running"})"), "ok:null");
  EXPECT_EQ(call("disconnect_postgres", R"({"connectionId":"never-open"})"), "ok:null");
  {
    auto change = registry->try_change_connection_settings();
    ASSERT_TRUE(change);
    EXPECT_EQ(call("disconnect_postgres", R"({"connectionId":"c1"})"),
              "err:\"Connection settings are changing. Wait, then retry the operation.\"");
  }
  EXPECT_EQ(call("disconnect_postgres", R"({"connectionId":"c1"})"), "ok:null");
  EXPECT_EQ(registry->get_live_connection("c1").error(), "Connect a database before saving it.");
}

#include <future>

#include "connections/workspace_fixture.hpp"
#include "lib/connectors.hpp"
#include "memory_connector/memory_connector.hpp"
#include "sources/connector.hpp"
#include "wire/value.hpp"
#include "runtime/uuid.hpp"
#include "workspace/workspace.hpp"

// An engine is one descriptor: the test connector, registered in this binary under MySQL in
// place of MySQL's own, is probed, read, described and queried through the command table.
TEST(AppCommands, MemoryConnectorThroughTheCommandTable) {
  auto core = make_app_core();
  tessary::sources::register_connector(tessary::wire::Source::kMysql, tessary::testing::memory_connector());

  tessary::testing::TempDir dir;
  auto store = tessary::workspace::open_workspace_db(dir.path() / "workspace.sqlite",
                                                     std::make_shared<tessary::testing::MemoryVault>());
  ASSERT_TRUE(store) << store.error();
  auto registry = tessary::connections::ConnectionRegistry::create(*store);
  ASSERT_TRUE(core->states().manage("AppState", registry));
  NullShell shell;
  auto call = [&](const char* name, std::string args) {
    std::promise<std::string> reply;
    EXPECT_TRUE(core->dispatcher().invoke(
        shell, CommandCall{name, std::move(args), [&](bool ok, std::string json) {
                             reply.set_value((ok ? "ok:" : "err:") + json);
                           }}));
    return reply.get_future().get();
  };

  const std::string opened = call(
      "connect_postgres",
      R"({"input":{"source":"mysql","host":"memory","port":1,"database":"people","user":"u",)"
      R"("password":"","tls":false,"caCertificate":null,"ssh":null,"clientIdentity":null,)"
      R"("readOnly":false,"managedProfile":null}})");
  ASSERT_TRUE(opened.starts_with("ok:")) << opened;
  const std::string id = tessary::wire::parse_json(opened.substr(3))->find("id")->as_string();
  auto args = [&](const std::string& query_id, const std::string& more) {
    return R"({"connectionId":")" + id + R"(","queryId":")" + query_id + "\"" + more + "}";
  };
  const std::string rows =
      R"("rows":[["1","Ada"],["2","Grace"]])";

  const std::string read_id = tessary::runtime::new_uuid_v4();
  const std::string read = call("execute_read_query", args(read_id, R"(,"sql":"SELECT id, name FROM people")"));
  ASSERT_TRUE(read.starts_with("ok:")) << read;
  EXPECT_NE(read.find(rows), std::string::npos) << read;

  const std::string manual = call(
      "execute_manual_query", args(tessary::runtime::new_uuid_v4(), R"(,"sql":"SELECT name FROM people","mode":"read")"));
  ASSERT_TRUE(manual.starts_with("ok:")) << manual;
  EXPECT_NE(manual.find(rows), std::string::npos) << manual;

  const std::string described = call("describe_postgres", args(tessary::runtime::new_uuid_v4(), ""));
  ASSERT_TRUE(described.starts_with("ok:")) << described;
  EXPECT_NE(described.find(R"(["main","people","name","text","YES"])"), std::string::npos) << described;

  // The connector's own refusal of a write reaches the reply; the manager adds nothing of its own.
  EXPECT_EQ(call("execute_manual_query",
                 args(tessary::runtime::new_uuid_v4(), R"(,"sql":"DELETE FROM people","mode":"rollback")")),
            "err:\"The memory connector only reads.\"");

  auto history = tessary::workspace::list_query_history(**store);
  ASSERT_TRUE(history) << history.error();
  bool completed = false;
  for (const auto& h : *history) completed = completed || (h.id == read_id && h.status == "completed");
  EXPECT_TRUE(completed);
  tessary::lib::register_connectors();  // MySQL's own descriptor again for later tests
}
