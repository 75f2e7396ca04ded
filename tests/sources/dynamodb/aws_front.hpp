// DynamoDB's signing front (tests/aws_front/server.mjs, before dynalite) that scripts/test-services
// started, seen through a scope of this fixture's own: the access key ids it names through key()
// are its own, and with them its calls' log, script and page size, so that tests in other
// processes sharing the front neither see nor disturb them. dynalite's tables are shared by all
// (each test names its own). The regional name reaches the front on port 443 through the HTTP
// client's connect-to hook: in process with `install_hooks`, in a child process with `hook_env`.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "support/control_call.hpp"
#include "support/services.hpp"

namespace tessary::testing {

class AwsFront {
 public:
  AwsFront()
      : host_(service_env("AWS_FRONT_HOST")),
        port_(static_cast<uint16_t>(service_port("AWS_FRONT_PORT"))),
        ca_file_(service_env("TEST_CA_CERT")),
        ca_pem_(service_file("TEST_CA_CERT")),
        scope_(unique_scope("dynamodb")) {
    // Access key ids take letters and digits only: the scope's number in that form.
    for (char c : scope_.substr(scope_.find('_'))) suffix_ += (c >= '0' && c <= '9') ? c : 'X';
    control({{"reset", true}});
  }
  AwsFront(const AwsFront&) = delete;
  AwsFront& operator=(const AwsFront&) = delete;

  // The access key id this scope uses for `base` (no other scope uses it).
  std::string key(const std::string& base) const { return base + suffix_; }

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::vector<std::string> connect_to() const {
    return {host_ + ":443:127.0.0.1:" + std::to_string(port_)};
  }
  void install_hooks() const {
    platform::http_test_hooks::set_test_ca(ca_pem_);
    for (const auto& entry : connect_to()) platform::http_test_hooks::add_connect_to(entry);
  }
  std::map<std::string, std::string> hook_env() const {
    return {{"TESSARY_TEST_CA_FILE", ca_file_}, {"TESSARY_TEST_CONNECT_TO", connect_to().front()}};
  }

  // POST /__control with these settings for this scope (see the front's header), the key ids of
  // "credentials" taken through key(); the front's answer.
  nlohmann::ordered_json control(nlohmann::ordered_json settings) const {
    if (settings.contains("credentials")) {
      nlohmann::ordered_json own = nlohmann::ordered_json::object();
      for (const auto& [id, credential] : settings["credentials"].items())
        own[key(id)] = credential;
      settings["credentials"] = own;
    }
    settings["scope"] = scope_;
    return nlohmann::ordered_json::parse(call("POST", "/__control", settings.dump()), nullptr,
                                         false);
  }
  // This scope's calls so far: {target, body, signed, token, signedHeaders}.
  nlohmann::ordered_json requests() const {
    return nlohmann::ordered_json::parse(call("GET", "/__requests?scope=" + scope_, ""));
  }

 private:
  std::string call(const std::string& method, const std::string& path, const std::string& body) const {
    return control_call(port_, ca_pem_, method, path, body, "the DynamoDB front");
  }

  std::string host_;
  uint16_t port_;
  std::string ca_file_;
  std::string ca_pem_;
  std::string scope_;
  std::string suffix_;
};

}  // namespace tessary::testing
