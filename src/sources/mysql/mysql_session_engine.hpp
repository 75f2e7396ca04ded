// The MySQL and MariaDB session engine's pieces, shared with tests.
#pragma once

#include "query_sessions/query_sessions.hpp"
#include "sources/mysql/mysql_session.hpp"

namespace tessary::query_sessions {

// The client value of one bound parameter: integers signed when they fit, else unsigned,
// booleans as 1 or 0, text, numeric digits and bytes unchanged.
Result<mysql::MysqlValue> mysql_session_parameter(const BoundValue& value);

// A native session on an open MySQL or MariaDB connection (for tests that open their own).
std::unique_ptr<NativeSession> mysql_native_session(mysql::MysqlSession session,
                                                    wire::ConnectionInput input);

}  // namespace tessary::query_sessions
