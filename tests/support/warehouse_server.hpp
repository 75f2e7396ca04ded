// An in-test server of a service reached by its fixed names (tests/<kind>_server): the shared one
// that scripts/test-services started (its port and CA from services.env), used under a scope of
// this test's own, or a copy of the test's own as its own Node process, with a CA and a
// certificate for the service's names made for this run. On the shared server everything a test
// scripts, holds and reads back (control, requests) is its scope's alone: the server gives a
// request to the scope whose name begins the identity it carries (the token, user, access key ID
// or project that `scoped` makes), so tests side by side never see each other's. The application
// reaches the names on port 443 through the HTTP client's connect-to hook: in process with
// `install_hooks`, in a child process (tessary-bridge, the window) with `hook_env`.
#pragma once

#include <unistd.h>

#include <atomic>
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
#include "support/control_call.hpp"
#include "support/services.hpp"
#include "support/source_paths.hpp"
#include "support/startup_lines.hpp"
#include "support/temp_dir.hpp"

namespace tessary::testing {

// The shared server of a kind, by its services.env prefix: SNOWFLAKE, BIGQUERY, DATABRICKS, TRINO or
// REDSHIFT.
struct SharedServer {
  std::string kind;
};

class WarehouseServer {
 public:
  // The shared server of `shared.kind` under a new scope of this process's own; `hosts` the names
  // it serves on port 443.
  WarehouseServer(const SharedServer& shared, std::vector<std::string> hosts)
      : hosts_(std::move(hosts)), scope_(new_scope()) {
    port_ = static_cast<uint16_t>(service_port(shared.kind + "_PORT"));
    ca_file_ = service_env("TEST_CA_CERT");
    std::ifstream in(ca_file_);
    ca_pem_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (ca_pem_.empty()) throw std::runtime_error("the test CA is missing: " + ca_file_);
    control({{"reset", true}});  // a scope left by an earlier process of the same id starts afresh
  }
  // A copy of the test's own: `folder` is the server's folder under tests/ ("aws_front"...), `hosts`
  // the names served on port 443.
  WarehouseServer(const std::string& folder, std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
    dir_.emplace();
    certs_ = make_test_certificates(with_localhost(hosts_));
    ca_pem_ = certs_.ca_pem;
    ca_file_ = (dir_->path() / "ca.pem").string();
    const auto& dir = dir_->path();
    write(dir / "ca.pem", certs_.ca_pem);
    write(dir / "cert.pem", certs_.server_cert_pem);
    write(dir / "key.pem", certs_.server_key_pem);
    const std::string script = tessary::testing::source_dir() + "/tests/" + folder + "/server.mjs";
    platform::SpawnOptions options;
    options.pipe_stdout = true;
    auto child = platform::ChildProcess::spawn(
        "node", {script, "--cert", (dir / "cert.pem").string(), "--key", (dir / "key.pem").string()}, options);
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
    if (!scope_.empty()) {
      try {
        control({{"drop", true}});  // frees the scope's tables and log on the shared server
      } catch (const std::exception&) {
        // the shared server is gone: nothing is left to free
      }
    }
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }
  WarehouseServer(const WarehouseServer&) = delete;
  WarehouseServer& operator=(const WarehouseServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string ca_file() const { return ca_file_; }
  // The scope's name ("" on a copy of the test's own): alphanumeric, so that it may begin an access
  // key ID, a user name or a project ID.
  const std::string& scope() const { return scope_; }
  // `identity` (a token, user, access key ID, project) as this scope's own: the scope's name before it.
  std::string scoped(const std::string& identity) const { return scope_ + identity; }

  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const auto& h : hosts_) out.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    return out;
  }
  void install_hooks() const {
    platform::http_test_hooks::set_test_ca(ca_pem_);
    for (const auto& entry : connect_to()) platform::http_test_hooks::add_connect_to(entry);
  }
  std::map<std::string, std::string> hook_env() const {
    std::string list;
    for (const auto& entry : connect_to()) list += (list.empty() ? "" : ",") + entry;
    return {{"TESSARY_TEST_CA_FILE", ca_file()}, {"TESSARY_TEST_CONNECT_TO", list}};
  }

  // POST /__control with these settings (see the server's header) for this scope; the answer.
  nlohmann::ordered_json control(nlohmann::ordered_json settings) const {
    if (!scope_.empty()) settings["scope"] = scope_;
    return nlohmann::ordered_json::parse(call("POST", "/__control", settings.dump()), nullptr, false);
  }
  // Every request of this scope so far: {method, path, query, body}.
  nlohmann::ordered_json requests() const {
    return nlohmann::ordered_json::parse(call("GET", scope_.empty() ? "/__requests" : "/__requests?scope=" + scope_, ""));
  }

 private:
  static std::vector<std::string> with_localhost(std::vector<std::string> hosts) {
    hosts.push_back("localhost");
    return hosts;
  }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
  // "t<pid>x<n>x": unique among the processes running at once, and no scope's name begins another's.
  static std::string new_scope() {
    static std::atomic<int> count{0};
    return "t" + std::to_string(::getpid()) + "x" + std::to_string(++count) + "x";
  }
  std::string call(const std::string& method, const std::string& path, const std::string& body) const {
    return control_call(port_, ca_pem_, method, path, body, "the test server");
  }

  std::vector<std::string> hosts_;
  std::string scope_;
  std::optional<TempDir> dir_;
  TestCertificates certs_;
  std::string ca_pem_;
  std::string ca_file_;
  std::optional<platform::ChildProcess> child_;
  platform::UniqueFd stdout_;
  uint16_t port_ = 0;
};

}  // namespace tessary::testing
