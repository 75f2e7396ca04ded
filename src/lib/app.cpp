#include "lib/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "connection_transport/connection_transport.hpp"
#include "connections/query_runs.hpp"
#include "connections/registry.hpp"
#include "file_import/file_import.hpp"
#include "knowledge/knowledge.hpp"
#include "ask/ask.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_config.hpp"
#include "lib/app_readers.hpp"
#include "lib/commands.hpp"
#include "lib/connectors.hpp"
#include "lib/states.hpp"
#include "lib/updates.hpp"
#include "mcp/mcp_state.hpp"
#include "query_analysis/query_analysis.hpp"
#include "query_sessions/query_sessions.hpp"
#include "runtime/clock.hpp"
#include "runtime/crypto_library.hpp"
#include "runtime/process_memory.hpp"
#include "sources/server_statements.hpp"
#include "transfer_export/transfer_export.hpp"
#include "vault/vault.hpp"
#include "workspace/workspace.hpp"

namespace tessary::lib {

namespace {

// The plugin configuration that start-up reads: the built-in one. A build with test switches
// takes the text of the file named by TESSARY_TEST_PLUGIN_CONFIG in its place, so that a window
// test can point the updater at a key and an update server of its own; other builds have none of
// this.
std::string plugin_config() {
#if defined(TESSARY_TEST_SWITCHES)
  if (const char* file = std::getenv("TESSARY_TEST_PLUGIN_CONFIG"); file && *file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
#endif
  return std::string(kBuiltInPluginConfig);
}

}  // namespace

std::unique_ptr<AppCore> make_app_core() {
  runtime::keep_crypto_state_until_exit();
  // The main thread runs the synchronous commands, the SQL gate's among them: the largest text
  // the gate accepts builds a tree of a few MiB there, which the first such command would
  // otherwise fault in page by page, and the gate's first check on a thread finds its stack.
  if (auto warming = runtime::prepare_process_memory(8 << 20); warming.joinable()) warming.detach();
  // The engines first: the gate reads each kind's statement rules from their descriptors.
  if (auto registered = register_connectors(); !registered) {
    std::fprintf(stderr, "tessary: %s\n", registered.error().c_str());
    std::exit(EXIT_FAILURE);
  }
  // The built-in configuration carries no update key, so updates stay disabled unless a build
  // with test switches is handed another configuration.
  auto core = std::make_unique<AppCore>(
      std::make_shared<updates::Updates>(updates::make_updates(updates::read_updater_section(plugin_config()))));
  add_record_readers(core->dispatcher());
  // The manager reads a run's knowledge context through the knowledge store it does not link.
  connections::set_knowledge_context_reader(
      [](workspace::WorkspaceStore& store, const connections::ReadKnowledge& k,
         const wire::ConnectionInput& live) -> Result<std::string> {
        auto context = knowledge::prepare_knowledge_context(store, k.refs, k.parent_run_id, k.mode, live);
        if (!context) return fail(std::move(context.error()));
        return knowledge::serialize_revision_list(*context);
      });

  // The setup hook's service steps: choose the credential vault, open the workspace with it,
  // build the registry and the MCP state, register the four states that depend on it.
  core->add_setup_step([](AppCore& app, Shell&) -> std::optional<std::string> {
    // The setup runs on the main thread while the window's web process starts, so the gate's
    // warm-up (a few milliseconds) costs the first page nothing here, where it would delay the
    // page load's request if it ran before the shell.
    query_analysis::prepare_on_this_thread();
    auto credentials = vault::build_credential_vault(
        file_vault_selected(), app.paths()->credentials_dir, std::string(kAppIdentifier) + ".postgres");
    auto store = workspace::open_workspace_db(app.paths()->workspace_path, std::move(credentials));
    if (!store) return store.error();
    // The workspace lock makes this process the data folder's only user: what a killed one left
    // of its exports goes now, before any new export can start.
    if (auto exports = app.states().get_as<transfer_export::TransferExportState>("TransferExportState")) {
      transfer_export::recover_export_temporaries(*exports, app.paths()->data_dir / "export-temporaries");
    }
    // Likewise the staging folders, kept preview and unsaved snapshots of its file imports.
    file_import::recover_file_import_temporaries(**store, app.paths()->data_dir / "file-import-temporaries");
    app.states().manage("AskState", std::make_shared<ask::AskState>());
    app.states().manage("AssistState", std::make_shared<ask::QueryAssistState>());
    auto registry = connections::ConnectionRegistry::create(*store);
    auto mcp_state = mcp::load_mcp_config(registry);
    if (!mcp_state) return mcp_state.error();
    app.states().manage("McpState", *mcp_state);
    auto sessions = std::make_shared<query_sessions::SessionRegistry>();
    registry->set_query_sessions(sessions);
    app.states().manage("QuerySessions", sessions);
    app.states().manage("AppState", registry);
    return std::nullopt;
  });
  core->add_close_step([app = core.get()] {
    if (auto state = app->states().get_as<mcp::McpState>("McpState")) {
      mcp::close_mcp_server(*state);
      mcp::wait_for_mcp_requests(*state);
    }
    connection_transport::stop_all_ssh_tunnels();
  });
  // Quitting stops what runs: every tracked query is cancelled (a read sends its server the
  // cancel request and gives up its session) and the MCP server stops, so that the pools end
  // before the core goes.
  core->add_stop_work_step([app = core.get()] {
    if (auto registry = app->states().get_as<connections::ConnectionRegistry>("AppState")) {
      registry->stop_all_work();
    }
    if (auto state = app->states().get_as<mcp::McpState>("McpState")) mcp::close_mcp_server(*state);
  });
  // The statements still running on a server are stopped there from the quitting thread, within
  // the quit bound: the threads of their own reads may not run again before the process exits.
  core->add_drain_step([](std::chrono::steady_clock::time_point until) {
    sources::stop_server_statements(until);
  });
  core->add_final_exit_step([] { connection_transport::stop_all_ssh_tunnels(); });

  bind_app_commands(*core);
  bind_mcp_commands(*core);
  bind_connection_commands(*core);
  bind_workspace_commands(*core);
  bind_knowledge_commands(*core);
  bind_store_commands(*core);
  bind_catalog_commands(*core);
  bind_query_analysis_commands(*core);
  bind_query_session_commands(*core);
  bind_schema_commands(*core);
  bind_browse_commands(*core);
  bind_table_edit_commands(*core);
  bind_transfer_import_commands(*core);
  bind_export_commands(*core);
  bind_file_import_commands(*core);
  bind_assist_commands(*core);
  bind_ask_answer_commands(*core);
  bind_batch_import_commands(*core);
  return core;
}

}  // namespace tessary::lib
