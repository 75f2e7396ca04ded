// A full export through a warm tessary-bridge: transfer_export_start as CSV with the save dialog
// answered, then the job's status every 10 ms until it ends.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "support/bridge_process.hpp"

namespace tessary::bench {

// Whether the export of `sql` into `file` completed with `rows` rows (its row limit is `rows`).
inline bool bridge_csv_export(testing::BridgeProcess& bridge, const std::string& connection, const std::string& sql,
                              const std::filesystem::path& file, const std::string& rows) {
  using Json = nlohmann::ordered_json;
  bridge.send_line(Json{{"dialogAnswer", file.string()}}.dump());
  Json started = bridge.call(
      "transfer_export_start",
      {{"request", {{"connectionId", connection}, {"sql", sql}, {"format", "csv"}, {"rowLimit", std::stoull(rows)}}}});
  if (!started.contains("ok") || !started["ok"].is_string()) {
    std::fprintf(stderr, "start failed: %s\n", started.dump().c_str());
    return false;
  }
  while (true) {
    Json s = bridge.call("transfer_export_status", {{"jobId", started["ok"]}});
    const std::string state = s["ok"].value("status", "");
    if (state == "completed") return s["ok"]["rows"] == rows;
    if (state != "running") {
      std::fprintf(stderr, "export ended %s\n", s.dump().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tessary::bench
