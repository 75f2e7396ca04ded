// DuckDB table metadata (the MetadataReader slot): the catalogue reader of the DuckDB folder runs
// as a job of the worker bridge inside a read-only transaction; the wait races the read's
// signal, which interrupts the running catalogue statement.
#pragma once

#include "sources/capabilities/metadata_reader.hpp"

namespace tessary::engines::duckdb {

class DuckdbMetadataReader final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override;
};

}  // namespace tessary::engines::duckdb
