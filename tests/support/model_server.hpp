// The in-test model server (tests/support/model_server.mjs) as its own Node process, with a CA
// and a certificate for the hosted services' names made for this run. Tests reach the compatible
// kind by a loopback base URL, and the fixed hosts (the hosted services and 127.0.0.1:11434)
// through the HTTP client's connect-to hook: in process with `install_hooks`, in a child process
// with `hook_env`.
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

class ModelServer {
 public:
  ModelServer()
      : certs_(make_test_certificates(
            {"api.openai.com", "api.anthropic.com", "generativelanguage.googleapis.com", "localhost"})) {
    write(dir_ / "ca.pem", certs_.ca_pem);
    write(dir_ / "cert.pem", certs_.server_cert_pem);
    write(dir_ / "key.pem", certs_.server_key_pem);
    const std::string script = tessary::testing::source_dir() + "/tests/support/model_server.mjs";
    platform::SpawnOptions options;
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn(
        "node", {script, "--cert", (dir_ / "cert.pem").string(), "--key", (dir_ / "key.pem").string()}, options);
    if (!child) throw std::runtime_error("node could not be started");
    child_.emplace(std::move(*child));
    stdout_ = child_->take_stdout();
    const std::string line = read_first_line(stdout_.get());
    unsigned http = 0, https = 0;
    if (std::sscanf(line.c_str(), "PORTS %u %u", &http, &https) != 2 || !http || !https) {
      throw std::runtime_error("the model server did not start: " + line);
    }
    http_port_ = static_cast<uint16_t>(http);
    https_port_ = static_cast<uint16_t>(https);
  }
  ~ModelServer() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  uint16_t http_port() const { return http_port_; }
  uint16_t https_port() const { return https_port_; }
  const std::string& ca_pem() const { return certs_.ca_pem; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // A compatible base URL on the plain port (loopback HTTP), e.g. "http://127.0.0.1:<port>/v1".
  std::string compatible_base(const std::string& path = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }

  // The hosted services' names on port 443 and the local server's 127.0.0.1:11434, all here.
  std::vector<std::string> connect_to() const {
    const std::string tls = ":443:127.0.0.1:" + std::to_string(https_port_);
    return {"api.openai.com" + tls, "api.anthropic.com" + tls, "generativelanguage.googleapis.com" + tls,
            "127.0.0.1:11434:127.0.0.1:" + std::to_string(http_port_)};
  }
  // In this process: clients created afterwards trust the test CA and reach this server.
  void install_hooks() const {
    platform::http_test_hooks::set_test_ca(certs_.ca_pem);
    for (const auto& entry : connect_to()) platform::http_test_hooks::add_connect_to(entry);
  }
  // The same for a child process built with tests (tessary-bridge, the window).
  std::map<std::string, std::string> hook_env() const {
    std::string list;
    for (const auto& entry : connect_to()) list += (list.empty() ? "" : ",") + entry;
    return {{"TESSARY_TEST_CA_FILE", ca_file()}, {"TESSARY_TEST_CONNECT_TO", list}};
  }

  // Replaces the rules (and, when given, the accepted keys); see model_server.mjs.
  void script(const nlohmann::ordered_json& rules, const nlohmann::ordered_json& keys = nullptr) const {
    nlohmann::ordered_json control = {{"rules", rules}};
    if (!keys.is_null()) control["keys"] = keys;
    post("/__control", control.dump());
  }
  void reset() const { post("/__reset", "{}"); }
  // Lets the answers held by a `wait` rule go.
  void release() const { post("/__release", "{}"); }
  // Every request so far: {service, method, path, query, headers [[name, value]...], body, outcome},
  // once no answer is still being sent.
  nlohmann::ordered_json requests() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto seen = nlohmann::ordered_json::parse(post("/__requests", ""));
      bool settled = std::none_of(seen.begin(), seen.end(), [](const auto& r) { return r["outcome"] == "sending"; });
      if (settled || std::chrono::steady_clock::now() > until) return seen;
      ::usleep(20000);
    }
  }

  // The value of a header of a seen request, or none (names without regard to case).
  static std::optional<std::string> header(const nlohmann::ordered_json& request, std::string name) {
    for (const auto& pair : request["headers"]) {
      std::string k = pair[0];
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return pair[1].get<std::string>();
    }
    return std::nullopt;
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string post(const std::string& path, const std::string& body) const {
    platform::HttpClientOptions options;
    options.no_proxy = true;  // tests may point the environment's proxy at nothing
    auto client = platform::HttpClient::create(options);
    if (!client) throw std::runtime_error("no HTTP client");
    platform::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(http_port_) + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    auto response = client->send(request);
    if (!response || response->head.status != 200) throw std::runtime_error("the model server did not answer " + path);
    return std::move(response->body);
  }

  TempDir dir_;
  TestCertificates certs_;
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd stdout_;
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
};

}  // namespace tessary::testing
