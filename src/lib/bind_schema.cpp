#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "connections/registry.hpp"
#include "schema_changes/schema_changes.hpp"
#include "table_metadata/table_metadata.hpp"

namespace tessary::lib {

void bind_schema_commands(AppCore& core) {
  auto& d = core.dispatcher();
  using connections::ConnectionRegistry;
  d.bind("table_metadata", [](const CommandArgs& a) {
    auto r = table_metadata::race_table_metadata(*a.state<ConnectionRegistry>("state"),
                                                 a.record<wire::TableMetadataRequest>("request"));
    if (!r) return CommandReply::error(r.error());
    auto json = table_metadata::table_metadata_json(*r);
    return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
  });
  d.bind("schema_change_preview", [](const CommandArgs& a) {
    auto r = schema_changes::schema_change_preview(*a.state<ConnectionRegistry>("state"),
                                                   a.record<wire::SchemaChangeRequest>("request"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(schema_changes::write_schema_change_preview_json(*r));
  });
  d.bind("schema_change_apply", [](const CommandArgs& a) {
    auto r = schema_changes::apply_schema_change(*a.state<ConnectionRegistry>("state"),
                                                 a.record<wire::SchemaChangeRequest>("request"));
    if (!r) return CommandReply::error(r.error());
    return CommandReply::value(schema_changes::write_schema_change_outcome_json(*r));
  });
}

}  // namespace tessary::lib
