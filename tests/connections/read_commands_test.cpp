// Tracked reads, manual and document queries and the settings gate through tessary-bridge,
// against the test PostgreSQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sources/postgres/pg_fixture.hpp"
#include "runtime/uuid.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;

namespace {

const std::string kLongRead = "SELECT count(*) FROM generate_series(1, 2000000007)";

Json pg_json(const wire::ConnectionInput& in, bool read_only = false) {
  return Json{{"source", "postgres"}, {"host", in.host},
              {"port", in.port},      {"database", in.database},
              {"user", in.user},      {"password", in.password},
              {"tls", in.tls},        {"caCertificate", *in.ca_certificate},
              {"ssh", nullptr},       {"clientIdentity", nullptr},
              {"readOnly", read_only}, {"managedProfile", nullptr}};
}

int active_backends(const std::string& fragment) {
  auto admin = tessary::testing::pg_connect(tessary::testing::pg_admin_input());
  return std::stoi(tessary::testing::pg_scalar(
      *admin, "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND state = "
              "'active' AND query LIKE '%" + fragment + "%'"));
}

bool wait_for_backends(const std::string& fragment, int want) {
  for (int i = 0; i < 100; ++i) {
    if (active_backends(fragment) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class ReadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_unique<BridgeProcess>(
        BridgeProcess::Options{dir_.path() / "home", dir_.path() / "data", {{"TESSARY_VAULT", "file"}}});
    connection_ = connect(false);
  }
  std::string connect(bool read_only) {
    Json r = bridge_->call("connect_postgres", {{"input", pg_json(tessary::testing::pg_input(), read_only)}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"].value("id", "");
  }
  Json read(const std::string& id, const std::string& sql) {
    return bridge_->call("execute_read_query",
                         {{"connectionId", connection_}, {"queryId", id}, {"sql", sql}});
  }
  Json history(const std::string& id) {
    Json all = bridge_->call("query_history");
    for (const auto& row : all["ok"]) {
      if (row["id"] == id) return row;
    }
    return Json();
  }

  TempDir dir_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::string connection_;
};

}  // namespace

TEST_F(ReadCommands, TruncatedReadAndGateRefusals) {
  auto id = runtime::new_uuid_v4();
  Json r = read(id, "SELECT generate_series(1,1001)");
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
  EXPECT_EQ(r["ok"]["rows"].size(), 1000u);
  EXPECT_EQ(r["ok"]["truncated"], true);
  EXPECT_EQ(history(id)["status"], "completed");
  EXPECT_EQ(history(id)["returnedRows"], 1000);

  auto update_id = runtime::new_uuid_v4();
  Json update = read(update_id, "UPDATE t SET a = 1");
  EXPECT_EQ(update["err"], "Writes, DDL, administration and unknown statements are blocked.");
  EXPECT_EQ(history(update_id)["status"], "blocked");

  auto long_id = runtime::new_uuid_v4();
  Json too_long = read(long_id, "SELECT '" + std::string(65537 - 9, 'x') + "'");
  EXPECT_EQ(too_long["err"], "SQL exceeds the 64 KiB limit.");
  EXPECT_EQ(history(long_id)["status"], "blocked");
  EXPECT_TRUE(history(long_id)["sql"].is_null());
}

// A generated filter of 1,000 OR terms is a flat run, not nesting: it passes the gate and the
// server answers it.
TEST_F(ReadCommands, ThousandOrTermsRead) {
  std::string sql = "SELECT g FROM generate_series(1, 5000) AS g WHERE g = 1";
  for (int i = 2; i <= 1000; ++i) sql += " OR g = " + std::to_string(i * 3);
  auto id = runtime::new_uuid_v4();
  Json r = read(id, sql);
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
  EXPECT_EQ(r["ok"]["rows"].size(), 1000u);
  EXPECT_EQ(r["ok"]["truncated"], false);
  EXPECT_EQ(history(id)["status"], "completed");
}

TEST_F(ReadCommands, CancelDuringALongRead) {
  auto id = runtime::new_uuid_v4();
  int call = bridge_->send("execute_read_query",
                           {{"connectionId", connection_}, {"queryId", id}, {"sql", kLongRead}});
  ASSERT_TRUE(wait_for_backends("generate_series(1, 2000000007)", 1));
  auto fired = std::chrono::steady_clock::now();
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", id}})["ok"].is_null());
  Json r = bridge_->reply(call, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - fired, 3s);  // the read itself runs for minutes
  EXPECT_EQ(r["err"], "Query cancelled; database session discarded.");
  EXPECT_EQ(history(id)["status"], "cancelled");
  EXPECT_TRUE(wait_for_backends("generate_series(1, 2000000007)", 0));
}

TEST_F(ReadCommands, StoredQueryTimeLimitStopsTheRead) {
  // Preferences admit 15 to 600 seconds; 3 is written into the stored settings directly.
  Json prefs = {{"startupPage", "Home"},  {"theme", "dark"},    {"uiFontSize", 14},
                {"editorFontSize", 14},   {"previewRows", 100}, {"queryTimeoutSecs", 15}};
  ASSERT_TRUE(bridge_->call("preferences_save", {{"preferences", prefs}})["ok"].is_null());
  {
    auto db = sqlite::Database::open(
        (dir_.path() / "data" / "app.tessary.desktop" / "workspace.sqlite").string(),
        sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE app_settings SET payload = replace(payload, "
                         "'\"queryTimeoutSecs\":15', '\"queryTimeoutSecs\":3')"));
  }
  Json settings = bridge_->call("settings_get");
  ASSERT_EQ(settings["ok"]["preferences"]["queryTimeoutSecs"], 3) << settings.dump();
  auto id = runtime::new_uuid_v4();
  Json r = read(id, kLongRead);
  EXPECT_EQ(r["err"], "Query stopped after 3 seconds (Settings \u203a Query time limit).");
  EXPECT_EQ(history(id)["status"], "failed");
}

TEST_F(ReadCommands, ManualAndDocumentQueries) {
  auto args = [&](const std::string& conn, const std::string& sql, const std::string& mode) {
    return Json{{"connectionId", conn}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}, {"mode", mode}};
  };
  Json doc = bridge_->call("execute_query_document", args(connection_, "SELECT * FROM missing_table", "read"));
  ASSERT_TRUE(doc.contains("err"));
  EXPECT_EQ(doc["err"]["code"], "42P01");
  EXPECT_EQ(doc["err"]["position"], 15);
  EXPECT_EQ(doc["err"].size(), 3u) << doc.dump();
  Json manual = bridge_->call("execute_manual_query", args(connection_, "SELECT * FROM missing_table", "read"));
  EXPECT_EQ(manual["err"],
            "PostgreSQL rejected the query (42P01). Check SQL syntax, permissions, read-only "
            "restrictions or the statement timeout.");

  auto read_only = connect(true);
  auto refused = args(read_only, "INSERT INTO t VALUES (1)", "commit");
  Json ro = bridge_->call("execute_manual_query", refused);
  EXPECT_EQ(ro["err"],
            "This connection is read-only. Turn off Read-only in its connection settings before "
            "making changes.");
  EXPECT_TRUE(history(refused["queryId"]).is_null());
  Json ok = bridge_->call("execute_manual_query", args(connection_, "SELECT 1 AS one", "read"));
  EXPECT_EQ(ok["ok"]["rows"], Json::parse(R"([["1"]])"));
}

TEST_F(ReadCommands, ReadOnlySwitchWaitsForARunningRead) {
  Json saved = bridge_->call("save_postgres_connection", {{"name", "Main"}, {"connectionId", connection_}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  std::string saved_id = saved["ok"]["id"];
  auto id = runtime::new_uuid_v4();
  int call = bridge_->send("execute_read_query",
                           {{"connectionId", connection_}, {"queryId", id}, {"sql", kLongRead}});
  ASSERT_TRUE(wait_for_backends("generate_series(1, 2000000007)", 1));
  Json refused = bridge_->call("set_saved_connection_read_only", {{"savedId", saved_id}, {"readOnly", true}});
  EXPECT_EQ(refused["err"],
            "Wait for running queries or imports to finish before changing Read-only. No operation "
            "was interrupted.");
  bridge_->call("cancel_read_query", {{"queryId", id}});
  bridge_->reply(call, 5s);
  Json switched = bridge_->call("set_saved_connection_read_only", {{"savedId", saved_id}, {"readOnly", true}});
  ASSERT_TRUE(switched.contains("ok")) << switched.dump();
  EXPECT_EQ(switched["ok"]["readOnly"], true);
  // The open connection follows: a commit is now refused.
  Json commit = bridge_->call("execute_manual_query", {{"connectionId", connection_},
                                                       {"queryId", runtime::new_uuid_v4()},
                                                       {"sql", "INSERT INTO t VALUES (1)"},
                                                       {"mode", "commit"}});
  EXPECT_EQ(commit["err"],
            "This connection is read-only. Turn off Read-only in its connection settings before "
            "making changes.");
}

TEST_F(ReadCommands, RollbackKeepsNothingAndACancelledCommitAsksToVerify) {
  tessary::testing::pg_exec(
      "DROP TABLE IF EXISTS bridge_rb; CREATE TABLE bridge_rb(id int PRIMARY KEY, v int);"
      "INSERT INTO bridge_rb VALUES (1, 10), (2, 20);"
      "DROP TABLE IF EXISTS bridge_cancel; CREATE TABLE bridge_cancel(n bigint);");
  auto c = tessary::testing::pg_connect();
  Json rolled = bridge_->call("execute_manual_query",
                              {{"connectionId", connection_},
                               {"queryId", runtime::new_uuid_v4()},
                               {"sql", "UPDATE bridge_rb SET v = v + 1 RETURNING id, v"},
                               {"mode", "rollback"}});
  ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
  EXPECT_EQ(rolled["ok"]["rows"].size(), 2u);
  EXPECT_EQ(rolled["ok"]["affectedRows"], "2");
  EXPECT_EQ(tessary::testing::pg_scalar(*c, "SELECT sum(v) FROM bridge_rb"), "30");

  const std::string fragment = "generate_series(1, 2000000009)";
  auto id = runtime::new_uuid_v4();
  int call = bridge_->send("execute_manual_query",
                           {{"connectionId", connection_},
                            {"queryId", id},
                            {"sql", "INSERT INTO bridge_cancel SELECT count(*) FROM " + fragment},
                            {"mode", "commit"}});
  ASSERT_TRUE(wait_for_backends(fragment, 1));
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", id}})["ok"].is_null());
  Json r = bridge_->reply(call, 5s);
  EXPECT_EQ(r["err"],
            "Query cancelled. Verify the outcome if commit was in progress before retrying.");
  EXPECT_EQ(history(id)["status"], "failed");
  // The dropped session's statement ends on the server without its insert.
  for (int i = 0; i < 150 && active_backends(fragment) > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(active_backends(fragment), 0);
  EXPECT_EQ(tessary::testing::pg_scalar(*c, "SELECT count(*) FROM bridge_cancel"), "0");
}
