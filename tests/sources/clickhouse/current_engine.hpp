// The current-engine ClickHouse test server (tests/clickhouse_server/server.mjs, chdb behind
// ClickHouse's HTTP interface) that scripts/test-services started, seen through a scope of this
// fixture's own: its user, with a data folder (databases, tables) of its own, its own behaviour,
// request log and running queries, so that tests in other processes sharing the server neither
// see nor disturb them. Address, password and CA come from services.env.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "support/services.hpp"
#include "wire/connection.hpp"

namespace tessary::testing::clickhouse {

class CurrentEngine {
 public:
  CurrentEngine()
      : port_(static_cast<uint16_t>(service_port("CLICKHOUSE_CURRENT_PORT"))),
        password_(service_env("CLICKHOUSE_CURRENT_PASSWORD")),
        ca_pem_(service_file("TEST_CA_CERT")),
        user_(unique_scope("clickhouse")) {
    control(nlohmann::json::object());  // makes the scope, and with it the user
  }
  CurrentEngine(const CurrentEngine&) = delete;
  CurrentEngine& operator=(const CurrentEngine&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // This scope's user (the scope's name) and the server's password.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  wire::ConnectionInput input(std::string database = "default") const {
    wire::ConnectionInput in;
    in.source = wire::Source::kClickhouse;
    in.host = "localhost";
    in.port = port_;
    in.database = std::move(database);
    in.user = user_;
    in.password = password_;
    in.tls = true;
    in.ca_certificate = ca_pem_;
    return in;
  }

  // Sends `sql` with full rights (setting up what a test reads); the body, or throws.
  std::string admin(const std::string& sql) const {
    auto r = post("/?readonly=0", sql, true);
    if (r.head.status != 200) throw std::runtime_error("admin statement failed: " + r.body);
    return r.body;
  }
  // Every statement request so far.
  nlohmann::json requests() const {
    return nlohmann::json::parse(post("/__requests?scope=" + user_, "", false).body);
  }
  void control(nlohmann::json behaviour) const {
    behaviour["scope"] = user_;
    (void)post("/__control", behaviour.dump(), false);
  }

 private:
  static std::string base64(const std::string& text) {
    // Basic credentials' base64 (RFC 4648).
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
      const auto byte = [&](std::size_t at) { return at < text.size() ? uint32_t{static_cast<unsigned char>(text[at])} : 0u; };
      const uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += i + 1 < text.size() ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < text.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
  }
  platform::HttpResponse post(const std::string& path, const std::string& body, bool auth) const {
    platform::HttpClientOptions o;
    o.extra_ca_pem = ca_pem_;
    auto client = platform::HttpClient::create(o);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = "https://localhost:" + std::to_string(port_) + path;
    if (auth) request.headers = {{"Authorization", "Basic " + base64(user_ + ":" + password_)}};
    request.body = body;
    auto response = client->send(request);
    if (!response) throw std::runtime_error("the ClickHouse test server did not answer: " + response.error().detail);
    return std::move(*response);
  }

  uint16_t port_;
  std::string password_;
  std::string ca_pem_;
  std::string user_;
};

}  // namespace tessary::testing::clickhouse
