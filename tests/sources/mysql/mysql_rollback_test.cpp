// Runs with rollback on tables that cannot roll back: the tables a statement writes, the refusal
// before the run (no history row, the table unchanged as Debian's mariadb client reads it), and
// a rollback the server answers with warning 1196, in a manual run and in a query session.
#include "sources/mysql/mysql_rollback.hpp"

#include <gtest/gtest.h>

#include "mariadb_client.hpp"
#include "mysql_fixture.hpp"
#include "runtime/uuid.hpp"
#include "support/engine_bridge.hpp"

using namespace tessary;
using namespace tessary::testing;
using engines::mysql::MysqlWrittenTable;
using Json = nlohmann::ordered_json;

namespace {

TEST(MysqlWrittenTables, TheTablesEachStatementWrites) {
  auto t = [](std::string table, std::optional<std::string> schema = std::nullopt) {
    return MysqlWrittenTable{std::move(schema), std::move(table)};
  };
  const struct {
    const char* sql;
    std::vector<MysqlWrittenTable> written;
  } cases[] = {
      {"INSERT INTO t VALUES (1)", {t("t")}},
      {"REPLACE INTO shop.t SET a = 1", {t("t", "shop")}},
      {"INSERT INTO t SELECT * FROM u", {t("t")}},
      {"UPDATE t SET a = (SELECT MAX(b) FROM u) WHERE id = 1", {t("t")}},
      {"UPDATE t1 JOIN t2 ON t1.id = t2.id SET t1.a = t2.a", {t("t1")}},
      {"UPDATE t1 AS a JOIN shop.t2 AS b ON a.id = b.id SET b.x = 1, a.y = 2", {t("t2", "shop"), t("t1")}},
      {"UPDATE t1, t2 SET a = 1", {t("t1"), t("t2")}},
      {"UPDATE t1 JOIN t2 ON t1.id = t2.id SET elsewhere.a = 1", {t("t1"), t("t2")}},
      {"DELETE FROM t WHERE id = 1", {t("t")}},
      {"DELETE t1 FROM t1 JOIN t2 ON t1.id = t2.id", {t("t1")}},
      {"DELETE a, b FROM t1 AS a JOIN t2 AS b ON a.id = b.id", {t("t1"), t("t2")}},
      {"DELETE FROM t1, t2 USING t1 JOIN t2 JOIN t3", {t("t1"), t("t2")}},
      {"SELECT * FROM t", {}},
      {"DELETE FROM", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(engines::mysql::mysql_written_tables(c.sql), c.written) << c.sql;
}

using RollbackBridge = EngineBridge;

// Mode rollback of DELETE, UPDATE and INSERT on Aria, MyISAM and MEMORY tables, on both kinds
// (one MariaDB server): each is refused before the run, leaves no history row, and the table
// is unchanged; on InnoDB the same statements run and are rolled back as before; a view counts
// as not InnoDB; a change the server could not roll back (a trigger writing a MyISAM table)
// says that it stays.
TEST_F(RollbackBridge, ARollbackNeverAnswersForAChangeThatStays) {
  const auto in = mysql_input();
  const std::string stem = unique_name("rb");
  const std::vector<std::string> engines = {"Aria", "MyISAM", "MEMORY", "InnoDB"};
  for (const auto& engine : engines) {
    mysql_exec(in, "CREATE TABLE " + stem + "_" + engine + " (id INT PRIMARY KEY, v INT) ENGINE=" + engine);
    mysql_exec(in, "INSERT INTO " + stem + "_" + engine + " VALUES (1, 0), (2, 0)");
  }
  mysql_exec(in, "CREATE VIEW " + stem + "_view AS SELECT id, v FROM " + stem + "_InnoDB");
  mysql_exec(in, "CREATE TABLE " + stem + "_log (id INT) ENGINE=MyISAM");
  mysql_exec(in, "CREATE TRIGGER " + stem + "_logged AFTER INSERT ON " + stem + "_InnoDB FOR EACH ROW INSERT INTO " +
                     stem + "_log VALUES (NEW.id)");
  struct Drop {
    std::string stem;
    ~Drop() {
      try {
        mysql_exec(mysql_input(), "DROP VIEW IF EXISTS " + stem + "_view");
        mysql_exec(mysql_input(), "DROP TABLE IF EXISTS " + stem + "_Aria, " + stem + "_MyISAM, " + stem +
                                      "_MEMORY, " + stem + "_InnoDB, " + stem + "_log");
      } catch (...) {
      }
    }
  } drop{stem};

  auto statements = [](const std::string& table) {
    return std::vector<std::string>{"DELETE FROM " + table + " WHERE id = 1",
                                    "UPDATE " + table + " SET v = 5 WHERE id = 2",
                                    "INSERT INTO " + table + " (id, v) VALUES (3, 0)"};
  };
  for (const auto kind : {wire::Source::kMariadb, wire::Source::kMysql}) {
    auto kind_in = in;
    kind_in.source = kind;
    const std::string connection = connect_ok(kind_in);
    auto rollback = [&](const std::string& sql, const std::string& query) {
      return bridge_->call("execute_manual_query", {{"connectionId", connection},
                                                   {"queryId", query},
                                                   {"sql", sql},
                                                   {"mode", "rollback"}});
    };
    for (const auto& engine : engines) {
      const std::string table = stem + "_" + engine;
      for (const auto& sql : statements(table)) {
        SCOPED_TRACE(std::string(wire::source_name(kind)) + ": " + sql);
        const std::string query = runtime::new_uuid_v4();
        Json r = rollback(engine == "InnoDB" ? sql + " AND id > 0" : sql, query);
        if (engine == "InnoDB") {
          // The trigger's log keeps the INSERT's row: the next case.
          if (sql.starts_with("INSERT")) continue;
          ASSERT_TRUE(r.contains("ok")) << r.dump();
          EXPECT_EQ(r["ok"]["affectedRows"], "1");
        } else {
          EXPECT_EQ(r["err"], "Writes to `" + in.database + "`.`" + table + "` cannot be rolled back: its storage "
                              "engine is " + engine + ", not InnoDB. Review it using Run and commit.")
              << r.dump();
          Json history = bridge_->call("query_history");
          EXPECT_EQ(history.dump().find(query), std::string::npos);
        }
        EXPECT_EQ(mariadb_client(in, "SELECT id, v FROM " + table + " ORDER BY id"), "1\t0\n2\t0\n");
      }
    }
    Json view = rollback("UPDATE " + stem + "_view SET v = 7 WHERE id = 1", runtime::new_uuid_v4());
    EXPECT_EQ(view["err"], "Writes to `" + in.database + "`.`" + stem + "_view` may not be rolled back: it is not "
                           "an ordinary InnoDB table (a view, or a table that was not found). Review it using Run "
                           "and commit.")
        << view.dump();
  }

  // The InnoDB table passes the test, but its trigger writes a MyISAM table: that row stays.
  const std::string connection = connect_ok(in);
  const std::string query = runtime::new_uuid_v4();
  Json kept = bridge_->call("execute_manual_query", {{"connectionId", connection},
                                                     {"queryId", query},
                                                     {"sql", "INSERT INTO " + stem + "_InnoDB VALUES (9, 0)"},
                                                     {"mode", "rollback"}});
  EXPECT_EQ(kept["err"], engines::mysql::kMysqlRollbackKeptChanges) << kept.dump();
  EXPECT_EQ(mariadb_client(in, "SELECT id FROM " + stem + "_log"), "9\n");
  EXPECT_EQ(mariadb_client(in, "SELECT COUNT(*) FROM " + stem + "_InnoDB"), "2\n");
  Json history = bridge_->call("query_history");
  bool failed = false;
  for (const auto& row : history["ok"]) failed = failed || (row["id"] == query && row["status"] == "failed");
  EXPECT_TRUE(failed) << history.dump();
  EXPECT_EQ(bridge_->finish(), 0);
}

// A kept query session's begin, INSERT into a MyISAM table and rollback: the rollback says the
// row stays, and it does; the session is gone, as after any rollback that did not end cleanly.
TEST_F(RollbackBridge, ASessionRollbackSaysTheRowStays) {
  const auto in = mysql_input();
  const std::string table = unique_name("rb_session");
  mysql_exec(in, "CREATE TABLE " + table + " (id INT) ENGINE=MyISAM");
  const std::string connection = connect_ok(in);
  Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", "doc"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  Json ids = {{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "doc"}, {"connectionId", connection}};
  auto step = [&](const char* action) {
    Json a = ids;
    a["action"] = action;
    return bridge_->call("query_session_transaction", a);
  };
  ASSERT_TRUE(step("begin").contains("ok"));
  Json e = ids;
  e["queryId"] = runtime::new_uuid_v4();
  e["allowWrite"] = true;
  e["statements"] = Json::array({Json{{"sql", "INSERT INTO " + table + " VALUES (1)"}}});
  e["limits"] = nullptr;
  Json inserted = bridge_->call("query_session_execute", e);
  ASSERT_TRUE(inserted.contains("ok") && inserted["ok"]["error"].is_null()) << inserted.dump();
  Json rolled = step("rollback");
  EXPECT_EQ(rolled["err"], engines::mysql::kMysqlRollbackKeptChanges) << rolled.dump();
  EXPECT_EQ(mariadb_client(in, "SELECT id FROM " + table), "1\n");
  EXPECT_EQ(step("rollback")["err"], "Query session is closed or unavailable.");
  mysql_exec(in, "DROP TABLE " + table);
  EXPECT_EQ(bridge_->finish(), 0);
}

}  // namespace
