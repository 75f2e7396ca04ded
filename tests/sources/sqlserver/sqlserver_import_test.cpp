// The SQL Server import target through tessary-bridge against the TDS test server: the target's
// description and its refusals, the write in one transaction under the table lock, the failures
// that leave the table as it was (with the record that caused them), a cancel between records, a
// table locked by another session, and a connection lost on COMMIT.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tds_server.hpp"
#include "transfer_import/import_bridge.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using namespace tessary::testing::sqlserver;
using Json = nlohmann::ordered_json;
using tt::mappings;

namespace {

TdsServer& server() { return shared_tds_server(); }

Json sqlserver_json(bool read_only = false) {
  const wire::ConnectionInput in = server().input();
  return Json{{"source", "sqlserver"},       {"host", in.host},       {"port", in.port},
              {"database", in.database},     {"user", in.user},       {"password", in.password},
              {"tls", true},                 {"caCertificate", *in.ca_certificate},
              {"ssh", nullptr},              {"clientIdentity", nullptr},
              {"readOnly", read_only},       {"managedProfile", nullptr}};
}

Json table_rows(const std::string& sql) {
  Json r = server().exec(sql);
  return r.empty() ? Json::array() : Json(r[0]["values"]);
}

class SqlserverImport : public tt::ImportBridge {
 protected:
  void SetUp() override {
    server().reset();
    tt::ImportBridge::SetUp();
  }
};

const std::string kRolledBack = " rows; all changes were rolled back. ";

}  // namespace

TEST_F(SqlserverImport, DescribesOrdinaryTablesOfSupportedTypes) {
  server().exec("DROP VIEW IF EXISTS dbo.iv; DROP TABLE IF EXISTS dbo.it; DROP TABLE IF EXISTS dbo.ix;"
                "CREATE TABLE dbo.it(id int PRIMARY KEY, qty int NOT NULL DEFAULT 5, name nvarchar(20));"
                "CREATE TABLE dbo.ix(id int, doc xml); CREATE VIEW dbo.iv AS SELECT id FROM dbo.it;");
  const std::string id = connect(sqlserver_json());
  answer(file("it.csv", "id\n1\n"));
  Json ok = open(id, "dbo", "it");
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["eligible"], true);
  EXPECT_FALSE(ok["ok"].contains("reason"));
  EXPECT_EQ(ok["ok"]["columns"].dump(),
            R"([{"name":"id","dataType":"int","nullable":false,"generated":false,"identity":false},)"
            R"j({"name":"qty","dataType":"int","nullable":false,"generated":false,"identity":false,"defaultExpression":"(5)"},)j"
            R"j({"name":"name","dataType":"nvarchar(20)","nullable":true,"generated":false,"identity":false}])j");

  struct Case {
    const char* table;
    bool read_only;
    const char* reason;
  };
  const Case refused[] = {
      {"ix", false, "This table contains unsupported import types; use reviewed SQL."},
      {"iv", false, "Atomic mapped import requires an ordinary SQL Server table."},
      {"iv", true, "This connection is immutable."},  // the read-only reason wins
  };
  const std::string read_only = connect(sqlserver_json(true));
  for (const auto& c : refused) {
    Json r = open(c.read_only ? read_only : id, "dbo", c.table);
    EXPECT_EQ(r["ok"]["eligible"], false) << c.table << r.dump();
    EXPECT_EQ(r["ok"]["reason"], c.reason) << c.table;
  }
  EXPECT_EQ(open(id, "dbo", "missing")["err"], "Table no longer exists or is not accessible.");
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

