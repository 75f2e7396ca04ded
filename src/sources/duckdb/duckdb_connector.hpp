// The DuckDB Connector descriptor (its runner, plan prefix, foreign-key listing, traits and
// slots); the connector's own contract is in duckdb_source.hpp.
#pragma once

#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::engines::duckdb {

// Fills this engine's descriptor and capability slots (kDuckdb); the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine(sources::EngineRegistrar& registrar);

}  // namespace tessary::engines::duckdb
