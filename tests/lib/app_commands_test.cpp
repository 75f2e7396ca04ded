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
