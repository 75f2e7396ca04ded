// A script for the Oracle stand-in of the access layer, and a reader of the calls it logged.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::testing {

inline nlohmann::ordered_json oracle_input() {
  return {{"source", "oracle"}, {"host", "127.0.0.1"}, {"port", 1521}, {"database", "ORCL"},
          {"user", "app"},      {"password", "secret"},      {"tls", false},  {"caCertificate", nullptr},
          {"ssh", nullptr},     {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}};
}

class OracleScript {
 public:
  using Json = nlohmann::ordered_json;
  // `settings`: further members of the script ("failWhileHeld").
  OracleScript(const std::filesystem::path& dir, Json answers, const Json& settings = Json::object())
      : path_(dir / "oracle-script.json"), log_(dir / "oracle-calls.jsonl") {
    std::filesystem::remove(log_);
    Json script{{"log", log_.string()}, {"answers", std::move(answers)}};
    for (const auto& [key, value] : settings.items()) script[key] = value;
    std::ofstream(path_) << script.dump();
  }
  const std::filesystem::path& path() const { return path_; }

  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The calls of the `nth` connection (from its connect on) that executed a statement containing
  // `marker`: an execute as its statement, any other call by name; closes left out, since a
  // connection may close after the next one opened.
  std::vector<std::string> sequence_of(const std::string& marker, int nth = 0) const {
    std::vector<std::vector<std::string>> sessions;
    for (const auto& c : calls()) {
      const std::string call = c["call"];
      if (call == "connect") {
        sessions.emplace_back();
        continue;
      }
      if (call == "close" || sessions.empty()) continue;
      sessions.back().push_back(call == "execute" ? c["sql"].get<std::string>() : call);
    }
    for (const auto& s : sessions) {
      for (const auto& step : s) {
        if (step.find(marker) != std::string::npos) {
          if (nth-- == 0) return s;
          break;
        }
      }
    }
    return {};
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path log_;
};

}  // namespace tessary::testing
