// The TDS test server (tests/tds_server/server.mjs) that scripts/test-services started, seen
// through a scope of this fixture's own: a database of that name on the shared server, with its
// own tables, scripted answers and request log, so that tests in other processes sharing the
// server neither see nor disturb them. Address, credentials and CA come from services.env.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "support/services.hpp"
#include "wire/connection.hpp"

namespace tessary::testing::sqlserver {

class TdsServer {
 public:
  TdsServer()
      : port_(static_cast<uint16_t>(service_port("SQLSERVER_PORT"))),
        control_port_(static_cast<uint16_t>(service_port("SQLSERVER_CONTROL_PORT"))),
        user_(service_env("SQLSERVER_USER")),
        password_(service_env("SQLSERVER_PASSWORD")),
        ca_pem_(service_file("TEST_CA_CERT")),
        scope_(unique_scope("sqlserver")) {
    reset();  // makes the scope, and with it the database that logins name
  }
  TdsServer(const TdsServer&) = delete;
  TdsServer& operator=(const TdsServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // The database this fixture's connections open (its scope on the shared server).
  const std::string& database() const { return scope_; }

  wire::ConnectionInput input() const {
    wire::ConnectionInput in;
    in.source = wire::Source::kSqlserver;
    in.host = "localhost";
    in.port = port_;
    in.database = scope_;
    in.user = user_;
    in.password = password_;
    in.tls = true;
    in.ca_certificate = ca_pem_;
    return in;
  }

  // Every login, batch, RPC, attention and disconnect so far.
  nlohmann::json requests() const { return nlohmann::json::parse(call("GET", "/__requests?scope=" + scope_, "")); }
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
  nlohmann::json control(nlohmann::json body) const {
    body["scope"] = scope_;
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
  uint16_t port_;
  uint16_t control_port_;
  std::string user_;
  std::string password_;
  std::string ca_pem_;
  std::string scope_;
};

// One scope for the whole test process.
inline TdsServer& shared_tds_server() {
  static TdsServer* s = new TdsServer();
  return *s;
}

}  // namespace tessary::testing::sqlserver
