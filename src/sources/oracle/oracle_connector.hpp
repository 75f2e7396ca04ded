// The Oracle Connector descriptor: its traits, and (register_engine) its runner and capability
// slots, all over the access interface of oracle_access.hpp.
#pragma once

#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::engines::oracle {

// Fills this engine's descriptor and capability slots (kOracle); the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine(sources::EngineRegistrar& registrar);

}  // namespace tessary::engines::oracle
