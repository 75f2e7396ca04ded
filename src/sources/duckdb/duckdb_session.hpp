// The DuckDB session engine (the SessionEngine slot of kDuckdb) and its parameter conversion,
// shared with tests.
#pragma once

#include <memory>

#include "sources/capabilities/session_engine.hpp"
#include "sources/duckdb/duckdb_source.hpp"

namespace tessary::engines::duckdb {

// The slot of this engine's descriptor.
std::shared_ptr<const sources::SessionEngine> session_engine();

// One bound session parameter as a DuckDB value.
Result<sources::DuckDbValue> duckdb_session_parameter_value(const sources::BoundValue& value);

}  // namespace tessary::engines::duckdb
