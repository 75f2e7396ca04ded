#include "connections/registry.hpp"
#include "file_import/file_import.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "mcp/mcp_state.hpp"
#include "runtime/race.hpp"
#include "wire/connection.hpp"

namespace tessary::lib {

void bind_file_import_commands(AppCore& core) {
  auto& d = core.dispatcher();
  d.add_reader("FileImportRequest", codec_reader<wire::FileImportRequest>());
  d.bind("preview_file_connection", [](const CommandArgs& a) {
    auto r = runtime::run_blocking(
        "File preview", [request = a.record<wire::FileImportRequest>("request")] {
          return file_import::run_file_preview(request);
        });
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(file_import::preview_to_json(*r));
  });
  d.bind("import_file_connection", [](const CommandArgs& a) {
    auto store = a.state<connections::ConnectionRegistry>("state")->workspace_store();
    if (!store) return CommandReply::error(store.error());
    auto mcp_state = a.state<mcp::McpState>("mcp");
    mcp::reset_mcp_policy(*mcp_state);
    // The worker's end decides: a lost import is the interrupted answer, and the policy is not
    // reset a second time.
    auto r = runtime::race(
        [s = *store, request = a.record<wire::FileImportRequest>("request"), name = a.text("name"),
         saved_id = a.opt_text("savedId")] { return file_import::run_file_import(*s, request, name, saved_id); },
        nullptr, runtime::SteadyTime::max());
    if (r.threw || !r.value) return CommandReply::error("File import task interrupted.");
    mcp::reset_mcp_policy(*mcp_state);
    if (!*r.value) return CommandReply::error(r.value->error());
    return CommandReply::value(wire::write_saved_connection(**r.value));
  });
  d.bind("list_excel_sheets", [](const CommandArgs& a) {
    auto r = runtime::run_blocking("XLSX worksheet", [path = a.text("path")] { return file_import::run_sheet_listing(path); });
    if (!r) return CommandReply::error(r.error());
    std::string out = "[";
    for (const auto& name : *r) {
      if (out.size() > 1) out += ',';
      out += json_string(name);
    }
    return CommandReply::value(out + "]");
  });
  d.bind("cancel_file_import", [](const CommandArgs&) {
    file_import::cancel_file_import();
    return CommandReply::null();
  });
}

}  // namespace tessary::lib
