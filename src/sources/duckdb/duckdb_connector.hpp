// The DuckDB Connector descriptor (its runner, plan prefix, foreign-key listing and traits); the
// connector's own contract is in duckdb_source.hpp.
#pragma once

#include "sources/connector.hpp"

namespace tessary::sources {

Connector duckdb_connector();

}  // namespace tessary::sources
