// SQLite table metadata (the MetadataReader slot): a fixed sequence of catalogue reads of the
// main schema through the read dispatcher's statement job, each bounded, their cell bytes
// charged to the read's 256 KiB budget; CHECK constraints come from the parsed CREATE TABLE.
#pragma once

#include "sources/capabilities/metadata_reader.hpp"

namespace tessary::engines::sqlite {

class SqliteMetadataReader final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override;
};

}  // namespace tessary::engines::sqlite
