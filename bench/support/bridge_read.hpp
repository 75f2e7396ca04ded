// Opening a connection through tessary-bridge and reading through it, as the benchmarks that time
// the bridge beside an engine's own client do.
#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"

namespace tessary::bench {

// connect_postgres (the connect command of every engine) on `input`; the connection id, or
// nothing after printing why.
inline std::optional<std::string> open_bridge_connection(testing::BridgeProcess& bridge,
                                                         const nlohmann::ordered_json& input) {
  nlohmann::ordered_json opened = bridge.call("connect_postgres", {{"input", input}});
  if (!opened.contains("ok")) {
    std::fprintf(stderr, "connect failed: %s\n", opened.dump().c_str());
    return std::nullopt;
  }
  return opened["ok"]["id"].get<std::string>();
}

// One execute_read_query under a fresh query id; true when it answers `rows` rows of `columns`
// columns.
inline bool bridge_read(testing::BridgeProcess& bridge, const std::string& connection, const std::string& sql,
                        size_t rows, size_t columns) {
  nlohmann::ordered_json r = bridge.call(
      "execute_read_query", {{"connectionId", connection}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}});
  return r.contains("ok") && r["ok"]["rows"].size() == rows && r["ok"]["columns"].size() == columns;
}

}  // namespace tessary::bench
