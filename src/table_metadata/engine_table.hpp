// Private to table_metadata: the reader of each engine, one entry per Source.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/cancel_signal.hpp"
#include "table_metadata/table_metadata.hpp"
#include "wire/connection.hpp"

namespace tessary::table_metadata {

struct MetadataReadContext {
  const wire::ConnectionInput& input;
  const std::string& schema;
  const std::string& table;
  const runtime::CancelWatcher& watcher;
};

using MetadataReader = Result<wire::TableMetadata> (*)(const MetadataReadContext& context);

enum class ReaderKind {
  kReader,       // an authoritative reader
  kUnavailable,  // no reader for the kind: every part unavailable
  kNotLanded,    // the kind's reader is not built yet: the placeholder sentence
};

struct TableMetadataEngine {
  ReaderKind kind = ReaderKind::kNotLanded;
  MetadataReader read = nullptr;
};

TableMetadataEngine table_metadata_engine(wire::Source source);

Result<wire::TableMetadata> read_postgres_table_metadata(const MetadataReadContext& context);
Result<wire::TableMetadata> read_sqlite_table_metadata(const MetadataReadContext& context);
Result<wire::TableMetadata> read_clickhouse_table_metadata(const MetadataReadContext& context);
Result<wire::TableMetadata> read_duckdb_table_metadata_command(const MetadataReadContext& context);
Result<wire::TableMetadata> read_mysql_table_metadata_for_command(const MetadataReadContext& context);

inline constexpr std::string_view kMetadataCancelled = "Table metadata query cancelled.";
inline constexpr std::string_view kStale =
    "Cached table metadata is stale. Refresh the schema before retrying.";

}  // namespace tessary::table_metadata
