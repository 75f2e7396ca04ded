#include "knowledge/knowledge.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "connections/registry.hpp"
#include "workspace/workspace.hpp"

namespace tessary::lib {

namespace {

std::shared_ptr<connections::ConnectionRegistry> registry_of(const CommandArgs& a) {
  return a.state<connections::ConnectionRegistry>("state");
}

}  // namespace

void bind_knowledge_commands(AppCore& core) {
  auto& d = core.dispatcher();
  d.bind("knowledge_list", [](const CommandArgs& a) {
    auto store = registry_of(a)->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto list = knowledge::knowledge_list(*store, a.text("query"));
    if (!list) return CommandReply::error(list.error());
    return CommandReply::value(knowledge::serialize_revision_list(*list));
  });
  d.bind("knowledge_list_for_connection", [](const CommandArgs& a) {
    auto registry = registry_of(a);
    // The open connection is looked up first: an unknown one is refused even without a store.
    // The handle keeps its settings alive if the connection closes meanwhile.
    auto live = registry->get_live_connection(a.text("connectionId"));
    if (!live) return CommandReply::error(live.error());
    auto store = registry->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto list = knowledge::knowledge_list_for_live(*store, (*live)->input);
    if (!list) return CommandReply::error(list.error());
    return CommandReply::value(knowledge::serialize_revision_list(*list));
  });
  d.bind("knowledge_save", [](const CommandArgs& a) {
    auto store = registry_of(a)->workspace_store();
    if (!store) return CommandReply::error(store.error());
    const auto* choice = a.opt_record<wire::ScopeChoice>("scopeChoice");
    auto rev = knowledge::knowledge_save(
        *store, a.opt_text("id"), static_cast<std::uint32_t>(a.u64("baseVersion")),
        a.record<wire::Definition>("document"),
        choice ? std::optional<wire::ScopeChoice>(*choice) : std::nullopt);
    if (!rev) return CommandReply::error(rev.error());
    return CommandReply::value(knowledge::serialize_revision(*rev));
  });
}

}  // namespace tessary::lib
