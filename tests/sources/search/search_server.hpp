// The in-test search server (tests/search_server/server.mjs) as a test fixture: a Node process
// serving the index of a fixture file on a loopback port, over HTTPS with a CA made for the run
// when asked. Tests script it through control() and read its request log through requests().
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

namespace tessary::testing::search {

class SearchServer {
 public:
  SearchServer(const nlohmann::json& fixture, bool tls) : tls_(tls) {
    std::ofstream(dir_ / "fixture.json") << fixture.dump();
    std::vector<std::string> args = {tessary::testing::source_dir() + "/tests/search_server/server.mjs",
                                     (dir_ / "fixture.json").string()};
    if (tls) {
      certs_ = make_test_certificates({"localhost"});
      std::ofstream(dir_ / "cert.pem") << certs_.server_cert_pem;
      std::ofstream(dir_ / "key.pem") << certs_.server_key_pem;
      args.push_back((dir_ / "cert.pem").string());
      args.push_back((dir_ / "key.pem").string());
    }
    platform::SpawnOptions options;
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn("node", args, options);
    if (!child) throw std::runtime_error("node could not be started");
    child_.emplace(std::move(*child));
    stdout_ = child_->take_stdout();
    const std::string line = read_first_line(stdout_.get());
    if (!line.starts_with("PORT ")) throw std::runtime_error("the search test server did not start: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  }
  ~SearchServer() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return certs_.ca_pem; }

  // Replaces the scripted behaviour and empties the request log.
  void control(const nlohmann::json& behaviour) const { (void)call("POST", "/__control", behaviour.dump()); }
  // Every request since the last control(), oldest first: method, url, body, contentType, auth.
  nlohmann::json requests() const { return nlohmann::json::parse(call("GET", "/__requests", "")); }

 private:
  std::string call(const std::string& method, const std::string& path, const std::string& body) const {
    platform::HttpClientOptions o;
    o.extra_ca_pem = certs_.ca_pem;
    auto client = platform::HttpClient::create(o);
    platform::HttpRequest request;
    request.method = method;
    request.url = std::string(tls_ ? "https" : "http") + "://" + (tls_ ? "localhost" : "127.0.0.1") + ":" +
                  std::to_string(port_) + path;
    request.body = body;
    auto response = client->send(request);
    if (!response) throw std::runtime_error("the search test server did not answer: " + response.error().detail);
    return response->body;
  }

  TempDir dir_;
  bool tls_;
  TestCertificates certs_;
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd stdout_;
  uint16_t port_ = 0;
};

}  // namespace tessary::testing::search
