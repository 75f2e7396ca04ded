// ClickHouse table metadata (the MetadataReader slot) from the server's system tables: three
// reads through the connector's operation runner (table, columns, data-skipping indexes), names
// written as escaped string literals. Primary and sorting keys show as non-unique index entries,
// since ClickHouse enforces no uniqueness; constraints and relationships are never available.
#pragma once

#include "sources/capabilities/metadata_reader.hpp"

namespace tessary::engines::clickhouse {

class ClickhouseMetadataReader final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override;
};

// The same reading for other callers of this folder (the import target).
Result<wire::TableMetadata> read_clickhouse_table_metadata(const sources::MetadataRead& read);

}  // namespace tessary::engines::clickhouse
