// The Redis full export (the Exporter slot of kRedis): every key of the connection's selected
// database, captured on a connection of its own, into the Redis dump that a Redis server can
// restore. The dump is "[\n", one entry per key joined by ",\n", then "\n]" (no final line feed;
// an empty database gives those four bytes); each entry is one compact object
// {"format":"tessary-redis-dump-v1","keyHex":…,"dumpHex":…,"expiresAtMs":…} of the key's bytes
// and its DUMP payload in lower-case hexadecimal and its PEXPIRETIME ("-1": no expiry).
// Each key is read under WATCH and proved unchanged by a MULTI/EXEC, so no entry mixes two
// states of a key. Bounds: the row limit of distinct keys, 16 MiB of key bytes, 4 MiB per key.
// Only a SCAN from cursor 0 without options is exported, and only as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sources/capabilities/exporter.hpp"

namespace tessary::engines::redis {

class RedisExporter final : public sources::Exporter {
 public:
  sources::ExportRules rules() const override;
  std::vector<wire::TransferExportFormat> formats() const override {
    return {wire::TransferExportFormat::kJson};
  }
  std::optional<std::string> check_request(std::string_view sql,
                                           wire::TransferExportFormat format) const override;
  std::optional<std::string_view> all_keys_query() const override;
  sources::ExportResult run(const sources::ExportRequest& request) const override;
};

}  // namespace tessary::engines::redis
