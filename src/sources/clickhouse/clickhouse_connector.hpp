// The ClickHouse Connector descriptor (the engine itself: sources/clickhouse/clickhouse.hpp).
#pragma once

#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::engines::clickhouse {

// Fills this engine's descriptor and capability slots (kClickhouse); the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine(sources::EngineRegistrar& registrar);

}  // namespace tessary::engines::clickhouse
