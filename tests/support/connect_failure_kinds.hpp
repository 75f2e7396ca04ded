// The connection failure kinds of an engine's tests: each case's input, run, fails to connect and
// says why with the expected kind, whatever its sentence.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sources/stop_kind.hpp"
#include "wire/connection.hpp"

namespace tessary::testing {

struct ConnectFailureCase {
  const char* name;
  wire::ConnectionInput input;
  sources::ConnectionFailureKind kind;
};

inline void expect_connect_failure_kinds(const std::vector<ConnectFailureCase>& cases,
                                         const std::function<sources::RunOutcome(const wire::ConnectionInput&)>& run) {
  for (const auto& c : cases) {
    auto out = run(c.input);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().connection_failure, c.kind) << c.name << ": " << out.error().sentence;
  }
}

}  // namespace tessary::testing
