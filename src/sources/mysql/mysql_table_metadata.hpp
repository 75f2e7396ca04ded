// MySQL and MariaDB table metadata (the MetadataReader slot), also for callers that hold a session
// of their own (schema changes, edits): five catalogue statements with the names bound as
// parameters, then SHOW CREATE TABLE with the names quoted, each bounded; the finished record
// within 256 KiB. The command's read races its signal as a whole; a read given up stops at its
// current statement, which the server ends.
#pragma once

#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/metadata_reader.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "wire/descriptions.hpp"

namespace tessary::engines::mysql {

class MysqlMetadataReader final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override;
};

// The reading on `session` inside whatever transaction the caller has open; it starts and ends
// none of its own.
Result<wire::TableMetadata> read_mysql_table_metadata_in_session(
    tessary::mysql::MysqlSession& session, wire::Source source, const std::string& schema,
    const std::string& table);

// A session of its own, the reading inside "START TRANSACTION READ ONLY", then ROLLBACK.
Result<wire::TableMetadata> read_mysql_table_metadata(const wire::ConnectionInput& input,
                                                      const std::string& schema,
                                                      const std::string& table);

// (constraint name, check clause) rows appended to `out` as check constraints.
void check_constraints_from_rows(std::vector<wire::Row>&& rows,
                                 std::vector<wire::MetadataConstraint>& out);

}  // namespace tessary::engines::mysql
