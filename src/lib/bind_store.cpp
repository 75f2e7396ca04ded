#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "lib/states.hpp"
#include "mcp/mcp_state.hpp"
#include "connections/registry.hpp"
#include "providers/providers.hpp"
#include "runtime/race.hpp"
#include "saved_connections/saved_connections.hpp"
#include "settings/provider_keys.hpp"
#include "sql_files/sql_files.hpp"
#include "wire/writer.hpp"
#include "workspace/workspace.hpp"

namespace tessary::lib {

namespace {

using connections::ConnectionRegistry;
namespace sc = saved_connections;

std::string saved_json(const wire::SavedConnection& r) { return wire::write_saved_connection(r); }

CommandReply saved_reply(const Result<wire::SavedConnection>& r) {
  return r ? CommandReply::value(saved_json(*r)) : CommandReply::error(r.error());
}

// The catalogue request runs on the blocking pool and holds no lock and no store handle.
CommandReply list_models(wire::ModelRequest request) {
  auto models = runtime::run_blocking("Model catalogue",
                                      [request = std::move(request)] { return providers::list_provider_models(request); });
  return models ? CommandReply::value(providers::write_provider_models(*models)) : CommandReply::error(models.error());
}

}  // namespace

void bind_store_commands(AppCore& core) {
  auto& d = core.dispatcher();

  d.bind("list_saved_connections", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto r = runtime::run_blocking("Workspace", [s = *store] { return sc::list_saved_connection_configs(*s); });
    if (!r) return CommandReply::error(r.error());
    std::string out = "[";
    for (size_t i = 0; i < r->size(); ++i) {
      if (i) out.push_back(',');
      out += saved_json((*r)[i]);
    }
    out.push_back(']');
    return CommandReply::value(std::move(out));
  });

  d.bind("set_saved_connection_restore", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    return saved_reply(runtime::run_blocking(
        "Workspace", [s = *store, id = a.text("savedId"), restore = a.boolean("restore")] {
          return sc::update_saved_connection_field(*s, id, restore);
        }));
  });

  d.bind("update_saved_connection_organization", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    return saved_reply(runtime::run_blocking(
        "Workspace", [s = *store, id = a.text("savedId"),
                      org = a.record<wire::ConnectionOrganization>("organization")] {
          return sc::update_connection_organization_record(*s, id, org);
        }));
  });

  d.bind("forget_postgres_connection", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto mcp_state = a.state<mcp::McpState>("mcp");
    mcp::reset_mcp_policy(*mcp_state);
    static constexpr std::string_view kLost = "Vault task interrupted.";
    // The worker's end decides, never the words of a sentence: a worker that threw (or could not
    // start) is the interrupted answer, and the policy is not reset a second time.
    auto r = runtime::race([s = *store, id = a.text("savedId")] { return sc::delete_saved_connection(*s, id); },
                           nullptr, runtime::SteadyTime::max());
    if (r.threw || !r.value) return CommandReply::error(kLost);
    mcp::reset_mcp_policy(*mcp_state);
    return CommandReply::from(*r.value);
  });

  d.bind_blocking("credential_storage_status", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    if (!(*store)->vault()) return CommandReply::error(workspace::kStorageUnavailable);
    return CommandReply::value(settings::write_credential_storage_status((*store)->vault()->storage_status()));
  });

  d.bind_blocking("settings_get", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto view = settings::settings_get(**store);
    return view ? CommandReply::value(settings::write_settings_view(*view)) : CommandReply::error(view.error());
  });

  d.add_reader("SaveProfile", codec_reader<settings::SaveProfile>());
  d.bind_blocking("provider_save", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(settings::save_provider(**store, a.record<settings::SaveProfile>("input")));
  });

  d.bind_blocking("provider_forget", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(settings::provider_forget(**store, a.text("provider")));
  });

  d.bind("settings_models", [](const CommandArgs& a) {
    wire::ModelRequest request = a.record<wire::ModelRequest>("request");
    // Only a request without any key (blanks are a key) for a provider that needs one looks for
    // the saved key; the store handle is let go before the listing starts.
    if (request.api_key.empty() && request.provider != "ollama") {
      auto store = a.state<ConnectionRegistry>("state")->workspace_store();
      if (!store) return CommandReply::error(store.error());
      auto key = runtime::run_blocking("Settings", [&store, &request] {
        return settings::saved_listing_key(**store, request.provider, request.base_url);
      });
      if (!key) return CommandReply::error(key.error());
      request.api_key = std::move(*key);
    }
    return list_models(std::move(request));
  });

  d.bind("provider_models", [](const CommandArgs& a) { return list_models(a.record<wire::ModelRequest>("request")); });

  d.bind("sql_file_open", [](const CommandArgs& a) {
    auto r = sql_files::sql_file_open(a.app(), a.state<SqlFileState>("state")->permits);
    if (!r) return CommandReply::error(r.error());
    auto json = wire::write_sql_file_content(std::move(*r));
    return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
  });

  d.bind("sql_file_save", [](const CommandArgs& a) {
    auto r = sql_files::sql_file_save(a.app(), a.state<SqlFileState>("state")->permits, a.text("sql"),
                                      a.text("suggestedName"));
    if (!r) return CommandReply::error(r.error());
    if (!*r) return CommandReply::null();
    return CommandReply::value(json_string(**r));
  });
}

}  // namespace tessary::lib
