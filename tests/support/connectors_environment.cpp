// Fills the Connector descriptor table before any test of the binary runs, as the application
// does at start-up (linked into test binaries marked CONNECTORS).
#include <gtest/gtest.h>

#include "lib/connectors.hpp"

namespace {

class ConnectorsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto registered = tessary::lib::register_connectors();
    ASSERT_TRUE(registered) << registered.error();
  }
};

[[maybe_unused]] ::testing::Environment* const kConnectorsEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConnectorsEnvironment);

}  // namespace
