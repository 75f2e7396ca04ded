// The saved connection, vault and SQL file commands through tessary-bridge.
#include <gtest/gtest.h>

#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"
#include "wire/connection.hpp"
#include "workspace/workspace.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kFileVault = {{"TESSARY_VAULT", "file"}};

fs::path workspace_path(const TempDir& dir) {
  return dir.path() / "data" / "app.tessary.desktop" / "workspace.sqlite";
}

// Stores one PostgreSQL connection the way a save leaves it: the row and its vault entry.
void seed_connection(const TempDir& dir, const std::string& id) {
  auto vault = std::make_shared<tessary::vault::FileVault>(dir.path() / "home/.tessary/credentials");
  auto store = tessary::workspace::open_workspace_db(workspace_path(dir), vault);
  ASSERT_TRUE(store) << store.error();
  tessary::wire::SavedConnection r;
  r.id = id;
  r.name = "Local";
  r.host = "localhost";
  r.port = 5432;
  r.database = "app";
  r.user = "alice";
  r.created_at = 7;
  r.restore_on_startup = true;
  r.credential_format = "bundle-v1";
  ASSERT_TRUE(vault->write_secret(id, R"({"version":1,"dbPassword":"pw"})"));
  auto g = (*store)->connection().lock();
  auto st = (*g)->prepare("INSERT INTO connections(id,config) VALUES (?1,?2)");
  ASSERT_TRUE(st && st->bind(1, id) && st->bind(2, tessary::wire::write_saved_connection(r)) && st->run());
}

}  // namespace

TEST(StoreCommands, SavedConnectionsThroughTheBridge) {
  TempDir dir;
  {
    BridgeProcess b({dir.path() / "home", dir.path() / "data", kFileVault});
    EXPECT_EQ(b.call("list_saved_connections")["ok"].dump(), "[]");
    ASSERT_EQ(b.finish(), 0);
  }
  const std::string id = "5b1e0d4c-1111-4222-8333-944455556666";
  seed_connection(dir, id);
  auto credential_file = dir.path() / "home/.tessary/credentials" / tessary::vault::credential_file_name(id);
  ASSERT_TRUE(fs::exists(credential_file));

  BridgeProcess b({dir.path() / "home", dir.path() / "data", kFileVault});
  EXPECT_EQ(b.call("credential_storage_status")["ok"].dump(),
            R"x({"backend":"file","label":"Local file (~/.tessary/credentials)","encryptedAtRest":false,)x"
            R"x("detail":"Owner-only file permissions (0600). Native OS credential vault is unavailable or )x"
            R"x(disabled for this environment.","legacyFileCount":1})x");
  Json list = b.call("list_saved_connections")["ok"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_FALSE(list[0].contains("password"));

  EXPECT_EQ(b.call("set_saved_connection_restore", {{"savedId", id}, {"restore", false}})["ok"]["restoreOnStartup"], false);
  Json org = b.call("update_saved_connection_organization",
                    {{"savedId", id}, {"organization", {{"favorite", true}, {"group", "  Ops "}, {"environment", "staging"}}}});
  EXPECT_EQ(org["ok"]["group"], "Ops");
  EXPECT_EQ(org["ok"]["favorite"], true);
  EXPECT_EQ(b.call("update_saved_connection_organization",
                   {{"savedId", id}, {"organization", {{"favorite", true}, {"environment", "Production"}}}})["err"],
            "Choose a supported connection environment.");
  EXPECT_TRUE(b.call("update_saved_connection_organization",
                     {{"savedId", id}, {"organization", {{"group", "x"}}}})["err"].get<std::string>().find("favorite") !=
              std::string::npos);
  EXPECT_EQ(b.call("set_saved_connection_restore", {{"savedId", "nope"}, {"restore", true}})["err"],
            "Saved connection not found.");

  EXPECT_EQ(b.call("forget_postgres_connection", {{"savedId", "nope"}})["err"], "Saved connection not found.");
  EXPECT_EQ(b.call("forget_postgres_connection", {{"savedId", id}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(credential_file));
  EXPECT_EQ(b.call("list_saved_connections")["ok"].dump(), "[]");
  EXPECT_EQ(b.finish(), 0);
}

TEST(StoreCommands, SecretServiceStatusCountsLegacyFiles) {
  TempDir dir;
  fs::create_directories(dir.path() / "home/.tessary/credentials");
  tessary::testing::write_file(dir.path() / "home/.tessary/credentials/6869", "legacy");
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "File"}}});
  Json s = b.call("credential_storage_status")["ok"];
  EXPECT_EQ(s["backend"], "keychain");
  EXPECT_EQ(s["label"], "Secret Service");
  EXPECT_EQ(s["encryptedAtRest"], true);
  EXPECT_EQ(s["legacyFileCount"], 1);
  EXPECT_EQ(s["detail"],
            "Saved connection passwords, passphrases, and AI API keys are encrypted by your operating "
            "system. 1 legacy local credential in ~/.tessary/credentials will migrate automatically "
            "when next accessed.");
  EXPECT_EQ(b.finish(), 0);
}

