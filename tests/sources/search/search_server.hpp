// The in-test search server (tests/search_server/server.mjs) that scripts/test-services started,
// seen through a scope of this fixture's own: its indices, scripted behaviour, product and request
// log, reached with credentials no other scope uses (Basic, and an API key when the fixture has
// one), so that tests in other processes sharing the server neither see nor disturb them. Over
// HTTPS (the run's CA) or, with tls false, the same server's plain HTTP port.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "support/services.hpp"

namespace tessary::testing::search {

class SearchServer {
 public:
  // `fixture` as the server's own (indices, aliases, product); its "basic" user and password and
  // its "apiKey" become this scope's own: user(), password() and api_key() give them.
  SearchServer(nlohmann::json fixture, bool tls)
      : tls_(tls),
        port_(static_cast<uint16_t>(service_port(tls ? "SEARCH_PORT" : "SEARCH_PLAIN_PORT"))),
        ca_pem_(service_file("TEST_CA_CERT")),
        scope_(unique_scope("search")) {
    const std::string basic = fixture.value("basic", std::string("reader:search-secret"));
    const auto colon = basic.find(':');
    user_ = basic.substr(0, colon);
    password_ = (colon == std::string::npos ? std::string("search-secret") : basic.substr(colon + 1)) + "-" + scope_;
    fixture["basic"] = user_ + ":" + password_;
    if (fixture.contains("apiKey")) {
      api_key_ = fixture["apiKey"].get<std::string>() + "-" + scope_;
      fixture["apiKey"] = api_key_;
    }
    (void)call("POST", "/__control", nlohmann::json{{"scope", scope_}, {"fixture", fixture}}.dump());
  }
  SearchServer(const SearchServer&) = delete;
  SearchServer& operator=(const SearchServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // The host the server's certificate names (TLS) or its loopback address.
  std::string host() const { return tls_ ? "localhost" : "127.0.0.1"; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& api_key() const { return api_key_; }

  // Replaces the scripted behaviour and empties the request log.
  void control(nlohmann::json behaviour) const {
    behaviour["scope"] = scope_;
    (void)call("POST", "/__control", behaviour.dump());
  }
  // Every request since the last control(), oldest first: method, url, body, contentType, auth.
  nlohmann::json requests() const { return nlohmann::json::parse(call("GET", "/__requests?scope=" + scope_, "")); }

 private:
  std::string call(const std::string& method, const std::string& path, const std::string& body) const {
    platform::HttpClientOptions o;
    o.extra_ca_pem = ca_pem_;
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

  bool tls_;
  uint16_t port_;
  std::string ca_pem_;
  std::string scope_;
  std::string user_;
  std::string password_;
  std::string api_key_;
};

}  // namespace tessary::testing::search
