// An in-test warehouse server (tests/snowflake_server or tests/bigquery_server) as its own Node
// process, with a CA and a certificate for the service's fixed names made for this run. The
// application reaches the names on port 443 through the HTTP client's connect-to hook: in process
// with `install_hooks`, in a child process (tessary-bridge, the window) with `hook_env`.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "support/https_server.hpp"
#include "support/source_paths.hpp"
#include "support/startup_lines.hpp"
#include "support/temp_dir.hpp"

namespace tessary::testing {

class WarehouseServer {
 public:
  // `folder` is "snowflake_server" or "bigquery_server"; `hosts` the names served on port 443.
  WarehouseServer(const std::string& folder, std::vector<std::string> hosts)
      : hosts_(std::move(hosts)), certs_(make_test_certificates(with_localhost(hosts_))) {
    write(dir_ / "ca.pem", certs_.ca_pem);
    write(dir_ / "cert.pem", certs_.server_cert_pem);
    write(dir_ / "key.pem", certs_.server_key_pem);
    const std::string script = tessary::testing::source_dir() + "/tests/" + folder + "/server.mjs";
    platform::SpawnOptions options;
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn(
        "node", {script, "--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()}, options);
    if (!child) throw std::runtime_error("node could not be started");
    child_.emplace(std::move(*child));
    stdout_ = child_->take_stdout();
    const std::string line = read_first_line(stdout_.get());
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || !port) {
      throw std::runtime_error("the " + folder + " did not start: " + line);
    }
    port_ = static_cast<uint16_t>(port);
  }
  ~WarehouseServer() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }
  WarehouseServer(const WarehouseServer&) = delete;
  WarehouseServer& operator=(const WarehouseServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return certs_.ca_pem; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const auto& h : hosts_) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    return out;
  }
  void install_hooks() const {
    platform::http_test_hooks::set_test_ca(certs_.ca_pem);
    for (const auto& entry : connect_to()) platform::http_test_hooks::add_connect_to(entry);
  }
  std::map<std::string, std::string> hook_env() const {
    std::string list;
    for (const auto& entry : connect_to()) list += (list.empty() ? "" : ",") + entry;
    return {{"TESSARY_TEST_CA_FILE", ca_file()}, {"TESSARY_TEST_CONNECT_TO", list}};
  }

  // POST /__control with these settings (see the server's header); the server's answer.
  nlohmann::ordered_json control(const nlohmann::ordered_json& settings) const {
    return nlohmann::ordered_json::parse(call("POST", "/__control", settings.dump()), nullptr, false);
  }
  // Every request so far: {method, path, query, body}.
  nlohmann::ordered_json requests() const { return nlohmann::ordered_json::parse(call("GET", "/__requests", "")); }

 private:
  static std::vector<std::string> with_localhost(std::vector<std::string> hosts) {
    hosts.push_back("localhost");
    return hosts;
  }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string call(const std::string& method, const std::string& path, const std::string& body) const {
    platform::HttpClientOptions options;
    options.no_proxy = true;
    options.extra_ca_pem = certs_.ca_pem;
    auto client = platform::HttpClient::create(options);
    if (!client) throw std::runtime_error("no HTTP client");
    platform::HttpRequest request;
    request.method = method;
    request.url = "https://localhost:" + std::to_string(port_) + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto response = client->send(request);
    if (!response || response->head.status != 200) throw std::runtime_error("the test server did not answer " + path);
    return std::move(response->body);
  }

  std::vector<std::string> hosts_;
  TempDir dir_;
  TestCertificates certs_;
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd stdout_;
  uint16_t port_ = 0;
};

}  // namespace tessary::testing
