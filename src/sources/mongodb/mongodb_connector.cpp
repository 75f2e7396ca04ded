#include "sources/mongodb/mongodb_connector.hpp"

#include <string>
#include <string_view>

#include "sources/capabilities/import_target.hpp"
#include "sources/mongodb/mongodb_statement_rules.hpp"
#include "wire/connection.hpp"

namespace tessary::sources {

Connector mongodb_connector() {
  Connector c;
  c.mcp_tools.sample = McpSample::kMongoRequest;
  c.mcp_tools.writes = true;
  c.ssh = true;
  c.user_optional = true;  // an unauthenticated local server
  c.field_check = [](const wire::ConnectionInput& input) -> Result<void> {
    if (input.user.empty() && !input.password.empty()) {
      return fail(
          "Enter the username for this password, or leave both empty for an unauthenticated local "
          "server.");
    }
    return {};
  };
  c.saved_test_whole_target = true;
  // The probe asks for the description of the database.
  c.probe_read = {"", true};
  c.time_limited = true;
  c.plan = PlanRoute::kReader;
  c.discovery = DiscoveryRoute::kRaced;
  return c;
}

}  // namespace tessary::sources

namespace tessary::engines::mongodb {

void register_engine() {
  auto c = sources::mongodb_connector();
  c.statement_rules = statement_rules();
  c.import_target = sources::not_writable_import_target();
  sources::register_connector(wire::Source::kMongodb, std::move(c));
}

}  // namespace tessary::engines::mongodb
