#include "ask/answers/answers.hpp"
#include "connections/registry.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "wire/record.hpp"

namespace tessary::lib {

namespace {

std::shared_ptr<connections::ConnectionRegistry> registry_of(const CommandArgs& a) {
  return a.state<connections::ConnectionRegistry>("state");
}

CommandReply text_reply(const Result<std::string>& r) {
  return r ? CommandReply::value(wire::write_json(*r)) : CommandReply::error(r.error());
}

}  // namespace

void bind_ask_answer_commands(AppCore& core) {
  auto& d = core.dispatcher();
  d.bind("ask_execute", [](const CommandArgs& a) {
    auto r = ask::ask_execute(*registry_of(a), a.text("id"));
    if (!r) return CommandReply::error(r.error());
    auto json = wire::query_result_to_json(std::move(*r));
    return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
  });
  d.bind_blocking("ask_cancel_query", [](const CommandArgs& a) {
    return CommandReply::from(ask::ask_cancel_query(*registry_of(a), a.text("id")));
  });
  d.bind_blocking("ask_presentation", [](const CommandArgs& a) {
    auto r = ask::build_ask_presentation(*registry_of(a), a.text("id"));
    return r ? CommandReply::value(wire::write_json(*r)) : CommandReply::error(r.error());
  });
  d.bind_blocking("ask_save_evidence", [](const CommandArgs& a) {
    auto run = ask::ask_save_evidence(*registry_of(a), a.text("id"), a.text("title"));
    if (!run) return CommandReply::error(run.error());
    auto text = knowledge::serialize_saved_run(*run);
    return text ? CommandReply::value(std::move(*text)) : CommandReply::error(text.error());
  });
  d.bind_blocking("ask_records", [](const CommandArgs& a) {
    auto r = ask::ask_records(*registry_of(a));
    if (!r) return CommandReply::error(r.error());
    auto list = wire::Value::array();
    for (auto& record : *r) list.push_back(std::move(record));
    return CommandReply::value(wire::to_json(list));
  });
  d.bind_blocking("ask_result_sql", [](const CommandArgs& a) {
    return text_reply(ask::ask_result_sql(*registry_of(a), a.text("id"), a.text("connectionId")));
  });
  d.bind_blocking("ask_recovery_sql", [](const CommandArgs& a) {
    return text_reply(ask::ask_recovery_sql(*registry_of(a), a.text("id"), static_cast<uint32_t>(a.u64("attempt")),
                                            a.text("connectionId")));
  });
  d.bind_blocking("ask_delete", [](const CommandArgs& a) {
    return CommandReply::from(ask::ask_delete(*registry_of(a), a.text("id")));
  });
  d.bind_blocking("ask_delete_conversation", [](const CommandArgs& a) {
    return CommandReply::from(ask::ask_delete_conversation(*registry_of(a), a.text("id")));
  });
  d.bind_blocking("ask_prepare_correction", [](const CommandArgs& a) {
    auto r = ask::ask_prepare_correction(*registry_of(a), *a.state<ask::AskState>("ask"), a.text("parentId"),
                                         a.text("apiKey"));
    return r ? CommandReply::value(ask::write_ask_preview(*r)) : CommandReply::error(r.error());
  });
}

}  // namespace tessary::lib
