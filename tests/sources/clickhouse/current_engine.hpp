// The current-engine ClickHouse test server (tests/clickhouse_server/server.mjs): a Node HTTPS
// process in front of chdb, with a CA made for this run. It runs as its own process, never
// inside a sanitized test binary.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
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

namespace tessary::testing::clickhouse {

class CurrentEngine {
 public:
  static constexpr const char* kUser = "default";
  static constexpr const char* kPassword = "h1-current-engine-secret";

  CurrentEngine() : certs_(make_test_certificates({"localhost"})) {
    write(dir_ / "cert.pem", certs_.server_cert_pem);
    write(dir_ / "key.pem", certs_.server_key_pem);
    std::filesystem::create_directories(dir_ / "data");
    const std::string script = tessary::testing::source_dir() + "/tests/clickhouse_server/server.mjs";
    platform::SpawnOptions options;
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn(
        "node", {script, (dir_ / "data").string(), (dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), kUser,
                 kPassword},
        options);
    if (!child) throw std::runtime_error("node could not be started");
    child_.emplace(std::move(*child));
    stdout_ = child_->take_stdout();
    const std::string line = read_first_line(stdout_.get());
    if (!line.starts_with("PORT ")) throw std::runtime_error("the ClickHouse test server did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  ~CurrentEngine() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return certs_.ca_pem; }

  wire::ConnectionInput input(std::string database = "default") const {
    wire::ConnectionInput in;
    in.source = wire::Source::kClickhouse;
    in.host = "localhost";
    in.port = port_;
    in.database = std::move(database);
    in.user = kUser;
    in.password = kPassword;
    in.tls = true;
    in.ca_certificate = certs_.ca_pem;
    return in;
  }

  // Sends `sql` with full rights (setting up what a test reads); the body, or throws.
  std::string admin(const std::string& sql) const {
    auto r = post("/?readonly=0", sql, true);
    if (r.head.status != 200) throw std::runtime_error("admin statement failed: " + r.body);
    return r.body;
  }
  // Every statement request so far.
  nlohmann::json requests() const { return nlohmann::json::parse(post("/__requests", "", false).body); }
  void control(const nlohmann::json& behaviour) const { (void)post("/__control", behaviour.dump(), false); }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
  }
  platform::HttpResponse post(const std::string& path, const std::string& body, bool auth) const {
    platform::HttpClientOptions o;
    o.extra_ca_pem = certs_.ca_pem;
    auto client = platform::HttpClient::create(o);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = "https://localhost:" + std::to_string(port_) + path;
    if (auth) request.headers = {{"Authorization", "Basic ZGVmYXVsdDpoMS1jdXJyZW50LWVuZ2luZS1zZWNyZXQ="}};
    request.body = body;
    auto response = client->send(request);
    if (!response) throw std::runtime_error("the ClickHouse test server did not answer: " + response.error().detail);
    return std::move(*response);
  }

  TempDir dir_;
  TestCertificates certs_;
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd stdout_;
  uint16_t port_ = 0;
};

}  // namespace tessary::testing::clickhouse
