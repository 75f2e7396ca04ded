#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "query_analysis/query_analysis.hpp"
#include "wire/source.hpp"

namespace tessary::lib {

void bind_query_analysis_commands(AppCore& core) {
  core.dispatcher().bind("inspect_manual_query", [](const CommandArgs& a) {
    const auto* source = a.opt_record<wire::Source>("source");
    auto answer = query_analysis::inspect_manual_query(
        a.text("sql"), source ? std::optional<wire::Source>(*source) : std::nullopt);
    if (!answer) return CommandReply::error(answer.error());
    return CommandReply::value(json_string(wire::enum_name(*answer)));
  });
}

}  // namespace tessary::lib
