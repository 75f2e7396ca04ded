// connect_postgres, reconnect_postgres and test_connection through tessary-bridge, against the
// test PostgreSQL server and a SQLite file.
#include <gtest/gtest.h>

#include <set>
#include <sqlite3.h>
#include <thread>

#include "sources/postgres/pg_fixture.hpp"
#include "sources/postgres/private_role.hpp"
#include "silent_keyring.hpp"
#include "runtime/uuid.hpp"
#include "saved_connections/saved_connections.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "vault/vault.hpp"
#include "workspace/workspace.hpp"
#include "support/uuid_form.hpp"

using namespace tessary;
using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// Starts the bridge as a child process with its own home and data folders, sends it named commands
// as JSON and checks the "ok" or "err" of each reply. call waits for its reply, while send returns
// the call's id at once, which lets the last test keep commands pending. This map selects the file
// vault, so most tests need no keyring; the last test leaves it out on purpose. Anything a test
// stores in advance must be on disk and closed before the bridge starts, and finish ends the
// process and yields its exit status.
const std::map<std::string, std::string> kFileVault = {{"TESSARY_VAULT", "file"}};

// Needs an input whose ca_certificate is set, because it is dereferenced here. Options that are
// not used are sent as explicit nulls.
Json pg_json(const wire::ConnectionInput& in) {
  return Json{{"source", "postgres"},        {"host", in.host},
              {"port", in.port},             {"database", in.database},
              {"user", in.user},             {"password", in.password},
              {"tls", in.tls},               {"caCertificate", *in.ca_certificate},
              {"ssh", nullptr},              {"clientIdentity", nullptr},
              {"readOnly", false},           {"managedProfile", nullptr}};
}

bool is_v4_id(const std::string& id) { return tessary::testing::is_lower_v4_uuid(id); }

// Whether the bridge has printed the reply of call `id` so far.
bool replied(BridgeProcess& b, int id) {
  // Looks at what has arrived and does not wait, so false means not yet. Lines without an id are
  // passed over before the id is read.
  for (const auto& line : b.lines()) {
    if (line.contains("id") && line["id"] == id) return true;
  }
  return false;
}

}  // namespace

