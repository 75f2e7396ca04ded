// The SQL Server Connector descriptor: what the engine-neutral code knows of the kind until
// its runner is part of the build (the runner's absence answers the placeholder).
#pragma once

#include "sources/connector.hpp"

namespace tessary::sources {

Connector sqlserver_connector();

}  // namespace tessary::sources

namespace tessary::engines::sqlserver {

// Fills this engine's descriptor and capability slots (kSqlserver); the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine();

}  // namespace tessary::engines::sqlserver
