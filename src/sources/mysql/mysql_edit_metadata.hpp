// The table metadata that the MySQL and MariaDB edit context reads on its own session.
#pragma once

#include <string>

#include "runtime/result.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "wire/descriptions.hpp"

namespace tessary::engines::mysql {

// The reading on `session` inside whatever transaction the caller has open; it starts and ends
// none of its own.
Result<wire::TableMetadata> read_mysql_edit_metadata(tessary::mysql::MysqlSession& session, wire::Source source,
                                                     const std::string& schema, const std::string& table);

}  // namespace tessary::engines::mysql
