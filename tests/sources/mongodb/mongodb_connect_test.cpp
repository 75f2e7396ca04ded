// MongoDB connection failures against the MongoDB test server: each carries its kind beside the
// sentence, from the driver's error domain and the socket's errno.
#include <gtest/gtest.h>

#include "sources/mongodb/mongo_server.hpp"
#include "sources/mongodb/mongodb_source.hpp"
#include "support/refused_port.hpp"

using namespace tessary;
using tessary::testing::RefusedPort;
using tessary::testing::mongo::MongoServer;

TEST(MongodbConnect, FailuresCarryTheirKind) {
  using Kind = sources::ConnectionFailureKind;
  MongoServer server({.user = "ada", .password = "right-horse-battery"});
  auto wrong = server.input();
  wrong.password = "wrong-horse-battery";
  RefusedPort refused_port;
  auto refused = server.input();
  refused.port = refused_port.port();
  const struct {
    const char* name;
    wire::ConnectionInput input;
    Kind kind;
  } cases[] = {
      {"wrong password", wrong, Kind::kLogin},
      {"nothing listening", refused, Kind::kRefused},
  };
  for (const auto& c : cases) {
    auto out = sources::mongodb::run_mongodb_read_outcome(R"({"collection":"orders"})", c.input, false, 5, nullptr);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().connection_failure, c.kind) << c.name << ": " << out.error().sentence;
  }
}
