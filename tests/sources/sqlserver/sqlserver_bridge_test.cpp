// SQL Server through tessary-bridge against the TDS test server: connecting (verified TLS, a
// wrong password kept out of every reply and log line), reads, browsing and staged edits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/uuid.hpp"
#include "support/engine_bridge.hpp"
#include "pytds_client.hpp"
#include "tds_server.hpp"

using namespace tessary;
using namespace tessary::testing;
using namespace tessary::testing::sqlserver;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Runs the bridge's SQL Server calls end to end against one shared TDS test server and compares
// the JSON replies. The fixture resets that server before the base set-up; a test then prepares
// tables with exec, opens a connection with connect_ok and passes the returned id to its later
// calls. Failures are staged as server rules, which must be set before the statement they match is
// sent, and the server's request log shows what reached it. Each test also expects finish() to
// return 0, so a bad exit of the bridge fails it too.
TdsServer& server() { return shared_tds_server(); }

// Builds one staged change: original is the row as it was last read, values holds just the new
// name. update("2", "B", "y") therefore means "row 2, if its name is still B, becomes y", and that
// old name is what lets a stale edit be noticed. The integer key is passed as text as well.
Json update(const std::string& id, const std::string& name, const std::string& to) {
  return Json{{"kind", "update"}, {"original", {{"id", id}, {"name", name}}}, {"values", {{"name", to}}}};
}

}  // namespace

namespace sqlserver_bridge {

class SqlserverBridge : public tessary::testing::EngineBridge {
 protected:
  void SetUp() override {
    // The server comes from a shared accessor, so it is reset before the bridge is set up and
    // before a test adds its own rules and tables.
    server().reset();
    EngineBridge::SetUp();
  }
  // Describes the connection first, then asks for the first 50 rows of a dbo table, with a new
  // query id for each call. On a failed reply the expectation is recorded and a null Json
  // returned, so a caller's page["rows"] compares as null and the test goes on.
  Json browse(const std::string& id, const std::string& table) {
    Json d = bridge_->call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}});
    EXPECT_TRUE(d.contains("ok")) << d.dump().substr(0, 300);
    Json r = bridge_->call("browse_table", {{"request",
                                             {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"schema", "dbo"},
                                              {"table", table}, {"columns", Json::array()}, {"filters", Json::array()},
                                              {"sort", Json::array()}, {"limit", 50}, {"offset", 0}, {"count", false}}}});
    EXPECT_TRUE(r.contains("ok")) << r.dump().substr(0, 400);
    return r.contains("ok") ? r["ok"]["result"] : Json();
  }
  // Returns the whole reply instead of unwrapping it, because callers need to tell an applied
  // batch from a conflict, and both arrive under "ok".
  Json apply(const std::string& id, const std::string& table, Json changes) {
    return bridge_->call("table_edit_apply", {{"request",
                                               {{"connectionId", id}, {"schema", "dbo"}, {"table", table},
                                                {"changes", std::move(changes)}, {"confirmed", true}}}});
  }
};

}  // namespace sqlserver_bridge

using sqlserver_bridge::SqlserverBridge;

