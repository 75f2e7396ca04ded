#include "batch_import/batch_import.hpp"
#include "connections/registry.hpp"
#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"

namespace tessary::lib {

namespace {

// The three commands of one import family ("<family>_import_open", "_apply", "_discard"); the
// frame finds the engine whose import-batch slot serves the family. `collection`: the open
// command reads the target collection's name.
void bind_family(CommandDispatcher& d, const std::string& family, bool collection) {
  using batch_import::ReviewStore;
  using connections::ConnectionRegistry;
  d.bind(family + "_import_open", [family, collection](const CommandArgs& a) {
    Shell& shell = a.app();
    std::optional<std::string> name;
    if (collection) name = a.text("collection");
    auto r = batch_import::import_open(*a.state<ConnectionRegistry>("state"), *a.state<ReviewStore>("imports"),
                                       family, a.text("connectionId"),
                                       name ? std::optional<std::string_view>(*name) : std::nullopt,
                                       [&shell](const FileDialog& dialog) { return shell.file_dialog(dialog); });
    if (!r) return CommandReply::error(r.error());
    if (!*r) return CommandReply::null();
    return CommandReply::value(std::move(**r));
  });
  d.bind(family + "_import_apply", [](const CommandArgs& a) {
    auto r = batch_import::import_apply(a.state<ConnectionRegistry>("state"), *a.state<ReviewStore>("imports"),
                                        a.text("token"), a.text("queryId"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(std::move(*r));
  });
  d.bind(family + "_import_discard", [](const CommandArgs& a) {
    return CommandReply::from(batch_import::import_discard(*a.state<ReviewStore>("imports"), a.text("token")));
  });
}

}  // namespace

void bind_batch_import_commands(AppCore& core) {
  bind_family(core.dispatcher(), "mongo", true);
  bind_family(core.dispatcher(), "redis", false);
}

}  // namespace tessary::lib
