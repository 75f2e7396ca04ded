// Drives build/bin/tessary-bridge from a test: starts it with a private HOME and data folder
// (or given ones), sends JSON lines and waits for the replies, events and channel messages it
// prints.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::testing {

class BridgeProcess {
 public:
  struct Options {
    std::filesystem::path home;                     // HOME (required)
    std::optional<std::filesystem::path> xdg_data;  // XDG_DATA_HOME; default home/.local/share
    std::map<std::string, std::string> env;         // extra variables (TESSARY_VAULT, ...)
    std::filesystem::path executable = {};          // default: bridge_executable()
    std::filesystem::path cwd = {};                 // the working folder; default: the test's own
  };
  explicit BridgeProcess(Options options);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Sends one raw line.
  void send_line(const std::string& line);
  // Sends a command with a fresh numeric id; returns the id.
  int send(const std::string& cmd,
           const nlohmann::ordered_json& args = nlohmann::ordered_json::object());
  // Waits for the reply of `id`: the whole printed object, {"id":..,"ok":v} or {"id":..,"err":v}.
  nlohmann::ordered_json reply(int id,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // send + reply.
  nlohmann::ordered_json call(const std::string& cmd,
                              const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the next printed line that is not a reply (event, channel, opened, clipboard).
  std::optional<nlohmann::ordered_json> next_other(std::chrono::milliseconds timeout);
  // When the newest reply's line had fully arrived, before it was decoded: benchmarks time the
  // bridge to this moment, so the harness's own JSON decoding is not counted as the bridge's.
  std::chrono::steady_clock::time_point last_reply_arrival();
  // Every printed line so far, in order.
  std::vector<nlohmann::ordered_json> lines();
  // Closes stdin and waits for the exit status (-1 on timeout, after which it is killed).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string stderr_text();
  int pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Path of build/bin/tessary-bridge.
std::string bridge_executable();

}  // namespace tessary::testing
