// MongoDB connection failures against the MongoDB test server: each carries its kind beside the
// sentence, from the driver's error domain and the socket's errno.
#include <gtest/gtest.h>

#include "sources/mongodb/mongo_server.hpp"
#include "sources/mongodb/mongodb_source.hpp"
#include "support/connect_failure_kinds.hpp"
#include "support/refused_port.hpp"

using namespace tessary;
using tessary::testing::RefusedPort;
using tessary::testing::mongo::MongoServer;

TEST(MongodbConnect, FailuresCarryTheirKind) {
  using Kind = sources::ConnectionFailureKind;
  MongoServer server;
  auto wrong = server.input();
  wrong.password = "wrong-horse-battery";
  RefusedPort refused_port;
  auto refused = server.input();
  refused.port = refused_port.port();
  const std::vector<tessary::testing::ConnectFailureCase> cases = {
      {"wrong password", wrong, Kind::kLogin},
      {"nothing listening", refused, Kind::kRefused},
  };
  tessary::testing::expect_connect_failure_kinds(cases, [](const wire::ConnectionInput& input) {
    return sources::mongodb::run_mongodb_read_outcome(R"({"collection":"orders"})", input, false, 5, nullptr);
  });
}
