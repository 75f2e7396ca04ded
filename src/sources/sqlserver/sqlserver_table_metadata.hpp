// SQL Server table metadata (the MetadataReader slot), also for callers that hold a session of
// their own (schema changes, edits, imports): five catalogue statements with the schema and table
// bound as @P1 and @P2, each bounded; the finished record within 256 KiB. The command's read races
// its signal as a whole; a read given up has its socket shut down.
#pragma once

#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/metadata_reader.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"
#include "wire/descriptions.hpp"

namespace tessary::engines::sqlserver {

class SqlserverMetadataReader final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override;
};

// The reading on `session`, inside whatever transaction the caller has open.
Result<wire::TableMetadata> read_sqlserver_table_metadata(tessary::sqlserver::SqlserverSession& session,
                                                          const std::string& schema, const std::string& table);

// One metadata statement with the schema and table bound; its rows, or its sentence.
Result<std::vector<wire::Row>> run_sqlserver_metadata_statement(tessary::sqlserver::SqlserverSession& session,
                                                                std::string_view sql, const std::string& schema,
                                                                const std::string& table);

// One column per row of the columns statement (name, type, max_length, precision, scale,
// is_nullable, is_identity, is_computed, default, description).
std::vector<wire::MetadataColumn> sqlserver_columns_from_rows(const std::vector<wire::Row>& rows);

}  // namespace tessary::engines::sqlserver