TEST_F(SqlserverBridge, ConnectReadAndAWrongPasswordKeptOut) {
  const std::string id = connect_ok(server().input());
  Json read = bridge_->call("execute_read_query",
                            {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", "SELECT 1 AS one"}});
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  // Cells arrive as text, so the integer 1 is compared with the string "1".
  EXPECT_EQ(read["ok"]["rows"], Json::parse(R"([["1"]])"));

  // The password is a distinctive text, so finding it anywhere in the output can mean nothing but
  // a leak.
  auto wrong = server().input();
  wrong.password = "x1-wrong-password-3141";
  Json denied = connect(wrong);
  ASSERT_TRUE(denied.contains("err")) << denied.dump();
  EXPECT_EQ(denied["err"],
            "SQL Server login denied (18456). Check credentials and enable SQL authentication for this account.");
  // The bridge is finished before its output is searched, so that what it writes on its way out is
  // searched as well.
  EXPECT_EQ(bridge_->finish(), 0);
  for (const auto& line : bridge_->lines()) EXPECT_EQ(line.dump().find("x1-wrong-password-3141"), std::string::npos);
  EXPECT_EQ(bridge_->stderr_text().find("x1-wrong-password-3141"), std::string::npos);
}

TEST_F(SqlserverBridge, StagedEditsApplyAsOneBatchOrNotAtAll) {
  server().exec("DROP TABLE IF EXISTS dbo.e; CREATE TABLE dbo.e(id int PRIMARY KEY, name nvarchar(20));"
                "INSERT INTO dbo.e VALUES (1,'a'),(2,'b'),(3,'c');");
  const std::string id = connect_ok(server().input());
  Json ctx = bridge_->call("table_edit_context", {{"request", {{"connectionId", id}, {"schema", "dbo"}, {"table", "e"}}}});
  ASSERT_TRUE(ctx.contains("ok")) << ctx.dump();
  EXPECT_EQ(ctx["ok"]["eligible"], true) << ctx.dump();
  // The primary key is what identifies a row for the edits below.
  EXPECT_EQ(ctx["ok"]["keyColumns"], Json::array({"id"}));

  Json three = apply(id, "e", Json::array({update("1", "a", "A"), update("2", "b", "B"), update("3", "c", "C")}));
  // Comparing the dumped text also pins the order of the keys, which ordered_json keeps, and the
  // count being a string.
  EXPECT_EQ(three["ok"].dump(), R"j({"status":"applied","affectedRows":"3"})j") << three.dump();

  // The second row changed since it was read: nothing of the batch stays.
  server().exec("UPDATE dbo.e SET name = 'changed' WHERE id = 2;");
  // Change 0 still matches, since row 1 is "A" after the first batch. Change 1 expects "B" but the
  // row now holds "changed", so the reported index is 1, counted from zero.
  Json conflict = apply(id, "e", Json::array({update("1", "A", "x"), update("2", "B", "y")}));
  ASSERT_TRUE(conflict.contains("ok")) << conflict.dump();
  EXPECT_EQ(conflict["ok"]["status"], "conflict");
  EXPECT_EQ(conflict["ok"]["changeIndex"], 1);
  EXPECT_EQ(conflict["ok"]["message"], "The row changed since it was loaded; refresh before applying edits.");
  Json page = browse(id, "e");
  // Row 1 reads "A" and not "x": the first update, which matched its row, was undone along with
  // the second.
  EXPECT_EQ(page["rows"], Json::parse(R"([["1","A"],["2","changed"],["3","C"]])"));
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

TEST_F(SqlserverBridge, SessionStatementsCountRowsBindTypesAndDiscardOnFailure) {
  server().exec("DROP TABLE IF EXISTS dbo.s; CREATE TABLE dbo.s(id int PRIMARY KEY, name nvarchar(20));"
                "INSERT INTO dbo.s VALUES (1,'a'),(2,'b');");
  const std::string connection = connect_ok(server().input());
  // Opens a session and returns the three ids that later session calls must carry. It uses EXPECT
  // because gtest's ASSERT macros return without a value and cannot stand in a lambda that returns
  // one.
  auto open = [&](const std::string& owner) {
    Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", owner}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    return Json{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", owner}, {"connectionId", connection}};
  };
  Json ids = open("doc");
  // Works on a copy of the ids, so one run's query id and statements do not leak into the next
  // call on the same session.
  auto run = [&](const Json& on, const std::string& sql, Json parameters = Json::array()) {
    Json e = on;
    e["queryId"] = runtime::new_uuid_v4();
    e["allowWrite"] = true;
    e["statements"] = Json::array({Json{{"sql", sql}, {"parameters", std::move(parameters)}}});
    e["limits"] = nullptr;
    return bridge_->call("query_session_execute", e, 60s);
  };
  Json updated = run(ids, "UPDATE dbo.s SET name = N'z' WHERE id = @P1", Json::array({{{"kind", "integer"}, {"value", "2"}}}));
  ASSERT_TRUE(updated.contains("ok")) << updated.dump();
  EXPECT_EQ(updated["ok"]["statements"][0]["affectedRows"], "1") << updated.dump();
  Json selected = run(ids, "SELECT 1");
  ASSERT_TRUE(selected.contains("ok")) << selected.dump();
  // A SELECT has no affectedRows key at all, which differs from reporting a count of zero.
  EXPECT_FALSE(selected["ok"]["statements"][0].contains("affectedRows")) << selected.dump();

  // 9223372036854775808 is one more than the largest signed 64-bit value, 9223372036854775807. The
  // log's length is taken first, so an unchanged length shows the refusal came before any traffic.
  const size_t before = server().requests().size();
  Json wide = run(ids, "SELECT @P1", Json::array({{{"kind", "integer"}, {"value", "9223372036854775808"}}}));
  EXPECT_NE(wide.dump().find("Integer parameters must fit signed BIGINT; use decimal for larger values."), std::string::npos)
      << wide.dump();
  EXPECT_EQ(server().requests().size(), before);  // nothing was sent

  // Every failure on the server, a refusal included, ends the native session.
  Json broken = run(ids, "SELECT * FROM dbo.nowhere");
  // The loss is reported inside an "ok" reply, as a status. The session in ids cannot be used
  // after this, which is why the next part opens another one.
  EXPECT_EQ(broken["ok"]["status"], "lost") << broken.dump();

  // A held statement cancelled: the session is discarded and the server sees the disconnect.
  server().rule({{"match", "SELECT held"}, {"answer", {{"hold", true}}}});
  Json fresh = open("doc2");
  Json held = fresh;
  held["queryId"] = runtime::new_uuid_v4();
  held["allowWrite"] = false;
  held["statements"] = Json::array({Json{{"sql", "SELECT held"}}});
  held["limits"] = nullptr;
  // send returns without waiting for the reply, which leaves the test free to cancel while the
  // statement is held; the reply is collected later by this number.
  const int pending = bridge_->send("query_session_execute", held);
  bool arrived = false;
  // Waits up to 400 times 25 ms, about 10 seconds, for the statement to reach the server.
  // Cancelling earlier could stop it before it was sent and so miss the held case.
  for (int i = 0; i < 400 && !arrived; ++i) {
    for (const auto& r : server().requests()) arrived = arrived || (r["kind"] == "rpc" && r["text"] == "SELECT held");
    if (!arrived) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(arrived);
  // Earlier sessions may already have logged disconnects, so the test looks for growth over this
  // count and not for the mere presence of one. Each comparison adds 0 or 1.
  const size_t disconnects_before = [&] {
    size_t n = 0;
    for (const auto& r : server().requests()) n += r["kind"] == "disconnect";
    return n;
  }();
  Json c = fresh;
  // The cancel must name the held statement's query id as well as its session.
  c["queryId"] = held["queryId"];
  bridge_->call("query_session_cancel", c);
  Json r = bridge_->reply(pending, 60s);
  EXPECT_NE(r.dump().find("Query cancelled"), std::string::npos) << r.dump();
  bool gone = false;
  // The disconnect may be logged after the cancelled reply has arrived, so it is polled for.
  for (int i = 0; i < 400 && !gone; ++i) {
    size_t n = 0;
    for (const auto& e : server().requests()) n += e["kind"] == "disconnect";
    gone = n > disconnects_before;
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

// A connection that drops during a session's commit got no answer, so the commit may have taken
// effect: the outcome is uncertain (never the connection check's advice) and the session is gone.
TEST_F(SqlserverBridge, ASessionCommitWhoseConnectionDropsHasAnUncertainOutcome) {
  server().exec("DROP TABLE IF EXISTS dbo.c; CREATE TABLE dbo.c(id int PRIMARY KEY);");
  const std::string connection = connect_ok(server().input());
  Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", "doc"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const Json ids{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "doc"}, {"connectionId", connection}};
  auto step = [&](const char* action) {
    Json a = ids;
    a["action"] = action;
    return bridge_->call("query_session_transaction", a);
  };
  ASSERT_TRUE(step("begin").contains("ok"));
  Json e = ids;
  e["queryId"] = runtime::new_uuid_v4();
  e["allowWrite"] = true;
  e["statements"] = Json::array({Json{{"sql", "INSERT INTO dbo.c VALUES (1)"}}});
  e["limits"] = nullptr;
  Json inserted = bridge_->call("query_session_execute", e, 60s);
  // A failed statement can also come back under "ok", with an "error" inside, so both are checked
  // before there is anything worth committing.
  ASSERT_TRUE(inserted.contains("ok") && !inserted["ok"].contains("error")) << inserted.dump();

  // Set only now, after the insert succeeded, so that the commit is the step that loses its
  // connection.
  server().rule({{"match", "COMMIT TRANSACTION"}, {"once", true}, {"answer", {{"dropConnection", true}}}});
  Json committed = step("commit");
  EXPECT_EQ(committed["err"],
            "Commit outcome is uncertain: SQL Server connection interrupted or statement could not complete.")
      << committed.dump();
  // A further step on the same ids shows that the session was closed and not quietly reconnected.
  EXPECT_EQ(step("rollback")["err"], "Query session is closed or unavailable.");
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

// A session rollback after the server ended the transaction on its own (here its BEGIN was
// answered without one starting) has nothing left to roll back: it answers idle, and the session
// goes on.
TEST_F(SqlserverBridge, ASessionRollbackAfterTheServerEndedTheTransactionSucceeds) {
  const std::string connection = connect_ok(server().input());
  Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", "doc"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const Json ids{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "doc"}, {"connectionId", connection}};
  auto step = [&](const char* action) {
    Json a = ids;
    a["action"] = action;
    return bridge_->call("query_session_transaction", a);
  };
  // The rule answers the first BEGIN with a row count instead of running it, so the bridge
  // believes in a transaction the server does not have. Being "once", it leaves the second begin
  // below to the server itself.
  server().rule({{"match", "BEGIN TRANSACTION"}, {"once", true}, {"answer", {{"rowCount", 0}}}});
  ASSERT_EQ(step("begin")["ok"]["status"], "transaction");
  Json rolled = step("rollback");
  EXPECT_EQ(rolled["ok"]["status"], "idle") << rolled.dump();
  // A full begin and rollback on the same session proves that it is still usable.
  EXPECT_EQ(step("begin")["ok"]["status"], "transaction");
  EXPECT_EQ(step("rollback")["ok"]["status"], "idle");
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

// A session write whose answer is lost after the server ran it: outside a transaction it stays
// (pytds reads it back), so the connection's sentence adds that it may have run; inside one the
// server rolls it back with the connection, and the sentence stays as it was.
TEST_F(SqlserverBridge, ASessionWriteWhoseAnswerIsLostOutsideATransactionMayHaveRun) {
  const std::string lost = "SQL Server connection failed. Check host, port, credentials and trusted TLS certificate.";
  struct Case {
    bool in_transaction;
    std::string message;
    const char* rows_after;
  };
  // Alone, the insert commits by itself and the count is 1; in a transaction it goes with the
  // connection and the count is 0. Only the first case warns that the statement may have run.
  const Case cases[] = {
      {false, lost + " The statement may have run on the server: check whether it took effect before running it again.",
       "1"},
      {true, lost, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_transaction ? "in a transaction" : "alone");
    // The table is made anew for each case, so the row kept by the first does not count in the
    // second.
    server().exec("DROP TABLE IF EXISTS dbo.l; CREATE TABLE dbo.l(id int PRIMARY KEY);");
    const std::string connection = connect_ok(server().input());
    Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", "doc"}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const Json ids{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "doc"}, {"connectionId", connection}};
    if (c.in_transaction) {
      Json a = ids;
      a["action"] = "begin";
      ASSERT_TRUE(bridge_->call("query_session_transaction", a).contains("ok"));
    }
    // The server runs the insert and then drops the connection instead of answering, so the write
    // happens but its result is never seen.
    server().rule({{"contains", "INSERT INTO dbo.l VALUES (1)"},
                   {"once", true},
                   {"answer", {{"thenRun", true}, {"dropConnection", true}}}});
    Json e = ids;
    e["queryId"] = runtime::new_uuid_v4();
    e["allowWrite"] = true;
    e["statements"] = Json::array({Json{{"sql", "INSERT INTO dbo.l VALUES (1)"}}});
    e["limits"] = nullptr;
    Json inserted = bridge_->call("query_session_execute", e, 60s);
    ASSERT_TRUE(inserted.contains("ok")) << inserted.dump();
    EXPECT_EQ(inserted["ok"]["error"]["message"], c.message) << inserted.dump();
    EXPECT_EQ(inserted["ok"]["status"], "lost") << inserted.dump();
    // Read through a separate client on its own connection, so the count does not depend on the
    // session that was lost.
    EXPECT_EQ(pytds_scalar(server(), "SELECT COUNT(*) FROM dbo.l"), c.rows_after);
  }
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}

// A plan whose statement the server holds: cancelled, it answers the plan's own sentence and the
// server sees its session go; left alone, it ends at its 15 seconds (here on a clock ten times
// as fast).
TEST_F(SqlserverBridge, AHeldPlanEndsByItsCancelOrItsTimeLimit) {
  // Without "once", the rule holds both the plan that is cancelled and the one that times out.
  server().rule({{"match", "SELECT held_plan"}, {"answer", {{"hold", true}}}});
  auto disconnects = [&] {
    size_t n = 0;
    for (const auto& r : server().requests()) n += r["kind"] == "disconnect";
    return n;
  };
  // Plans reach the server as a "batch", whereas the session statement held in the earlier test
  // was logged as an "rpc".
  auto arrived = [&] {
    size_t n = 0;
    for (const auto& r : server().requests()) n += r["kind"] == "batch" && r["text"] == "SELECT held_plan";
    return n;
  };
  const std::string id = connect_ok(server().input());
  const std::string query = runtime::new_uuid_v4();
  const size_t before = disconnects();
  const int pending =
      bridge_->send("explain_postgres", {{"connectionId", id}, {"queryId", query}, {"sql", "SELECT held_plan"}});
  // Allows about 20 seconds for the plan to be held at the server before cancelling it; the
  // assertion after the loop catches a wait that ran out.
  for (int i = 0; i < 800 && arrived() == 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(arrived(), 1u);
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", query}}).contains("ok"));
  EXPECT_EQ(bridge_->reply(pending)["err"], "Query plan cancelled; SQL Server connection discarded.");
  for (int i = 0; i < 800 && disconnects() == before; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_GT(disconnects(), before);
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();

  // Starts a second bridge, since finish ended the first. At ten times the speed the 15 seconds
  // pass in about 1.5.
  start({{"TESSARY_TEST_CLOCK_SPEED", "10"}});
  const std::string again = connect_ok(server().input());
  Json timed_out = bridge_->call("explain_postgres",
                                 {{"connectionId", again}, {"queryId", runtime::new_uuid_v4()}, {"sql", "SELECT held_plan"}});
  EXPECT_EQ(timed_out["err"], "Query plan timed out.") << timed_out.dump();
  // The log still holds the cancelled plan, so the timed-out one makes two. This shows it reached
  // the server and did not fail earlier.
  EXPECT_EQ(arrived(), 2u);
  EXPECT_EQ(bridge_->finish(), 0) << bridge_->stderr_text();
}
