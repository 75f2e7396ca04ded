#include "connections/registry.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "transfer_import/transfer_import.hpp"

namespace tessary::lib {

void bind_transfer_import_commands(AppCore& core) {
  auto& d = core.dispatcher();
  using connections::ConnectionRegistry;
  using transfer_import::TransferImportState;
  d.bind("transfer_import_open", [](const CommandArgs& a) {
    Shell& shell = a.app();
    auto r = transfer_import::transfer_import_open(
        *a.state<ConnectionRegistry>("state"), *a.state<TransferImportState>("transfers"),
        a.record<wire::TransferImportOpenRequest>("request"),
        [&shell](const FileDialog& dialog) { return shell.file_dialog(dialog); });
    if (!r) return CommandReply::error(r.error());
    if (!*r) return CommandReply::null();
    return CommandReply::value(transfer_import::preview_to_json(**r));
  });
  d.bind("transfer_import_start", [](const CommandArgs& a) {
    auto r = transfer_import::transfer_import_start(a.state<ConnectionRegistry>("state"),
                                                    a.state<TransferImportState>("transfers"),
                                                    a.record<wire::TransferImportStartRequest>("request"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(transfer_import::start_reply_json(*r));
  });
  d.bind("transfer_import_status", [](const CommandArgs& a) {
    auto r = transfer_import::transfer_import_status(*a.state<TransferImportState>("transfers"), a.text("jobId"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(transfer_import::status_to_json(*r));
  });
  d.bind("transfer_import_cancel", [](const CommandArgs& a) {
    return CommandReply::from(
        transfer_import::transfer_import_cancel(*a.state<TransferImportState>("transfers"), a.text("jobId")));
  });
  d.bind("transfer_import_discard", [](const CommandArgs& a) {
    return CommandReply::from(
        transfer_import::transfer_import_discard(*a.state<TransferImportState>("transfers"), a.text("token")));
  });
  // Quitting stops a running import too: its writer rolls back and ends its session.
  core.add_stop_work_step([app = &core] {
    if (auto state = app->states().get_as<TransferImportState>("TransferImportState")) {
      transfer_import::cancel_running_imports(*state);
    }
  });
}

}  // namespace tessary::lib
