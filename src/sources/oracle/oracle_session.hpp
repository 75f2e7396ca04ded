// Oracle query sessions (the SessionEngine slot) and the conversion of session parameters into
// Oracle's text binds.
#pragma once

#include <memory>
#include <vector>

#include "sources/capabilities/session_engine.hpp"
#include "sources/oracle/oracle_access.hpp"

namespace tessary::engines::oracle {

std::shared_ptr<const sources::SessionEngine> session_engine();

// NULL or text: booleans as 1 or 0, numbers as their text; any binary value refuses the whole
// statement.
Result<OracleBinds> oracle_session_parameters(const std::vector<sources::BoundValue>& values);

}  // namespace tessary::engines::oracle
