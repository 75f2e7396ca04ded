#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "connections/registry.hpp"
#include "table_edits/table_edits.hpp"

namespace tessary::lib {

void bind_table_edit_commands(AppCore& core) {
  auto& d = core.dispatcher();
  using connections::ConnectionRegistry;
  // Reads of one table carry an edit target from here on, in the engines that resolve one.
  table_edits::enable_result_edit_targets();
  d.bind("table_edit_context", [](const CommandArgs& a) {
    auto r = table_edits::table_edit_context(*a.state<ConnectionRegistry>("state"),
                                             a.record<wire::TableEditContextRequest>("request"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(table_edits::edit_context_to_json(*r));
  });
  d.bind("table_edit_preview", [](const CommandArgs& a) {
    auto r = table_edits::table_edit_preview(*a.state<ConnectionRegistry>("state"),
                                             a.record<wire::TableEditRequest>("request"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(table_edits::edit_preview_to_json(*r));
  });
  d.bind("table_edit_apply", [](const CommandArgs& a) {
    auto r = table_edits::table_edit_apply(*a.state<ConnectionRegistry>("state"),
                                           a.record<wire::TableEditApplyRequest>("request"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(table_edits::edit_outcome_to_json(*r));
  });
}

}  // namespace tessary::lib
