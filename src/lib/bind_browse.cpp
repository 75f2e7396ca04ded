#include "connections/registry.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "table_browse/table_browse.hpp"
#include "table_views/table_views.hpp"

namespace tessary::lib {

void bind_browse_commands(AppCore& core) {
  auto& d = core.dispatcher();
  using connections::ConnectionRegistry;
  d.bind("browse_table", [](const CommandArgs& a) {
    auto r = table_browse::browse_table(*a.state<ConnectionRegistry>("state"),
                                        a.record<wire::BrowseRequest>("request"));
    return r ? CommandReply::value(std::move(*r)) : CommandReply::error(r.error());
  });
  d.bind("list_table_views", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto r = table_views::list_table_views(*store, a.record<wire::TableViewBinding>("binding"));
    return r ? CommandReply::value(table_views::saved_table_views_json(*r)) : CommandReply::error(r.error());
  });
  d.bind("save_table_view", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto r = table_views::save_table_view(*store, a.record<wire::SaveTableView>("input"));
    return r ? CommandReply::value(table_views::saved_table_view_json(*r)) : CommandReply::error(r.error());
  });
  d.bind("delete_table_view", [](const CommandArgs& a) {
    auto store = a.state<ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(table_views::delete_table_view(*store, a.text("id"), a.i64("expectedVersion")));
  });
}

}  // namespace tessary::lib