TEST(StoreCommands, SqlFilesThroughTheBridge) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", kFileVault});
  auto target = dir.path() / "script.sql";
  EXPECT_EQ(b.call("sql_file_save", {{"sql", "select 1;"}, {"suggestedName", "report.txt"}})["err"],
            "Only .sql files are supported.");
  EXPECT_EQ(b.call("sql_file_save", {{"sql", "select 1;"}, {"suggestedName", ""}})["ok"], nullptr);  // cancelled
  b.send_line(Json{{"dialogAnswer", target.string()}}.dump());
  EXPECT_EQ(b.call("sql_file_save", {{"sql", "select 1;"}, {"suggestedName", ""}})["ok"], target.string());
  b.send_line(Json{{"dialogAnswer", target.string()}}.dump());
  EXPECT_EQ(b.call("sql_file_open")["ok"].dump(), R"({"name":"script.sql","sql":"select 1;"})");
  EXPECT_EQ(b.call("sql_file_open")["ok"], nullptr);
  EXPECT_EQ(b.finish(), 0);
}

TEST(StoreCommands, ProviderSettingsThroughTheBridge) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", kFileVault});
  Json input = {{"provider", "compatible"}, {"model", "m"}, {"baseUrl", "https://llm.example.com/v1"},
                {"apiKey", "sk-1"}, {"rememberKey", true}};
  EXPECT_EQ(b.call("provider_save", {{"input", input}})["ok"], nullptr);
  Json view = b.call("settings_get")["ok"];
  EXPECT_EQ(view["activeProvider"], "compatible");
  EXPECT_EQ(view["profiles"][4].dump(),
            R"({"provider":"compatible","model":"m","baseUrl":"https://llm.example.com/v1","hasKey":true,"keyStorage":"vault"})");
  EXPECT_EQ(view["credentialStorage"]["legacyFileCount"], 1);
  EXPECT_EQ(view.dump().find("sk-1"), std::string::npos);
  input["apiKey"] = "bad\nkey";
  EXPECT_EQ(b.call("provider_save", {{"input", input}})["err"], "API key contains invalid header characters.");
  input["extra"] = 1;
  EXPECT_NE(b.call("provider_save", {{"input", input}})["err"].get<std::string>().find("extra"), std::string::npos);
  EXPECT_NE(b.call("provider_forget")["err"].get<std::string>().find("provider"), std::string::npos);
  EXPECT_EQ(b.call("provider_forget", {{"provider", "compatible"}})["ok"], nullptr);
  EXPECT_EQ(b.call("settings_get")["ok"]["profiles"][4]["keyStorage"], "none");
  EXPECT_EQ(b.call("credential_storage_status")["ok"]["legacyFileCount"], 0);
  EXPECT_EQ(b.finish(), 0);
}
