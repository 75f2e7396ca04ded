#include <gtest/gtest.h>

#include "mcp/mcp_state.hpp"
#include "connections/registry.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using namespace tessary;

namespace {

struct Fixture {
  tessary::testing::TempDir dir;
  workspace::StoreRef store;
  std::shared_ptr<connections::ConnectionRegistry> registry;
  Fixture() {
    store = workspace::open_workspace_db(dir / "workspace.sqlite").value();
    registry = connections::ConnectionRegistry::create(store);
  }
  void store_payload(const std::string& payload) {
    workspace::with_connection(*store, "x", [&](sqlite::Database& db) -> Result<void> {
      auto st = db.prepare("INSERT OR REPLACE INTO mcp_config(id,payload) VALUES(1,?1)");
      st->bind(1, payload);
      st->run();
      return {};
    });
  }
  std::optional<std::string> stored() {
    return workspace::with_connection(*store, "x", [&](sqlite::Database& db) -> Result<std::optional<std::string>> {
             auto st = db.prepare("SELECT payload FROM mcp_config WHERE id=1");
             if (!st->step().value()) return std::optional<std::string>();
             return std::optional<std::string>(st->column_text(0));
           }).value();
  }
};

}  // namespace

TEST(McpConfig, LoadRewritesStoredPayloadsCompactly) {
  struct Case {
    const char* payload;  // nullptr: no row
    bool writes;
    const char* stored_after;
  } cases[] = {
      {nullptr, false, nullptr},
      {R"( { "allow_writes" : true , "other": 1 } )", true, R"({"allow_writes":true})"},
      {"{}", false, R"({"allow_writes":false})"},
      {"[]", false, R"({"allow_writes":false})"},
      {"[true]", true, R"({"allow_writes":true})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.payload) f.store_payload(c.payload);
    auto state = mcp::load_mcp_config(f.registry);
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(mcp::mcp_writes_allowed(**state), c.writes) << (c.payload ? c.payload : "none");
    auto after = f.stored();
    if (c.stored_after) EXPECT_EQ(after, std::optional<std::string>(c.stored_after));
    else EXPECT_FALSE(after.has_value());
  }
}

TEST(McpConfig, UnreadablePayloadsStopStartUp) {
  for (const char* payload : {R"({"allow_writes":1})", R"({"allow_writes":true,"allow_writes":false})",
                              "[true,false]", "true", R"({"allow_writes":true} x)", ""}) {
    Fixture f;
    f.store_payload(payload);
    EXPECT_FALSE(mcp::load_mcp_config(f.registry).has_value()) << payload;
  }
}

TEST(McpConfig, SetWritesStoresAndResetsEvenWithoutChange) {
  Fixture f;
  auto state = mcp::load_mcp_config(f.registry).value();
  auto signal = runtime::make_cancel_signal();
  (*state->running_requests.lock())->emplace("r1", std::move(signal.trigger));
  (*state->retained_results.lock())->emplace("res", std::make_shared<int>(1));
  uint64_t gen = state->policy_generation.current();
  ASSERT_TRUE(mcp::mcp_set_writes(*state, false));
  EXPECT_EQ(f.stored(), std::optional<std::string>(R"({"allow_writes":false})"));
  EXPECT_GT(state->policy_generation.current(), gen);
  EXPECT_TRUE(signal.watcher.is_cancelled());
  EXPECT_TRUE((*state->retained_results.lock())->empty());
  // The entry stays until the call itself ends.
  EXPECT_EQ((*state->running_requests.lock())->size(), 1u);
  mcp::clear_retained_results(*state);
  EXPECT_EQ(state->policy_generation.current(), gen + 1);
}

TEST(McpConfig, DrainWaitGivesUpAfterFortyChecks) {
  Fixture f;
  auto state = mcp::load_mcp_config(f.registry).value();
  auto signal = runtime::make_cancel_signal();
  (*state->running_requests.lock())->emplace("stuck", std::move(signal.trigger));
  auto t0 = std::chrono::steady_clock::now();
  mcp::close_mcp_server(*state);
  mcp::wait_for_mcp_requests(*state);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  // Forty checks, not a wait for the stuck request; a loaded machine may stretch the sleeps.
  EXPECT_LT(waited, std::chrono::milliseconds(20000));
  EXPECT_FALSE((*state->server.lock())->port.has_value());
}
