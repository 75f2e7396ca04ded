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

namespace sqlserver_round_trip {

// A number written into one column of dbo.<table>(id, i int, b bigint, r real, f float,
// d decimal(38,0)), and whether the column holds it.
struct Number {
  std::string column, name, text;
  bool held;
};

// The integers at the limits of int and bigint and one past, the doubles of the hard values and
// the special ones in float, a real's range and one past, and 38 and 39 digits in decimal(38,0).
std::vector<Number> numbers() {
  std::vector<Number> out = {{"i", "largest int", "2147483647", true},
                             {"i", "smallest int", "-2147483648", true},
                             {"i", "one past the largest int", "2147483648", false},
                             {"i", "one past the smallest int", "-2147483649", false},
                             {"i", "a fraction", "0.1", false},
                             {"i", "negative zero", "-0.0", false}};
  for (const auto& v : tt::round_trip_values("integer")) out.push_back({"b", v.name, v.text, v.fits});
  for (const auto& v : tt::round_trip_values("real")) out.push_back({"f", v.name, v.text, v.fits});
  for (const auto& v : tt::round_trip_values("decimal")) out.push_back({"d", v.name, v.text, v.fits});
  out.insert(out.end(), {{"f", "inf", "inf", false},
                         {"f", "nan", "nan", false},
                         {"r", "one tenth", "0.1", true},
                         {"r", "1e23", "1e23", true},
                         {"r", "largest real", "3.4028235e38", true},
                         {"r", "past a real", "1e39", false},
                         {"r", "below a real", "1e-50", false},
                         {"d", "39 nines", std::string(39, '9'), false}});
  return out;
}

// Whether pytds's cell `got` (its Python text) is the value `n` as its column holds it: integers
// and decimals digit for digit, a float the same double, a real the same single.
bool holds(const nlohmann::json& got, const Number& n) {
  if (!got.is_string()) return false;
  const std::string text = got.get<std::string>();
  if (n.column == "f") return std::strtod(text.c_str(), nullptr) == std::strtod(n.text.c_str(), nullptr);
  if (n.column == "r") return std::strtod(text.c_str(), nullptr) == static_cast<double>(std::strtof(n.text.c_str(), nullptr));
  return text == n.text;
}

const std::map<std::string, std::size_t> kCell = {{"i", 1}, {"b", 2}, {"r", 3}, {"f", 4}, {"d", 5}};

}  // namespace sqlserver_round_trip

// The numbers written through import, staged edit and session statement, one write each, and
// read back by pytds: what a column holds reads back as given; what it cannot hold is refused,
// naming the row (or change) and the column, and nothing is stored.
TEST_F(SqlserverRoundTrip, NumbersAtTheirLimitsThroughEveryWritePath) {
  using sqlserver_round_trip::kCell;
  const auto values = sqlserver_round_trip::numbers();
  for (const char* table : {"rt_num_import", "rt_num_edit", "rt_num_session"}) {
    server().exec(std::string("DROP TABLE IF EXISTS dbo.") + table + "; CREATE TABLE dbo." + table +
                  "(id int PRIMARY KEY, i int, b bigint, r real, f float, d decimal(38,0));");
  }
  const std::string id = connect(tt::connection_json(server().input()));
  Json opened = bridge_->call("query_session_open", {{"connectionId", id}, {"ownerId", "rtn"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  std::map<std::string, std::vector<std::string>> replies;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto& v = values[k];
    const std::string row = std::to_string(k + 1);
    const Json import = wait_final(start_job(open_file(id, "rt_num_import", "id," + v.column + "\n" + row + "," + v.text + "\n", "dbo"),
                                             tt::mappings({{0, "id"}, {1, v.column.c_str()}})));
    replies["import"].push_back(import.dump());
    const Json edit = apply(id, "rt_num_edit", Json::array({{{"kind", "insert"}, {"values", {{"id", row}, {v.column, v.text}}}}}));
    replies["edit"].push_back(edit.dump());
    // A session binds a float parameter as a double: which single a real column keeps of it is
    // the statement's own conversion, not the program's.
    if (v.column == "r") {
      replies["session"].push_back("");
      continue;
    }
    const bool exact = v.column == "d";
    Json run{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "rtn"}, {"connectionId", id},
             {"queryId", runtime::new_uuid_v4()}, {"allowWrite", true}, {"limits", nullptr}};
    run["statements"] = Json::array({Json{{"sql", "INSERT INTO dbo.rt_num_session (id, " + v.column + ") VALUES (@P1, @P2)"},
                                          {"parameters", Json::array({{{"kind", "integer"}, {"value", row}},
                                                                      {{"kind", exact ? "decimal" : (v.column == "i" || v.column == "b" ? "integer" : "float")},
                                                                       {"value", v.text}}})}}});
    const Json session = bridge_->call("query_session_execute", run, std::chrono::seconds(60));
    replies["session"].push_back(session.dump());
    if (!session.contains("ok") || session["ok"].value("status", "") == "lost") {
      opened = bridge_->call("query_session_open", {{"connectionId", id}, {"ownerId", "rtn"}});
      ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    }
  }
  for (const std::string path : {"import", "edit", "session"}) {
    const auto rows = read_back("SELECT id, i, b, r, f, d FROM dbo.rt_num_" + path + " ORDER BY id");
    std::map<std::string, nlohmann::json> by_id;
    for (const auto& r : rows) by_id[r[0].get<std::string>()] = r;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const auto& v = values[k];
      const std::string where = path + ", " + v.column + ", " + v.name + ": " + replies[path][k].substr(0, 400);
      const auto stored = by_id.find(std::to_string(k + 1));
      if (path == "session" && v.column == "r") continue;
      // A nonzero number its column would store as 0 is refused before it is sent.
      if (path != "session" && (v.text == "1e-400" || v.text == "1e-50")) {
        const std::string type = v.column == "r" ? "real" : "float";
        const std::string column = v.column;
        EXPECT_NE(replies[path][k].find(path == "import" ? "Row 2, column " + column + ": the value is a nonzero number too small for " + type + "; it would be stored as 0."
                                                         : "Change 0 cannot set column " + column + " to a nonzero number too small for " + type + "; it would be stored as 0."),
                  std::string::npos)
            << where;
      }
      if (!v.held) {
        EXPECT_TRUE(stored == by_id.end()) << where << " stored " << stored->second.dump();
        continue;
      }
      if (stored == by_id.end()) {
        ADD_FAILURE() << where << ": nothing stored";
        continue;
      }
      EXPECT_TRUE(sqlserver_round_trip::holds(stored->second[kCell.at(v.column)], v)) << where << " stored " << stored->second.dump();
    }
  }
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}
