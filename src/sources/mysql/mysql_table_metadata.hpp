// The MySQL and MariaDB table metadata reader, also for callers that hold a session of their own
// (schema changes, edits): five catalogue statements with the names bound as parameters, then
// SHOW CREATE TABLE with the names quoted, each bounded; the finished record within 256 KiB.
#pragma once

#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "wire/descriptions.hpp"

namespace tessary::table_metadata {

// The reading on `session` inside whatever transaction the caller has open; it starts and ends
// none of its own.
Result<wire::TableMetadata> read_mysql_table_metadata_in_session(mysql::MysqlSession& session,
                                                                 wire::Source source,
                                                                 const std::string& schema,
                                                                 const std::string& table);

// A session of its own, the reading inside "START TRANSACTION READ ONLY", then ROLLBACK.
Result<wire::TableMetadata> read_mysql_table_metadata(const wire::ConnectionInput& input,
                                                      const std::string& schema,
                                                      const std::string& table);

// (constraint name, check clause) rows appended to `out` as check constraints.
void check_constraints_from_rows(std::vector<wire::Row>&& rows,
                                 std::vector<wire::MetadataConstraint>& out);

}  // namespace tessary::table_metadata
