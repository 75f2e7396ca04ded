#include "sources/mongodb/mongodb_connector.hpp"

#include <string>
#include <string_view>

namespace tessary::sources {

Connector mongodb_connector() {
  Connector c;
  c.ssh = true;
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
  sources::register_connector(wire::Source::kMongodb, sources::mongodb_connector());
}

}  // namespace tessary::engines::mongodb
