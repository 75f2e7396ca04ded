// A registry backed by a real workspace database in a temporary folder, with a vault in memory,
// and helpers to register open connections directly.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "connections/registry.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

namespace tessary::testing {

// Gives connection tests a registry whose secrets stay in a map and whose store is a real database
// file. SetUp opens the store and then hands it to the registry; open() inserts a LiveConnection
// that has been given only its input, with no connect step, and live() reads it back by id.
// googletest builds a new fixture object for each test, so no folder, store or registry carries
// over.
struct MemoryVault : vault::CredentialVault {
  std::map<std::string, std::string> items;
  Result<void> write_secret(std::string_view id, std::string_view s) override {
    items[std::string(id)] = std::string(s);
    return {};
  }
  Result<std::string> read_secret(std::string_view id) override {
    auto it = items.find(std::string(id));
    if (it == items.end()) return fail("The saved password is missing.");
    return it->second;
  }
  Result<void> delete_secret(std::string_view id) override {
    // Erasing an unknown id succeeds too, while reading one is an error.
    items.erase(std::string(id));
    return {};
  }
  vault::CredentialStorageStatus storage_status() override { return {}; }
};

class RegistryWithWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = workspace::open_workspace_db(dir_.path() / "workspace.sqlite",
                                          std::make_shared<MemoryVault>());
    ASSERT_TRUE(s) << s.error();
    store_ = *s;
    registry_ = connections::ConnectionRegistry::create(store_);
  }

  connections::LiveConnectionHandle open(const std::string& id, const wire::ConnectionInput& in) {
    auto live = std::make_shared<connections::LiveConnection>();
    live->input = in;
    EXPECT_TRUE(registry_->insert_live_connection(id, live));
    return live;
  }
  connections::LiveConnectionHandle live(const std::string& id) {
    auto h = registry_->get_live_connection(id);
    EXPECT_TRUE(h) << h.error();
    // For an unknown id the test is marked failed and the caller gets null.
    return h ? *h : nullptr;
  }

  // Declared first and so destroyed last: the folder outlives the fixture's own hold on the
  // database inside it.
  TempDir dir_;
  workspace::StoreRef store_;
  std::shared_ptr<connections::ConnectionRegistry> registry_;
};

}  // namespace tessary::testing
