// The SQL Server session engine (the SessionEngine slot): a query session's client sits in a
// slot behind a lock; each statement runs on the blocking pool as one sp_executesql call, raced
// against the cancellation and the budget. Every failure, a server refusal included, drops the
// client; a statement that loses its race has its socket shut down first.
#pragma once

#include <memory>

#include "runtime/result.hpp"
#include "sources/capabilities/session_engine.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"

namespace tessary::engines::sqlserver {

std::shared_ptr<const sources::SessionEngine> session_engine();

// A bound value as a typed parameter: integers as bigint, floats as float, booleans as bit,
// bytes as varbinary, texts and decimals as Unicode text; the sentence of a value that does not fit.
Result<tessary::sqlserver::SqlserverParam> sqlserver_session_parameter(const sources::BoundValue& value);

}  // namespace tessary::engines::sqlserver