TEST_F(SqlserverImport, WritesAllOrNothing) {
  server().exec("DROP TABLE IF EXISTS dbo.items; DROP TABLE IF EXISTS dbo.\"we]ird\";"
                "CREATE TABLE dbo.items(id int PRIMARY KEY, qty int NOT NULL, note nvarchar(40));"
                "CREATE TABLE dbo.\"we]ird\"(v nvarchar(60));");
  const std::string id = connect(sqlserver_json());
  const Json id_qty_note = mappings({{0, "id"}, {1, "qty"}, {2, "note"}});

  const std::string job =
      start_job(open_file(id, "items", "id,qty,note\n1,10,a\n2,20,\"b,\"\n3,30,NULL\n", "dbo"), id_qty_note, "NULL");
  EXPECT_EQ(wait_final(job).dump(), R"({"jobId":")" + job + R"(","status":"completed","rows":"3"})");
  EXPECT_EQ(table_rows("SELECT id, qty, note FROM dbo.items ORDER BY id"),
            Json::parse(R"([[1,10,"a"],[2,20,"b,"],[3,30,null]])"));
  // One transaction under the table lock; one bound INSERT per record; the commit.
  std::vector<std::string> sent = server().statements_of(server().last_session());
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent[1], "BEGIN TRANSACTION");
  EXPECT_EQ(sent[2], "SELECT TOP (1) 1 FROM [dbo].[items] WITH (TABLOCKX,HOLDLOCK)");
  int inserts = 0;
  for (const auto& s : sent) {
    if (s.starts_with("INSERT INTO [dbo].[items] ([id], [qty], [note]) VALUES (@P1, @P2, @P3)")) ++inserts;
  }
  EXPECT_EQ(inserts, 3);
  EXPECT_EQ(sent.back(), "COMMIT TRANSACTION");

  // A header-only file commits an empty transaction; a value is never SQL; a "]" is quoted.
  EXPECT_NE(wait_final(start_job(open_file(id, "items", "id,qty,note\n", "dbo"), id_qty_note)).dump().find(
                R"("status":"completed","rows":"0")"),
            std::string::npos);
  const std::string hostile = "x'); DROP TABLE dbo.items; --";
  EXPECT_EQ(wait_final(start_job(open_file(id, "we]ird", "v\n\"" + hostile + "\"\n", "dbo"), mappings({{0, "v"}})))["status"],
            "completed");
  EXPECT_EQ(table_rows("SELECT v FROM dbo.\"we]ird\""), Json::array({Json::array({hostile})}));
  server().exec("DELETE FROM dbo.items;");

  // Failures leave the table as it was and name the record that caused them.
  server().rule({{"contains", "VALUES (@P1, @P2, @P3)"},
                 {"once", true},
                 {"answer", {{"resultSets", Json::array({{{"columns", Json::array({{{"name", "__tessary_affected_rows"}, {"type", "int8"}}})},
                                                          {"rows", Json::array({Json::array({2})})}}})}}}});
  struct Case {
    std::string content;
    std::string message;
    int error_row;
  };
  const Case failures[] = {
      {"id,qty,note\n1,1,a\n2,2,b\n", "Import failed after processing 0" + kRolledBack + "Import did not insert exactly one row.", 2},
  };
  for (const auto& f : failures) {
    Json s = wait_final(start_job(open_file(id, "items", f.content, "dbo"), id_qty_note));
    EXPECT_EQ(s["status"], "failed") << s.dump();
    EXPECT_EQ(s["message"], f.message);
    EXPECT_EQ(s["errorRow"], f.error_row) << f.message;
    EXPECT_EQ(table_rows("SELECT COUNT(*) FROM dbo.items"), Json::parse("[[0]]")) << f.message;
    EXPECT_EQ(server().statements_of(server().last_session()).back(), "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
  }
  // A record short of a field is refused when the file is opened; nothing is written.
  answer(file("short.csv", "id,qty,note\n1,1,a\n2,2\n3,3,c\n"));
  EXPECT_EQ(open(id, "dbo", "items")["err"], "Row 3 has 2 fields; expected 3.");
  EXPECT_EQ(table_rows("SELECT COUNT(*) FROM dbo.items"), Json::parse("[[0]]"));
  EXPECT_TRUE(no_copy_left());
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

TEST_F(SqlserverImport, LocksCancelsAndALostCommit) {
  server().exec("DROP TABLE IF EXISTS dbo.items; CREATE TABLE dbo.items(id int PRIMARY KEY, qty int NOT NULL);");
  const std::string id = connect(sqlserver_json());
  const Json id_qty = mappings({{0, "id"}, {1, "qty"}});
  const std::string content = "id,qty\n1,1\n2,2\n3,3\n4,4\n";

  // The table stays locked by another session past the lock time-out: nothing was written.
  server().rule({{"match", "SELECT TOP (1) 1 FROM [dbo].[items] WITH (TABLOCKX,HOLDLOCK)"},
                 {"once", true},
                 {"answer", {{"error", {{"number", 1222}, {"message", "Lock request time out period exceeded."}}}}}});
  Json s = wait_final(start_job(open_file(id, "items", content, "dbo"), id_qty));
  EXPECT_EQ(s["status"], "failed") << s.dump();
  EXPECT_EQ(s["message"], "Import failed after processing 0" + kRolledBack +
                              "SQL Server rejected the operation (1222). Check SQL syntax and account permissions.");
  EXPECT_FALSE(s.contains("errorRow"));

  // A cancel between records: the writer stops before its next record and the rows go back.
  server().rule({{"contains", "INSERT INTO [dbo].[items]"}, {"answer", {{"delayMs", 300}, {"thenRun", true}}}});
  const std::string job = start_job(open_file(id, "items", content, "dbo"), id_qty);
  wait_rows(job, 1);
  EXPECT_TRUE(bridge_->call("transfer_import_cancel", {{"jobId", job}}).contains("ok"));
  s = wait_final(job);
  EXPECT_EQ(s["status"], "cancelled") << s.dump();
  EXPECT_EQ(table_rows("SELECT COUNT(*) FROM dbo.items"), Json::parse("[[0]]"));
  server().reset();

  // The connection drops on COMMIT: the outcome is unknown, never retried or rolled back.
  server().rule({{"match", "COMMIT TRANSACTION"}, {"once", true}, {"answer", {{"dropConnection", true}}}});
  s = wait_final(start_job(open_file(id, "items", content, "dbo"), id_qty));
  EXPECT_EQ(s["status"], "unknown") << s.dump();
  EXPECT_NE(s.value("message", "").find("Commit outcome is unknown; verify the database before retrying. Tessary did "
                                        "not retry the import."),
            std::string::npos)
      << s.dump();
  for (const auto& t : server().statements_of(server().last_session())) {
    EXPECT_NE(t, "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
  }
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}
