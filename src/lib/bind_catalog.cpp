#include "lib/app_bindings.hpp"
#include "lib/app_core.hpp"
#include "lib/commands.hpp"
#include "connections/catalog_objects.hpp"
#include "connections/query_plans.hpp"
#include "connections/registry.hpp"
#include "connections/schema_discovery.hpp"

namespace tessary::lib {

namespace {

CommandReply query_result_reply(Result<wire::QueryResult> r) {
  if (!r) return CommandReply::error(r.error());
  auto json = wire::query_result_to_json(std::move(*r));
  return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
}

}  // namespace

void bind_catalog_commands(AppCore& core) {
  auto& d = core.dispatcher();
  using connections::ConnectionRegistry;
  d.bind("postgres_catalog_objects", [](const CommandArgs& a) {
    auto r = connections::catalog_objects_for(*a.state<ConnectionRegistry>("state"),
                                                a.text("connectionId"));
    if (!r) return CommandReply::error(r.error());
    auto json = wire::write_catalog_objects(std::move(*r));
    return json ? CommandReply::value(std::move(*json)) : CommandReply::error(json.error());
  });
  d.bind("describe_postgres", [](const CommandArgs& a) {
    return query_result_reply(connections::describe_schema(*a.state<ConnectionRegistry>("state"),
                                                          a.text("connectionId"),
                                                          a.text("queryId")));
  });
  d.bind("explain_postgres", [](const CommandArgs& a) {
    return query_result_reply(connections::explain_query(*a.state<ConnectionRegistry>("state"),
                                                      a.text("connectionId"), a.text("queryId"),
                                                      a.text("sql")));
  });
}

}  // namespace tessary::lib
