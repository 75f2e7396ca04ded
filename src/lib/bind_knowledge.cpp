#include "ask/answers/answers.hpp"
#include "knowledge/knowledge.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "connections/registry.hpp"
#include "connections/settings_changes.hpp"
#include "workspace/workspace.hpp"

namespace tessary::lib {

namespace {

std::shared_ptr<connections::ConnectionRegistry> registry_of(const CommandArgs& a) {
  return a.state<connections::ConnectionRegistry>("state");
}

CommandReply saved_run_reply(const Result<knowledge::SavedRun>& run) {
  if (!run) return CommandReply::error(run.error());
  auto text = knowledge::serialize_saved_run(*run);
  if (!text) return CommandReply::error(text.error());
  return CommandReply::value(std::move(*text));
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
  d.bind("knowledge_import", [](const CommandArgs& a) {
    auto store = registry_of(a)->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto count = knowledge::knowledge_import(*store, a.text("yaml"), a.boolean("acceptTrusted"));
    if (!count) return CommandReply::error(count.error());
    return CommandReply::value(std::to_string(*count));
  });
  d.bind("knowledge_export", [](const CommandArgs& a) {
    auto store = registry_of(a)->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto text = knowledge::knowledge_export(*store, a.opt_text("id"));
    if (!text) return CommandReply::error(text.error());
    return CommandReply::value(wire::write_json(*text));
  });

  d.bind("evidence_save", [](const CommandArgs& a) {
    auto registry = registry_of(a);
    auto store = registry->workspace_store();
    if (!store) return CommandReply::error(store.error());
    // A copy: the retained result stays, so a refused save can be repeated.
    auto retained = connections::lookup_result_for_evidence(*registry, a.text("queryId"));
    if (!retained) return CommandReply::error(retained.error());
    auto evidence = ask::evidence_candidate(std::move(*retained));
    if (!evidence) return CommandReply::error(evidence.error());
    return saved_run_reply(knowledge::evidence_save(*store, a.text("title"), std::move(*evidence)));
  });
  d.bind("evidence_list", [](const CommandArgs& a) {
    auto store = registry_of(a)->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto list = knowledge::evidence_list(*store);
    if (!list) return CommandReply::error(list.error());
    return CommandReply::value(wire::write_json(*list));
  });
  d.bind("evidence_get", [](const CommandArgs& a) {
    auto store = registry_of(a)->workspace_store();
    if (!store) return CommandReply::error(store.error());
    return saved_run_reply(knowledge::evidence_get(*store, a.text("id")));
  });
  d.bind("evidence_delete", [](const CommandArgs& a) {
    auto store = registry_of(a)->workspace_store();
    if (!store) return CommandReply::error(store.error());
    return CommandReply::from(knowledge::evidence_delete(*store, a.text("id")));
  });
}

}  // namespace tessary::lib
