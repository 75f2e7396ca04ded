// The 18.16 ClickHouse server of the test services: a connection to it, and statements sent
// straight over HTTP for setting up what a test reads.
#pragma once

#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "support/services.hpp"
#include "wire/connection.hpp"

namespace tessary::testing::clickhouse {

inline wire::ConnectionInput server_input() {
  wire::ConnectionInput in;
  in.source = wire::Source::kClickhouse;
  in.host = service_env("CLICKHOUSE_HOST");
  in.port = static_cast<uint16_t>(service_port("CLICKHOUSE_HTTP_PORT"));
  in.database = "default";
  in.user = service_env("CLICKHOUSE_USER");
  in.password = service_env("CLICKHOUSE_PASSWORD");
  return in;
}

// Sends `sql` as it is; the body of a success, or nothing on any failure.
inline std::optional<std::string> admin(const std::string& sql) {
  auto client = platform::HttpClient::create({});
  if (!client) return std::nullopt;
  platform::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + service_env("CLICKHOUSE_HOST") + ":" + service_env("CLICKHOUSE_HTTP_PORT") + "/";
  request.headers = {{"X-ClickHouse-User", service_env("CLICKHOUSE_USER")},
                     {"X-ClickHouse-Key", service_env("CLICKHOUSE_PASSWORD")}};
  request.body = sql;
  auto response = client->send(request);
  if (!response || response->head.status != 200) return std::nullopt;
  return response->body;
}

}  // namespace tessary::testing::clickhouse
