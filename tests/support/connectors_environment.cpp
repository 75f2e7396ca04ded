// Fills the Connector descriptor table before any test runs, as the application does at start-up,
// for the tests marked CONNECTORS: ctest sets TESSARY_TEST_CONNECTORS for their runs only, since
// they share a binary with tests that need the table empty or filled their own way.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/connectors.hpp"

namespace {

class ConnectorsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("TESSARY_TEST_CONNECTORS") == nullptr) return;
    auto registered = tessary::lib::register_connectors();
    ASSERT_TRUE(registered) << registered.error();
  }
};

[[maybe_unused]] ::testing::Environment* const kConnectorsEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConnectorsEnvironment);

}  // namespace
