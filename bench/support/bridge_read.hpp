// Opening a connection through tessary-bridge and reading through it, as the benchmarks that time
// the bridge beside an engine's own client do.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"
#include "support/rounds.hpp"

namespace tessary::bench {

// The meter of a path whose work the bridge does.
inline Meter bridge_meter(testing::BridgeProcess& bridge) {
  return Meter::of_process([&bridge] { return static_cast<pid_t>(bridge.pid()); });
}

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
  const bool ok = r.contains("ok") && r["ok"]["rows"].size() == rows && r["ok"]["columns"].size() == columns;
  if (!ok) std::fprintf(stderr, "%s\n", r.dump().substr(0, 400).c_str());
  return ok;
}

// The history rows a workspace in use holds: the store keeps 500 finished rows, the newest 100
// with their text, and every tracked read's insert prunes to that.
constexpr int kHistoryInUse = 500;

// Fills the bridge's query history to what a workspace in use holds, with reads of `sql`, so that
// the timed reads write their history rows into a full table as they would in use.
inline bool fill_history(testing::BridgeProcess& bridge, const std::string& connection, const std::string& sql) {
  for (int i = 0; i < kHistoryInUse; ++i) {
    nlohmann::ordered_json r = bridge.call(
        "execute_read_query", {{"connectionId", connection}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}});
    if (!r.contains("ok")) {
      std::fprintf(stderr, "history fill failed: %s\n", r.dump().substr(0, 400).c_str());
      return false;
    }
  }
  return true;
}

// A bridge path of interleaved rounds, timed to the moment its reply has fully arrived: decoding
// the reply is the harness's work (the window's page does its own), and the peers decode nothing
// either. Its CPU and peak memory are the bridge's.
inline TimedPath bridge_path(std::string label, testing::BridgeProcess& bridge, std::function<bool()> run) {
  return TimedPath{std::move(label), std::move(run), {}, [&bridge] { return bridge.last_reply_arrival(); },
                   bridge_meter(bridge)};
}

// A second bridge started from the executable that TESSARY_BENCH_BASELINE names (an earlier
// build kept aside), so that a change is timed beside the code it replaces in the same rounds;
// nothing without it.
inline std::unique_ptr<testing::BridgeProcess> baseline_bridge(const std::filesystem::path& dir) {
  const char* exe = std::getenv("TESSARY_BENCH_BASELINE");
  if (!exe || !*exe) return nullptr;
  return std::make_unique<testing::BridgeProcess>(testing::BridgeProcess::Options{
      dir / "baseline-home", dir / "baseline-data", {{"TESSARY_VAULT", "file"}}, exe});
}

// The bridge under test and, with TESSARY_BENCH_BASELINE naming an earlier build, that build
// beside it (see baseline_bridge), each with `input` connected.
struct ComparedBridges {
  std::unique_ptr<testing::BridgeProcess> bridge;
  std::string connection;
  std::unique_ptr<testing::BridgeProcess> baseline;  // null without a baseline
  std::string baseline_connection;
};

// Both bridges started in `dir` and connected, their histories filled with reads of `fill_sql`
// (fill_history); nothing when a connection or a read fails (after printing why).
inline std::optional<ComparedBridges> open_compared_bridges(const std::filesystem::path& dir,
                                                            const nlohmann::ordered_json& input,
                                                            const std::string& fill_sql) {
  ComparedBridges b;
  b.bridge = std::make_unique<testing::BridgeProcess>(
      testing::BridgeProcess::Options{dir / "home", dir / "data", {{"TESSARY_VAULT", "file"}}});
  auto connection = open_bridge_connection(*b.bridge, input);
  if (!connection) return std::nullopt;
  b.connection = std::move(*connection);
  if (!fill_history(*b.bridge, b.connection, fill_sql)) return std::nullopt;
  b.baseline = baseline_bridge(dir);
  if (b.baseline) {
    auto other = open_bridge_connection(*b.baseline, input);
    if (!other) return std::nullopt;
    b.baseline_connection = std::move(*other);
    if (!fill_history(*b.baseline, b.baseline_connection, fill_sql)) return std::nullopt;
  }
  return b;
}

}  // namespace tessary::bench
