// The DuckDB session engine's pieces, shared with tests.
#pragma once

#include "query_sessions/query_sessions.hpp"
#include "sources/duckdb/duckdb_source.hpp"

namespace tessary::query_sessions {

// One bound session parameter as a DuckDB value (the DuckDB session engine's conversion).
Result<sources::DuckDbValue> duckdb_session_parameter_value(const BoundValue& value);

}  // namespace tessary::query_sessions