TEST(ConnectCommands, OpenLimitAndTestThroughTheBridge) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", kFileVault});
  // A role of its own lets the session count further down see this test's sessions and no others.
  tessary::testing::PrivateRole role("connect");
  const Json input = pg_json(role.input());

  Json first = b.call("connect_postgres", {{"input", input}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // The JSON type keeps insertion order, so this comparison fixes the order of the keys as well as
  // their names. It also shows that an unused managedProfile is left out.
  std::vector<std::string> keys;
  for (auto& [k, v] : first["ok"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "id", "database", "user", "tls", "readOnly"}));
  EXPECT_EQ(first["ok"]["source"], "postgres");
  EXPECT_EQ(first["ok"]["database"], input["database"]);
  EXPECT_EQ(first["ok"]["tls"], true);
  EXPECT_EQ(first["ok"]["readOnly"], false);

  // A set drops duplicates, so a size of 8 after eight opens proves that the ids differ.
  std::set<std::string> ids;
  ids.insert(first["ok"]["id"].get<std::string>());
  // Starts at 1 because the first connection is already open: 1 + 7 = 8, exactly the limit.
  for (int i = 1; i < 8; ++i) {
    Json r = b.call("connect_postgres", {{"input", input}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    ids.insert(r["ok"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 8u);
  for (const auto& id : ids) EXPECT_TRUE(is_v4_id(id)) << id;

  // The ninth is probed first: wrong settings give the probe's sentence, not the limit.
  Json bad = input;
  bad["password"] = "wrong";
  Json refused = b.call("connect_postgres", {{"input", bad}});
  ASSERT_TRUE(refused.contains("err"));
  // The probe's sentence depends on the server, so it is only required to differ from the limit's;
  // the test command below must then return the same one.
  EXPECT_NE(refused["err"], "Disconnect a session before adding another (limit: 8).");
  EXPECT_EQ(b.call("connect_postgres", {{"input", input}})["err"],
            "Disconnect a session before adding another (limit: 8).");

  // test_connection is not limited and leaves no session behind.
  EXPECT_TRUE(b.call("test_connection", {{"input", input}, {"savedId", nullptr}})["ok"].is_null());
  // The eight connections are still open at this point, so the zero covers them too: an idle open
  // connection holds no session on the server.
  EXPECT_EQ(role.sessions_settled(0), 0);
  EXPECT_EQ(b.call("test_connection", {{"input", bad}})["err"], refused["err"]);

  // After one disconnect the same open succeeds; the gone id no longer answers.
  const std::string gone = *ids.begin();
  EXPECT_TRUE(b.call("disconnect_postgres", {{"connectionId", gone}})["ok"].is_null());
  Json again = b.call("connect_postgres", {{"input", input}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  // The freed place is used again but the id is not: the new one differs from all eight earlier
  // ids, including the one just closed.
  EXPECT_FALSE(ids.contains(again["ok"]["id"].get<std::string>()));
  // A closed id gets the general answer for an unknown connection.
  EXPECT_EQ(b.call("connection_capabilities", {{"connectionId", gone}})["err"],
            "Connect a database before saving it.");
  EXPECT_EQ(b.finish(), 0);
}

TEST(ConnectCommands, ReconnectSavedPostgresAndOpenSqliteFile) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto home = dir.path() / "home";
  std::string saved_id;
  {
    // Saved the way the save command leaves it: the record and its vault entry.
    for (const auto& folder : {data / "app.tessary.desktop", home}) {
      // The folders are made here because the bridge, which would otherwise be the first to use
      // them, has not run yet.
      std::filesystem::create_directories(folder);
      // Owner-only access, set before the vault and the workspace are written into them.
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
    // Vault and workspace lie under the same home and data folders that the bridge is given below.
    // The enclosing block closes both before it starts.
    auto vault = std::make_shared<vault::FileVault>(home / ".tessary/credentials");
    auto store = workspace::open_workspace_db(data / "app.tessary.desktop" / "workspace.sqlite", vault);
    ASSERT_TRUE(store) << store.error();
    auto saved = saved_connections::insert_saved_connection(**store, "Local", tessary::testing::pg_input());
    ASSERT_TRUE(saved) << saved.error();
    saved_id = saved->id;
  }
  const auto file = dir.path() / "app.db";
  {
    // The inner block closes the database, so the bridge is the only one to have the file open
    // later.
    auto db = sqlite::Database::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db && db->exec("CREATE TABLE t(n INTEGER)"));
  }

  BridgeProcess b({home, data, kFileVault});
  Json r = b.call("reconnect_postgres", {{"savedId", saved_id}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_TRUE(is_v4_id(r["ok"]["id"]));
  EXPECT_EQ(r["ok"]["user"], tessary::testing::service_env("PG_USER"));
  EXPECT_FALSE(r["ok"].contains("managedProfile"));
  Json twice = b.call("reconnect_postgres", {{"savedId", saved_id}});
  ASSERT_TRUE(twice.contains("ok")) << twice.dump();
  // Reconnecting does not hand back the open connection; each call makes another one with its own
  // id.
  EXPECT_NE(twice["ok"]["id"], r["ok"]["id"]);
  EXPECT_EQ(b.call("reconnect_postgres", {{"savedId", "nope"}})["err"], "Saved connection not found.");

  // A test of the saved connection with its password left empty uses the stored secret.
  Json typed = pg_json(tessary::testing::pg_input());
  // With savedId given, an empty password means "use the stored one". The test can only succeed if
  // the secret was read back from the vault.
  typed["password"] = "";
  EXPECT_TRUE(b.call("test_connection", {{"input", typed}, {"savedId", saved_id}})["ok"].is_null());

  // Leaves out the SSH, certificate and profile keys altogether, so absent keys must be accepted
  // just like the nulls from pg_json.
  Json sqlite_input = {{"source", "sqlite"}, {"host", ""},       {"port", 0},
                       {"database", file.string()}, {"user", ""}, {"password", ""},
                       {"tls", false},       {"readOnly", false}};
  Json s = b.call("connect_postgres", {{"input", sqlite_input}});
  ASSERT_TRUE(s.contains("ok")) << s.dump();
  EXPECT_EQ(s["ok"]["source"], "sqlite");
  EXPECT_EQ(s["ok"]["database"], file.string());
  EXPECT_EQ(s["ok"]["readOnly"], false);
  EXPECT_FALSE(s["ok"].contains("fileImport"));
  EXPECT_EQ(b.call("connection_capabilities", {{"connectionId", s["ok"]["id"]}})["ok"]["read"], true);
  EXPECT_EQ(b.finish(), 0);
}

// A SQLite file opened through the bridge is read and written through the read dispatcher:
// declared decimals keep their scale, and the engine's refusals come back as its sentence.
TEST(ConnectCommands, SqliteFileReadsAndWritesThroughTheBridge) {
  TempDir dir;
  const auto file = dir.path() / "shop.db";
  {
    auto db = sqlite::Database::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The price goes in as a bare 5, so the two decimals expected later can only come from the
    // declared type.
    ASSERT_TRUE(db && db->exec("CREATE TABLE p(id INTEGER PRIMARY KEY, price NUMERIC(10,2));"
                               "INSERT INTO p VALUES (1, 5);"
                               "CREATE TABLE u(code TEXT UNIQUE); INSERT INTO u VALUES ('a');"));
  }
  BridgeProcess b({dir.path() / "home", dir.path() / "data", kFileVault});
  Json input = {{"source", "sqlite"}, {"host", ""},       {"port", 0},
                {"database", file.string()}, {"user", ""}, {"password", ""},
                {"tls", false},       {"readOnly", false}};
  Json opened = b.call("connect_postgres", {{"input", input}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string id = opened["ok"]["id"];
  // Each run gets a fresh query id. A null mode leaves the key out, which is how the read command
  // is called; the manual command is given "commit".
  auto run = [&](const std::string& command, const std::string& sql, const char* mode) {
    Json args = {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}};
    if (mode) args["mode"] = mode;
    return b.call(command, args);
  };

  Json read = run("execute_read_query", "SELECT id, price FROM p", nullptr);
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  // Values arrive as strings. NUMERIC(10,2) has scale 2, so the stored 5 becomes "5.00", while the
  // integer key stays "1".
  EXPECT_EQ(read["ok"]["rows"], Json::parse(R"([["1","5.00"]])"));

  // The value 'a' is already in the UNIQUE column. 2067 is SQLite's extended result code for a
  // unique constraint.
  EXPECT_EQ(run("execute_manual_query", "INSERT INTO u VALUES ('a')", "commit")["err"],
            "SQLite rejected the query (2067). Check syntax, permissions or locks.");
  Json changed = run("execute_manual_query", "UPDATE u SET code = 'b'", "commit");
  ASSERT_TRUE(changed.contains("ok")) << changed.dump();
  // Reads back through a separate command, so the update was committed. A single row also shows
  // that the refused insert left nothing behind.
  EXPECT_EQ(run("execute_read_query", "SELECT code FROM u", nullptr)["ok"]["rows"],
            Json::parse(R"([["b"]])"));
  EXPECT_EQ(b.finish(), 0);
}

TEST(ConnectCommands, AKeyringThatNeverAnswersHoldsUpNeitherTheWindowNorTheHistory) {
  TempDir dir;
  // Declared before the bridge, so the bus exists when the bridge starts and is still there when
  // it ends.
  tessary::testing::SilentSecretService keyring(dir.path() / "bus");
  // The Secret Service vault (no TESSARY_VAULT), on a bus where the keyring never answers.
  BridgeProcess b({dir.path() / "home", dir.path() / "data",
                   {{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}}});
  tessary::testing::PrivateRole role("keyring");
  // Opening a connection succeeds although the keyring is silent, so this step does not wait for
  // the vault.
  Json opened = b.call("connect_postgres", {{"input", pg_json(role.input())}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string id = opened["ok"]["id"];

  // A synchronous command that writes to the keyring, and a save whose vault write waits behind
  // it: neither can end while the keyring is silent.
  const int provider = b.send("provider_save", {{"input", {{"provider", "openai"},
                                                           {"model", "gpt-4o-mini"},
                                                           {"baseUrl", nullptr},
                                                           {"apiKey", "sk-test-key"},
                                                           {"rememberKey", true}}}});
  // Waits until the first keyring request has really arrived, so the save below is queued behind a
  // call that is already stuck. Polls once per millisecond, which gives a slow machine at least 60
  // seconds.
  for (int i = 0; i < 60000 && keyring.calls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Without this check a bridge that never used the keyring would pass the rest of the test for
  // the wrong reason.
  ASSERT_GT(keyring.calls(), 0) << "the keyring was never asked";
  const int save = b.send("save_postgres_connection", {{"name", "kept"}, {"connectionId", id}});

  // The window's thread still answers, and a read still writes and finishes its history row.
  EXPECT_EQ(b.call("app_info")["ok"]["platform"], "linux");
  const std::string query = runtime::new_uuid_v4();
  Json read = b.call("execute_read_query",
                     {{"connectionId", id}, {"queryId", query}, {"sql", "SELECT 1 AS one"}});
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  Json history = b.call("query_history");
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  ASSERT_FALSE(history["ok"].empty());
  // The newest query comes first in the history, so row 0 is the read just made.
  EXPECT_EQ(history["ok"][0]["id"], query);
  EXPECT_EQ(history["ok"][0]["status"], "completed");
  // All of that happened while both keyring calls were still waiting.
  EXPECT_FALSE(replied(b, provider));
  EXPECT_FALSE(replied(b, save));

  // Quitting does not wait for the keyring either.
  b.send_line(R"({"exit":true})");
  // The time limit is the point here: the exit must be orderly, with status 0, while two keyring
  // calls are still unanswered.
  EXPECT_EQ(b.finish(std::chrono::seconds(20)), 0) << b.stderr_text();
}
