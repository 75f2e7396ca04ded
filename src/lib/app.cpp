#include "lib/app.hpp"

#include "lib/app_config.hpp"
#include "lib/app_readers.hpp"
#include "lib/commands.hpp"
#include "lib/feedback.hpp"
#include "lib/sample_database.hpp"
#include "lib/updates.hpp"
#include "lib/states.hpp"
#include "mcp/mcp_state.hpp"
#include "postgres/registry.hpp"
#include "runtime/race.hpp"
#include "workspace/workspace.hpp"

namespace tessary::lib {

std::unique_ptr<AppCore> make_app_core() {
  // The built-in configuration carries no update key, so updates stay disabled.
  updates::UpdaterConfig updater;
  auto core = std::make_unique<AppCore>(std::make_shared<updates::Updates>(
      updates::make_updates(updater_configured(kBuiltInPluginConfig) ? updater : updates::UpdaterConfig{})));
  add_record_readers(core->dispatcher());

  // The setup hook's service steps: open the workspace, build the registry and the MCP state,
  // register the four states that depend on it.
  core->add_setup_step([](AppCore& app, Shell&) -> std::optional<std::string> {
    auto store = workspace::open_workspace_db(app.paths()->workspace_path);
    if (!store) return store.error();
    app.states().manage("AskState", std::make_shared<AskState>());
    app.states().manage("AssistState", std::make_shared<AssistState>());
    auto registry = postgres::ConnectionRegistry::create(*store);
    auto mcp_state = mcp::load_mcp_config(registry);
    if (!mcp_state) return mcp_state.error();
    app.states().manage("McpState", *mcp_state);
    app.states().manage("AppState", registry);
    return std::nullopt;
  });
  core->add_close_step([app = core.get()] {
    if (auto state = app->states().get_as<mcp::McpState>("McpState")) {
      mcp::close_mcp_server(*state);
      mcp::wait_for_mcp_requests(*state);
    }
  });

  auto& d = core->dispatcher();
  d.bind("sample_database", [app = core.get()](const CommandArgs&) {
    auto r = sample::sample_database([app]() -> std::optional<std::filesystem::path> {
      if (!app->paths()) return std::nullopt;
      return app->paths()->data_dir;
    });
    return r ? CommandReply::value(json_string(*r)) : CommandReply::error(r.error());
  });
  d.bind("feedback_open", [](const CommandArgs& a) {
    Shell& shell = a.app();
    return CommandReply::from(feedback::feedback_open(
        a.text("kind"), a.text("description"), kVersion, [&shell](const std::string& url) -> Result<void> {
          if (!shell.open_url(url)) return fail("Could not open your browser. Retry opening feedback.");
          return {};
        }));
  });
  d.bind("update_check", [](const CommandArgs& a) {
    auto r = runtime::run_blocking("Update", [u = a.state<updates::Updates>("updates")] {
      return updates::update_check(*u, kVersion);
    });
    return r ? CommandReply::value(updates::to_json(*r)) : CommandReply::error(r.error());
  });
  d.bind("update_install", [](const CommandArgs& a) {
    Shell& shell = a.app();
    uint64_t channel = a.channel("onProgress");
    auto r = updates::update_install(*a.state<updates::Updates>("updates"), kVersion,
                                     [&shell, channel](const updates::UpdateProgress& p) {
                                       shell.send_channel(channel, updates::to_json(p));
                                     });
    return CommandReply::from(r);
  });
  d.bind("mcp_set_writes", [](const CommandArgs& a) {
    return CommandReply::from(mcp::mcp_set_writes(*a.state<mcp::McpState>("state"),
                                                  a.boolean("allowWrites")));
  });
  return core;
}

}  // namespace tessary::lib
