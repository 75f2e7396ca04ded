// The ClickHouse Connector descriptor (the engine itself: sources/clickhouse/clickhouse.hpp).
#pragma once

#include "sources/connector.hpp"

namespace tessary::sources {

Connector clickhouse_connector();

}  // namespace tessary::sources
