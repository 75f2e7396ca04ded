// The fixture of the bridge tests of the AI features: a tessary-bridge over a SQLite file of the
// test's own, connected and described, beside the in-test model server that a suite shares.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/uuid.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

namespace tessary::testing {

class SqliteModelBridge : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  static void SetUpTestSuite() { server_ = new ModelServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Starts the bridge, creates the file from `schema` and connects and describes it.
  void start(const std::string& schema) {
    server_->reset();
    auto env = server_->hook_env();
    env["TESSARY_VAULT"] = "file";
    bridge_ = std::make_unique<BridgeProcess>(BridgeProcess::Options{dir_.path() / "home", dir_.path() / "data", env});
    exec(schema);
    Json r = bridge_->call("connect_postgres",
                           {{"input", Json{{"source", "sqlite"}, {"host", ""}, {"port", 0}, {"database", file().string()},
                                           {"user", ""}, {"password", ""}, {"tls", false}, {"readOnly", false}}}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    connection_ = r["ok"]["id"];
    describe();
  }
  std::filesystem::path file() const { return dir_.path() / "shop.sqlite"; }
  std::filesystem::path workspace() const { return dir_.path() / "data" / "app.tessary.desktop" / "workspace.sqlite"; }
  void exec(const std::string& sql) {
    auto db = sqlite::Database::open(file().string(), sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql));
  }
  void describe() {
    Json d = bridge_->call("describe_postgres", {{"connectionId", connection_}, {"queryId", runtime::new_uuid_v4()}});
    ASSERT_TRUE(d.contains("ok")) << d.dump().substr(0, 300);
  }

  TempDir dir_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::string connection_;
  static inline ModelServer* server_ = nullptr;
};

}  // namespace tessary::testing
