// Private to the ClickHouse connector: the client settings of an endpoint and the write request.
#pragma once

#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "sources/clickhouse/clickhouse.hpp"

namespace tessary::sources {

struct ClickHouseClientSettings {
  platform::HttpClientOptions options;
};

enum class WriteEnd { kDone, kCancelled, kFailed };

struct WriteOutcome {
  WriteEnd end = WriteEnd::kFailed;
  std::string sentence;
  bool sent = false;               // the request may have reached the server
  std::optional<uint32_t> code;    // the server's exception code of a failed answer
};

// The reviewed write: posted with the write settings, raced against `cancel`.
WriteOutcome send_clickhouse_operation(const ClickHouseEndpoint& endpoint, std::string_view statement,
                                       const runtime::CancelWatcher* cancel);

}  // namespace tessary::sources
