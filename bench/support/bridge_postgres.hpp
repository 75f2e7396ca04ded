// Opening the test PostgreSQL server through tessary-bridge, as the benchmarks that time a
// bridge command beside psql all begin.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "wire/connection.hpp"

namespace tessary::bench {

// connect_postgres on `in` (TLS verified against its CA certificate); the connection id, or
// nothing after printing why. With `describe`, the schema is also discovered first, as the
// table commands need.
inline std::optional<std::string> open_bridge_postgres(testing::BridgeProcess& bridge,
                                                       const wire::ConnectionInput& in,
                                                       bool describe = false) {
  using Json = nlohmann::ordered_json;
  Json input = {{"source", "postgres"},           {"host", in.host},
                {"port", in.port},                {"database", in.database},
                {"user", in.user},                {"password", in.password},
                {"tls", in.tls},                  {"caCertificate", in.ca_certificate.value_or("")},
                {"ssh", nullptr},                 {"clientIdentity", nullptr},
                {"readOnly", false},              {"managedProfile", nullptr}};
  auto opened = open_bridge_connection(bridge, input);
  if (!opened) return std::nullopt;
  std::string connection = *opened;
  if (describe) {
    Json described = bridge.call("describe_postgres", {{"connectionId", connection},
                                                       {"queryId", runtime::new_uuid_v4()}});
    if (!described.contains("ok")) {
      std::fprintf(stderr, "discovery failed: %s\n", described.dump().substr(0, 300).c_str());
      return std::nullopt;
    }
  }
  return connection;
}

}  // namespace tessary::bench
