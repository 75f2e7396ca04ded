/*
 * Binds the commands for the sample database, feedback, updates and the MCP write switch. The
 * bodies take what they need from CommandArgs or the core, call a service function and turn its
 * result into a reply. The sample database and the write switch are bound as blocking bodies,
 * while the update check hands its own work to run_blocking.
 */
#include "lib/app_bindings.hpp"
#include "lib/app_config.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "lib/feedback.hpp"
#include "lib/sample_database.hpp"
#include "lib/updates.hpp"
#include "mcp/mcp_state.hpp"
#include "runtime/race.hpp"

namespace tessary::lib {

void bind_app_commands(AppCore& core) {
  // Captured by pointer in a body that runs later, so the core must outlive it.
  AppCore* app = &core;
  auto& d = core.dispatcher();
  d.bind_blocking("sample_database", [app](const CommandArgs&) {
    auto r = sample::sample_database([app]() -> std::optional<std::filesystem::path> {
      // No paths exist before on_ready; the service then gets nullopt instead of a folder.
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
    // The state is fetched here and captured by value, so the work needs nothing from the argument
    // object.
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
  d.bind_blocking("mcp_set_writes", [](const CommandArgs& a) {
    return CommandReply::from(mcp::mcp_set_writes(*a.state<mcp::McpState>("state"),
                                                  a.boolean("allowWrites")));
  });
}

}  // namespace tessary::lib
