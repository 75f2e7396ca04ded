#include "connections/registry.hpp"
#include "export/export.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "lib/states.hpp"
#include "transfer_export/transfer_export.hpp"
#include "wire/command_records.hpp"
#include "wire/requests.hpp"

namespace tessary::lib {

void bind_export_commands(AppCore& core) {
  auto& d = core.dispatcher();
  d.bind("result_export_save", [](const CommandArgs& a) {
    auto saved = exports::result_export_save(a.app(), a.state<ExportState>("state")->permits,
                                             a.text("name"), a.text("content"));
    if (!saved) return CommandReply::error(saved.error());
    return CommandReply::value(*saved ? "true" : "false");
  });
  d.bind("result_copy_text", [](const CommandArgs& a) {
    return CommandReply::from(exports::result_copy_text(a.app(), a.text("content")));
  });

  d.bind("transfer_export_start", [](const CommandArgs& a) {
    auto started = transfer_export::transfer_export_start(
        a.app(), a.state<connections::ConnectionRegistry>("state"),
        a.state<TransferExportState>("jobs"), a.record<wire::TransferExportRequest>("request"));
    if (!started) return CommandReply::error(started.error());
    if (!*started) return CommandReply::null();
    return CommandReply::value(json_string(**started));
  });
  d.bind("transfer_export_status", [](const CommandArgs& a) {
    auto status = transfer_export::transfer_export_status(*a.state<TransferExportState>("jobs"),
                                                          a.text("jobId"));
    if (!status) return CommandReply::error(status.error());
    auto json = wire::write_transfer_export_status(std::move(*status));
    return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
  });
  d.bind("transfer_export_cancel", [](const CommandArgs& a) {
    return CommandReply::from(transfer_export::transfer_export_cancel(
        *a.state<connections::ConnectionRegistry>("state"), *a.state<TransferExportState>("jobs"),
        a.text("jobId")));
  });
}

}  // namespace tessary::lib
