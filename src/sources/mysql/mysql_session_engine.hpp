// The MySQL and MariaDB session engine (the SessionEngine slot of kMysql and kMariadb) and its
// pieces that tests share.
#pragma once

#include <memory>

#include "sources/capabilities/session_engine.hpp"
#include "sources/mysql/mysql_session.hpp"

namespace tessary::engines::mysql {

// The slot of this engine's descriptors.
std::shared_ptr<const sources::SessionEngine> session_engine();

// The client value of one bound parameter: integers signed when they fit, else unsigned,
// booleans as 1 or 0, text, numeric digits and bytes unchanged.
Result<tessary::mysql::MysqlValue> mysql_session_parameter(const sources::BoundValue& value);

// A native session on an open MySQL or MariaDB connection (for tests that open their own).
std::unique_ptr<sources::NativeSession> mysql_native_session(tessary::mysql::MysqlSession session,
                                                             wire::ConnectionInput input);

}  // namespace tessary::engines::mysql
