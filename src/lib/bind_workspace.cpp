#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "connections/registry.hpp"
#include "query_recovery/query_recovery.hpp"
#include "saved_queries/saved_queries.hpp"
#include "settings/settings.hpp"
#include "workbench/workbench.hpp"
#include "workspace/workspace.hpp"

namespace tessary::lib {

namespace {

// The workspace store of the registry, or the sentence of a store that was never opened.
Result<workspace::StoreRef> store_of(const CommandArgs& a) {
  return a.state<connections::ConnectionRegistry>("state")->workspace_store();
}

template <class T>
CommandReply reply_json(const Result<T>& r) {
  if (!r) return CommandReply::error(r.error());
  return CommandReply::value(wire::write_json(*r));
}

}  // namespace

void bind_workspace_commands(AppCore& core) {
  auto& d = core.dispatcher();
  d.bind("query_history", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    return reply_json(workspace::query_history(*store));
  });
  d.bind("clear_query_history", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(workspace::clear_query_history(*store));
  });
  d.bind("saved_queries_list", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    return reply_json(saved_queries::saved_queries_list(*store));
  });
  d.bind("saved_query_save", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    return reply_json(saved_queries::saved_query_save(*store, a.record<wire::SaveQuery>("input")));
  });
  d.bind("saved_query_delete", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(
        saved_queries::saved_query_delete(*store, a.text("id"), a.i64("expectedVersion")));
  });
  d.bind_blocking("workspace_layout_get", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    auto layout = workbench::load_workspace_layout(**store);
    if (!layout) return CommandReply::error(layout.error());
    return CommandReply::value(workbench::write_layout(*layout));
  });
  d.bind_blocking("workspace_layout_save", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    auto stamp = workbench::save_workspace_layout(**store, a.record<workbench::Layout>("layout"));
    if (!stamp) return CommandReply::error(stamp.error());
    return CommandReply::value(std::to_string(*stamp));
  });
  d.bind_blocking("query_recovery_list", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    auto entries = query_recovery::query_recovery_list(**store);
    if (!entries) return CommandReply::error(entries.error());
    return CommandReply::value(query_recovery::write_query_recovery_entries(*entries));
  });
  d.bind_blocking("query_recovery_clear", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(query_recovery::query_recovery_clear(**store));
  });
  d.bind_blocking("preferences_save", [](const CommandArgs& a) {
    auto store = store_of(a);
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(
        settings::preferences_save(*store, a.record<wire::Preferences>("preferences")));
  });
}

}  // namespace tessary::lib
