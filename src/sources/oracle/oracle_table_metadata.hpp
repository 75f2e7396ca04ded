// The Oracle table metadata reader (the MetadataReader slot): six dictionary queries over ALL_
// views (owner and table bound as values, no case folded), each bounded, grouped into the
// record; valid unique indexes that no constraint covers become unique constraints; the DDL
// through DBMS_METADATA only when asked. Runs inside an Oracle worker job.
#pragma once

#include <atomic>
#include <string>

#include "sources/capabilities/metadata_reader.hpp"
#include "sources/oracle/oracle_access.hpp"

namespace tessary::engines::oracle {

Result<wire::TableMetadata> read_oracle_table_metadata(OracleConnection& connection, const std::string& owner,
                                                       const std::string& table, const std::atomic<bool>& cancelled,
                                                       bool ddl);

class OracleMetadataReader final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override;
};

}  // namespace tessary::engines::oracle
