// Table metadata: a table's columns, keys, indexes, relationships and definition, read live.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by table_metadata, which registers the read, checks the captured schema before and
// the connection and schema after it, and races the whole read against 15 seconds (losing that
// race fires `watcher`). The reader caps every list and keeps the record within 256 KiB
// (sources/metadata_support.hpp); it never writes and never caches a record.
// An empty slot means the kind has no authoritative reader: every section is unavailable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/cancel_signal.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/held_session.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"

namespace tessary::sources {

inline constexpr std::string_view kMetadataCancelled = "Table metadata query cancelled.";
inline constexpr std::string_view kMetadataStale =
    "Cached table metadata is stale. Refresh the schema before retrying.";

struct MetadataRead {
  const wire::ConnectionInput& input;
  const std::string& schema;
  const std::string& table;
  const runtime::CancelWatcher& watcher;
  // Set by a browse, whose page reads next: a reader may leave its read-only session here after
  // a complete read instead of closing it. Null: the session ends with the read.
  std::shared_ptr<SessionHandoff> handoff = nullptr;
};

class MetadataReader {
 public:
  virtual ~MetadataReader() = default;
  // The record of `read.schema`.`read.table`, or the engine's sentence.
  virtual Result<wire::TableMetadata> read(const MetadataRead& read) const = 0;
};

}  // namespace tessary::sources
