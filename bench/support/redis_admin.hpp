// A connection of the benchmark's own to one database of the test Redis server, for seeding and
// clearing; the benchmark ends when it cannot be opened.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sources/redis/redis_client.hpp"
#include "support/services.hpp"
#include "wire/connection.hpp"

namespace tessary::bench {

inline sources::redis::RedisConnection redis_admin(int db) {
  wire::ConnectionInput in;
  in.source = wire::Source::kRedis;
  in.host = testing::service_env("REDIS_HOST");
  in.port = static_cast<uint16_t>(std::stoi(testing::service_env("REDIS_PORT")));
  in.database = std::to_string(db);
  in.password = testing::service_env("REDIS_PASSWORD");
  auto c = sources::redis::connect_redis(in, nullptr);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

}  // namespace tessary::bench
