#include "sources/clickhouse/clickhouse_connector.hpp"

#include <string>
#include <string_view>

namespace tessary::sources {

Connector clickhouse_connector() {
  Connector c;
  c.ssh = true;
  c.plan = PlanRoute::kReader;
  return c;
}

}  // namespace tessary::sources
