// The hard values of tests/support/round_trip_values.json written to SQL Server (the TDS test
// server) through each write path, import and staged edit, and read back by Debian's pytds: text
// of every length arrives whole (past the 4,000 UTF-16 units of nvarchar(n)), the empty text stays
// empty (never NULL), and an edit whose original holds such a text still finds its row.
#include <gtest/gtest.h>

#include "runtime/uuid.hpp"
#include "support/engine_bridge.hpp"
#include "support/round_trip.hpp"
#include "support/temp_dir.hpp"
#include "tds_server.hpp"
#include "transfer_import/import_bridge.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using namespace tessary::testing::sqlserver;
using Json = nlohmann::ordered_json;

namespace sqlserver_round_trip {

TdsServer& server() { return shared_tds_server(); }

class SqlserverRoundTrip : public tt::ImportBridge {
 protected:
  void SetUp() override {
    server().reset();
    tt::ImportBridge::SetUp();
    tt::write_file(dir_ / "ca.pem", server().ca_pem());
  }
  // The rows of `sql` as pytds reads them.
  nlohmann::json read_back(const std::string& sql) {
    const wire::ConnectionInput in = server().input();
    return tt::pytds_rows(server().port(), in.database, in.user, in.password, (dir_ / "ca.pem").string(), sql);
  }
  Json apply(const std::string& id, const std::string& table, Json changes) {
    return bridge_->call("table_edit_apply", {{"request",
                                               {{"connectionId", id}, {"schema", "dbo"}, {"table", table},
                                                {"changes", std::move(changes)}, {"confirmed", true}}}});
  }
};

// The expected cells of `values`: row i + 1 holds values[i].
void expect_texts(const nlohmann::json& rows, const std::vector<tt::RoundTripValue>& values, const std::string& path) {
  ASSERT_EQ(rows.size(), values.size()) << path;
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1)) << path;
    if (!rows[i][1].is_string()) {
      ADD_FAILURE() << path << ", " << values[i].name << ": " << rows[i][1].dump().substr(0, 80);
      continue;
    }
    const std::string got = rows[i][1].get<std::string>();
    EXPECT_EQ(got.size(), values[i].text.size()) << path << ", " << values[i].name;
    EXPECT_TRUE(got == values[i].text) << path << ", " << values[i].name;
  }
}

}  // namespace sqlserver_round_trip

using sqlserver_round_trip::SqlserverRoundTrip;
using sqlserver_round_trip::expect_texts;

TEST_F(SqlserverRoundTrip, TextOfEveryLengthArrivesWholeThroughImportAndEdit) {
  const auto values = tt::round_trip_values("text");
  server().exec("DROP TABLE IF EXISTS dbo.rt_import; CREATE TABLE dbo.rt_import(id int PRIMARY KEY, v nvarchar(-1));"
                "DROP TABLE IF EXISTS dbo.rt_edit; CREATE TABLE dbo.rt_edit(id int PRIMARY KEY, v nvarchar(-1));");
  const std::string id = connect(tt::connection_json(server().input()));

  std::string csv = "id,v\n";
  for (size_t i = 0; i < values.size(); ++i) csv += std::to_string(i + 1) + "," + tt::csv_field(values[i].text) + "\n";
  const Json done = wait_final(start_job(open_file(id, "rt_import", csv, "dbo"), tt::mappings({{0, "id"}, {1, "v"}})));
  EXPECT_EQ(done["status"], "completed") << done.dump();
  expect_texts(read_back("SELECT id, v FROM dbo.rt_import ORDER BY id"), values, "import");

  // Inserted by a staged edit, then each row updated to a value one character longer: the update
  // names the stored text as its original, so it finds its row only when that text went whole.
  Json inserts = Json::array();
  for (size_t i = 0; i < values.size(); ++i) {
    inserts.push_back({{"kind", "insert"}, {"values", {{"id", std::to_string(i + 1)}, {"v", values[i].text}}}});
  }
  Json inserted = apply(id, "rt_edit", inserts);
  EXPECT_EQ(inserted["ok"]["status"], "applied") << inserted.dump().substr(0, 300);
  expect_texts(read_back("SELECT id, v FROM dbo.rt_edit ORDER BY id"), values, "edit insert");

  Json updates = Json::array();
  auto longer = values;
  for (size_t i = 0; i < values.size(); ++i) {
    longer[i].text += "!";
    updates.push_back({{"kind", "update"},
                       {"original", {{"id", std::to_string(i + 1)}, {"v", values[i].text}}},
                       {"values", {{"v", longer[i].text}}}});
  }
  Json updated = apply(id, "rt_edit", updates);
  EXPECT_EQ(updated["ok"]["status"], "applied") << updated.dump().substr(0, 300);
  expect_texts(read_back("SELECT id, v FROM dbo.rt_edit ORDER BY id"), longer, "edit update");
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

// The session statement path binds the same texts as typed parameters, and bytes (empty, and past
// the 8,000 bytes of varbinary(n)) as varbinary(max): each read back whole by pytds.
TEST_F(SqlserverRoundTrip, SessionParametersArriveWhole) {
  const auto values = tt::round_trip_values("text");
  server().exec("DROP TABLE IF EXISTS dbo.rt_session; CREATE TABLE dbo.rt_session(id int PRIMARY KEY, v nvarchar(-1), b varbinary(-1));");
  const std::string connection = connect(tt::connection_json(server().input()));
  Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", "rt"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  auto run = [&](const std::string& sql, Json parameters) {
    Json e{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "rt"}, {"connectionId", connection},
           {"queryId", runtime::new_uuid_v4()}, {"allowWrite", true}};
    e["statements"] = Json::array({Json{{"sql", sql}, {"parameters", std::move(parameters)}}});
    e["limits"] = nullptr;
    return bridge_->call("query_session_execute", e, std::chrono::seconds(60));
  };
  for (size_t i = 0; i < values.size(); ++i) {
    Json r = run("INSERT INTO dbo.rt_session (id, v) VALUES (@P1, @P2)",
                 Json::array({{{"kind", "integer"}, {"value", std::to_string(i + 1)}}, {{"kind", "text"}, {"value", values[i].text}}}));
    EXPECT_EQ(r["ok"]["statements"][0]["affectedRows"], "1") << values[i].name << ": " << r.dump().substr(0, 300);
  }
  expect_texts(read_back("SELECT id, v FROM dbo.rt_session ORDER BY id"), values, "session");

  const std::string bytes(10000, '\xab');
  std::string hex;
  for (unsigned char c : bytes) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  for (const auto& [id, value] : std::vector<std::pair<int, std::string>>{{100, ""}, {101, hex}}) {
    Json r = run("INSERT INTO dbo.rt_session (id, b) VALUES (@P1, @P2)",
                 Json::array({{{"kind", "integer"}, {"value", std::to_string(id)}}, {{"kind", "bytes"}, {"value", value}}}));
    EXPECT_EQ(r["ok"]["statements"][0]["affectedRows"], "1") << r.dump().substr(0, 300);
  }
  EXPECT_EQ(read_back("SELECT id, b FROM dbo.rt_session WHERE id >= 100 ORDER BY id"),
            nlohmann::json::parse(R"([["100",{"hex":""}],["101",{"hex":")" + hex + R"("}]])"));
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}
