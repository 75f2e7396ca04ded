#include "export/export.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "lib/states.hpp"

namespace tessary::lib {

void bind_export_commands(AppCore& core) {
  auto& d = core.dispatcher();
  d.bind("result_export_save", [](const CommandArgs& a) {
    auto saved = exports::result_export_save(a.app(), a.state<ExportState>("state")->permits, a.text("name"),
                                             a.text("content"));
    if (!saved) return CommandReply::error(saved.error());
    return CommandReply::value(*saved ? "true" : "false");
  });
  d.bind("result_copy_text", [](const CommandArgs& a) {
    return CommandReply::from(exports::result_copy_text(a.app(), a.text("content")));
  });
}

}  // namespace tessary::lib
