#include "sources/redis/redis_connector.hpp"

#include <string>
#include <string_view>

namespace tessary::sources {

Connector redis_connector() {
  Connector c;
  c.ssh = true;
  c.probe_read = {R"({"command":"PING"})", false};
  c.time_limited = true;
  c.discovery = DiscoveryRoute::kRaced;
  return c;
}

}  // namespace tessary::sources
