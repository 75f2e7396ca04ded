// The TDS test server (tests/tds_server/server.mjs) as a fixture: a Node process with a
// certificate from a CA made for this run, its TDS port, and its control port (the request log,
// scripted answers, statements run straight on its embedded SQLite).
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "support/https_server.hpp"
#include "support/source_paths.hpp"
#include "support/startup_lines.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"

namespace tessary::testing::sqlserver {

class TdsServer {
 public:
  static constexpr const char* kUser = "tessary_app";
  static constexpr const char* kPassword = "x1-tds-secret-Pw";
  static constexpr const char* kDatabase = "tessary";

  TdsServer() : certs_(make_test_certificates({"localhost"})) {
    write(dir_ / "cert.pem", certs_.server_cert_pem);
    write(dir_ / "key.pem", certs_.server_key_pem);
    const std::string script = tessary::testing::source_dir() + "/tests/tds_server/server.mjs";
    platform::SpawnOptions options;
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn(
        "node", {script, "--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string(), "--user", kUser,
                 "--password", kPassword, "--database", kDatabase},
        options);
    if (!child) throw std::runtime_error("node could not be started");
    child_.emplace(std::move(*child));
    stdout_ = child_->take_stdout();
    const std::string text = read_startup(stdout_.get(), [](const std::string& t) {
      return t.find("CONTROL ") != std::string::npos && t.back() == '\n';
    });
    const auto port_at = text.find("PORT ");
    const auto control_at = text.find("CONTROL ");
    if (port_at == std::string::npos || control_at == std::string::npos) {
      throw std::runtime_error("the TDS test server did not start: " + text);
    }
    port_ = static_cast<uint16_t>(std::stoi(text.substr(port_at + 5)));
    control_port_ = static_cast<uint16_t>(std::stoi(text.substr(control_at + 8)));
  }
  ~TdsServer() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }
  TdsServer(const TdsServer&) = delete;
  TdsServer& operator=(const TdsServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return certs_.ca_pem; }

  wire::ConnectionInput input() const {
    wire::ConnectionInput in;
    in.source = wire::Source::kSqlserver;
    in.host = "localhost";
    in.port = port_;
    in.database = kDatabase;
    in.user = kUser;
    in.password = kPassword;
    in.tls = true;
    in.ca_certificate = certs_.ca_pem;
    return in;
  }

  // Every login, batch, RPC, attention and disconnect so far.
  nlohmann::json requests() const { return nlohmann::json::parse(call("GET", "/__requests", "")); }
  void reset() const { control({{"action", "reset"}}); }
  void rule(const nlohmann::json& rule) const { control({{"action", "rule"}, {"rule", rule}}); }
  // Runs SQLite text on the server's database (user tables live in schema dbo).
  nlohmann::json exec(const std::string& sql) const { return control({{"action", "exec"}, {"sql", sql}}); }

  // The batch and RPC texts of one session, in order.
  std::vector<std::string> statements_of(int session) const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.value("session", 0) != session) continue;
      const std::string kind = r.value("kind", "");
      if (kind == "batch" || kind == "rpc") out.push_back(r.value("text", ""));
      if (kind == "attention") out.push_back("<attention>");
    }
    return out;
  }
  // The session of the latest login.
  int last_session() const {
    int s = 0;
    for (const auto& r : requests()) {
      if (r.value("kind", "") == "login") s = r.value("session", 0);
    }
    return s;
  }

 private:
  nlohmann::json control(const nlohmann::json& body) const {
    auto answer = nlohmann::json::parse(call("POST", "/__control", body.dump()));
    if (answer.is_object() && answer.contains("error")) throw std::runtime_error(answer["error"].get<std::string>());
    return answer;
  }
  std::string call(const std::string& method, const std::string& path, const std::string& body) const {
    auto client = platform::HttpClient::create({});
    if (!client) throw std::runtime_error("no HTTP client");
    platform::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
    request.body = body;
    auto response = client->send(request);
    if (!response) throw std::runtime_error("the TDS test server did not answer: " + response.error().detail);
    return response->body;
  }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

  TempDir dir_;
  TestCertificates certs_;
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd stdout_;
  uint16_t port_ = 0;
  uint16_t control_port_ = 0;
};

// One server for the whole test binary.
inline TdsServer& shared_tds_server() {
  static TdsServer* s = new TdsServer();
  return *s;
}

}  // namespace tessary::testing::sqlserver
