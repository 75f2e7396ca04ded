// Tracked reads, manual and document queries and the settings gate through tessary-bridge,
// against the test PostgreSQL server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "sources/postgres/pg_fixture.hpp"
#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"
#include "support/stored_settings.hpp"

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

// Polls for up to a minute: a loaded machine may be slow to start or end a statement.
bool wait_for_backends(const std::string& fragment, int want) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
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

  // The user's own read: no model wrote it, so the refusal does not say so.
  auto md5_id = runtime::new_uuid_v4();
  EXPECT_EQ(read(md5_id, "SELECT md5('a')")["err"], "Function md5 is not supported in read-only queries.");
  EXPECT_EQ(history(md5_id)["status"], "blocked");
  Json manual = bridge_->call("execute_manual_query", {{"connectionId", connection_},
                                                       {"queryId", runtime::new_uuid_v4()},
                                                       {"sql", "SELECT repeat('a', 2)"},
                                                       {"mode", "read"}});
  EXPECT_EQ(manual["err"], "Function repeat is not supported in read-only queries.");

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
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", id}})["ok"].is_null());
  // The read alone would end at the server's statement time-out with another sentence.
  Json r = bridge_->reply(call);
  EXPECT_EQ(r["err"], "Query cancelled; database session discarded.");
  EXPECT_EQ(history(id)["status"], "cancelled");
  EXPECT_TRUE(wait_for_backends("generate_series(1, 2000000007)", 0));
}

TEST_F(ReadCommands, StoredQueryTimeLimitStopsTheRead) {
  // Preferences admit 15 to 600 seconds; 3 is written into the stored settings directly.
  ASSERT_NO_FATAL_FAILURE(tessary::testing::store_query_time_limit(*bridge_, dir_.path() / "data", 3));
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

// The mode is text: one that names no mode ("Commit", "", "READ") takes the transaction path
// and is refused there, after registration and after the read-only switch, with the modes' own
// sentence, never the command reader's; nothing reaches the history.
TEST_F(ReadCommands, AnUnknownModeIsRefusedInTheTransactionModesOrder) {
  const std::string read_only = connect(true);
  const struct {
    const char* command;
    std::string connection;
    std::string query_id;
    const char* mode;
    Json err;
  } cases[] = {
      {"execute_manual_query", connection_, runtime::new_uuid_v4(), "Commit", "Unknown transaction mode."},
      {"execute_manual_query", connection_, runtime::new_uuid_v4(), "", "Unknown transaction mode."},
      {"execute_manual_query", connection_, runtime::new_uuid_v4(), "READ", "Unknown transaction mode."},
      {"execute_query_document", connection_, runtime::new_uuid_v4(), "rollback ",
       Json{{"message", "Unknown transaction mode."}}},
      {"execute_manual_query", read_only, runtime::new_uuid_v4(), "Commit",
       "This connection is read-only. Turn off Read-only in its connection settings before making changes."},
      {"execute_manual_query", connection_, "not-a-uuid", "Commit", "Invalid query ID."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.mode);
    Json r = bridge_->call(c.command, {{"connectionId", c.connection},
                                       {"queryId", c.query_id},
                                       {"sql", "INSERT INTO t VALUES (1)"},
                                       {"mode", c.mode}});
    EXPECT_EQ(r["err"], c.err) << r.dump();
    EXPECT_TRUE(history(c.query_id).is_null());
  }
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
  bridge_->reply(call);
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
  Json r = bridge_->reply(call);
  EXPECT_EQ(r["err"],
            "Query cancelled. Verify the outcome if commit was in progress before retrying.");
  EXPECT_EQ(history(id)["status"], "failed");
  // The dropped session's statement ends on the server without its insert.
  EXPECT_TRUE(wait_for_backends(fragment, 0));
  EXPECT_EQ(tessary::testing::pg_scalar(*c, "SELECT count(*) FROM bridge_cancel"), "0");
}

// Quitting while a read runs ends the process at once: the read is cancelled (its server
// statement stopped) and its reply is dropped, whatever time the read had left.
TEST(ReadCommandsQuit, QuitDuringALongReadEndsAtOnceAndLeavesNoBackend) {
  TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json opened = bridge.call("connect_postgres", {{"input", pg_json(tessary::testing::pg_input())}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string marker = "quit_" + runtime::new_uuid_v4().substr(0, 8);
  // Runs far longer than the server's statement time-out (the 60-second query time limit) would
  // let it.
  const std::string sql = "SELECT count(*) FROM generate_series(1, 2000000000) AS " + marker;
  int call = bridge.send("execute_read_query", {{"connectionId", opened["ok"]["id"]},
                                                {"queryId", runtime::new_uuid_v4()},
                                                {"sql", sql}});
  ASSERT_TRUE(wait_for_backends(marker, 1));
  const auto quit = std::chrono::steady_clock::now();
  bridge.send_line(R"({"exit":true})");
  const int code = bridge.finish(60s);
  const auto took = std::chrono::steady_clock::now() - quit;
  EXPECT_EQ(code, 0);
  // Two seconds on an idle machine; the bound leaves room for a loaded one, and stays far below
  // the time after which the server's own statement time-out would end the read.
  EXPECT_LT(took, 6s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const std::string err = bridge.stderr_text();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  // The read's reply was dropped, not sent.
  for (const auto& line : bridge.lines()) EXPECT_FALSE(line.contains("id") && line["id"] == call) << line.dump();
  // The server's backend stopped with it: quitting stops the statement on the server itself,
  // however late the read's own thread gets to run, well before the server's statement time-out
  // would have ended it (it started before the quit).
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - quit < 6s) {
    gone = active_backends(marker) == 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

// Cancels at random moments behind their reads, and cancels written right behind them: each
// read answers one of the cancellation sentences, and a second after the answer no backend
// still runs its statement. Four lanes run at once (the running-query limit); a checker looks
// at the server a second after each answer.
TEST(ReadCommandsCancel, EveryCancelStopsTheStatementOnTheServer) {
  TempDir dir;
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json opened = bridge.call("connect_postgres", {{"input", pg_json(tessary::testing::pg_input())}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string connection = opened["ok"]["id"];
  const std::string run = std::to_string(::getpid());
  // The moments are random, from 0 to `span` behind the read: 400 ms at first, then moved
  // towards the moment the session opens on this machine (longer after a cancel that met the
  // connect, shorter after one that met the open session), so that the cancels keep landing
  // around the prologue and the start of the statement, where a lost cancel would let the
  // statement run on, however slow the machine is.
  std::atomic<int> span_ms{400};
  struct Check {
    std::string marker;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Check> checks;
  bool lanes_done = false;
  std::vector<std::string> still_running, wrong_answers;
  int during_connection = 0, during_statement = 0, answered_at_bound = 0;
  std::thread checker([&] {
    auto admin = tessary::testing::pg_connect(tessary::testing::pg_admin_input());
    while (true) {
      Check c;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !checks.empty() || lanes_done; });
        if (checks.empty()) return;
        c = checks.front();
        checks.pop_front();
      }
      std::this_thread::sleep_until(c.at);
      const std::string n = tessary::testing::pg_scalar(
          *admin, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                  "'%" + c.marker + "%' AND pid <> pg_backend_pid()");
      if (n != "0") {
        std::lock_guard l(mu);
        still_running.push_back(c.marker);
      }
    }
  });

  constexpr int kLanes = 4, kRandom = 100, kBehind = 20;
  std::atomic<int> next{0};
  auto lane = [&](int lane_no) {
    std::mt19937 random(static_cast<unsigned>(lane_no * 7919 + ::getpid()));
    while (true) {
      const int n = next++;
      if (n >= kRandom + kBehind) return;
      const bool behind = n >= kRandom;
      // Distinct as a LIKE pattern too: no marker is a part of another.
      const std::string marker = "cx" + run + "q" + std::to_string(n) + "e";
      const std::string query = runtime::new_uuid_v4();
      // The statement alone would run until the server's statement time-out (10 seconds).
      const Json read = {
          {"id", 100000 + 2 * n},
          {"cmd", "execute_read_query"},
          {"args", {{"connectionId", connection},
                    {"queryId", query},
                    {"sql", "SELECT count(*) FROM generate_series(1, 2000000000) AS " + marker}}}};
      const Json cancel = {{"id", 100001 + 2 * n},
                           {"cmd", "cancel_read_query"},
                           {"args", {{"queryId", query}}}};
      if (behind) {
        bridge.send_line(read.dump() + "\n" + cancel.dump());  // one write, back to back
      } else {
        bridge.send_line(read.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % (span_ms.load() + 1)));
        bridge.send_line(cancel.dump());
      }
      const auto cancel_sent = std::chrono::steady_clock::now();
      Json answer = bridge.reply(100000 + 2 * n);
      const auto answered = std::chrono::steady_clock::now();
      // A machine too loaded to deliver a cancel request within its 2-second bound answers at
      // the bound; the requests then go on after the answer (up to 12 seconds), so such a
      // statement is looked at later. Every other one must be gone a second after its answer.
      const bool at_bound = answered - cancel_sent >= std::chrono::milliseconds(1900);
      Json cancelled = bridge.reply(100001 + 2 * n);
      std::lock_guard l(mu);
      if (answer.value("err", Json()) == "Query cancelled during connection.") {
        ++during_connection;
        if (!behind) span_ms = std::min(span_ms.load() + 100, 4000);  // below the 6-second connect limit
      }
      if (answer.value("err", Json()) == "Query cancelled; database session discarded.") {
        ++during_statement;
        if (!behind) span_ms = std::max(span_ms.load() - 100, 400);
      }
      // At the bound the cancel request has not been confirmed, and the answer says so; the
      // statement is still looked at afterwards like every other.
      const bool unconfirmed_at_bound =
          at_bound && answer.value("err", Json()) ==
                          "Query cancelled, but the server did not confirm that the statement ended; it "
                          "may still be running. No changes were kept.";
      if (!cancelled.contains("ok") || !answer.contains("err") ||
          (answer["err"] != "Query cancelled during connection." &&
           answer["err"] != "Query cancelled; database session discarded." && !unconfirmed_at_bound)) {
        wrong_answers.push_back(marker + (behind ? " (behind) " : " ") + answer.dump() + " " +
                                cancelled.dump());
      }
      if (at_bound) ++answered_at_bound;
      checks.push_back({marker, answered + (at_bound ? std::chrono::seconds(13) : std::chrono::seconds(1))});
      cv.notify_all();
    }
  };
  std::vector<std::thread> lanes;
  for (int i = 0; i < kLanes; ++i) lanes.emplace_back(lane, i);
  for (auto& t : lanes) t.join();
  {
    std::lock_guard l(mu);
    lanes_done = true;
    cv.notify_all();
  }
  checker.join();
  std::printf("cancels up to %d ms behind their reads at the end; cancelled while connecting: %d, "
              "after the session opened: %d; answered at the 2-second bound: %d\n",
              span_ms.load(), during_connection, during_statement, answered_at_bound);
  // Some of the cancels met a session that was open (its prologue or its statement running).
  EXPECT_GT(during_statement, 0);
  EXPECT_TRUE(wrong_answers.empty()) << wrong_answers.size() << " wrong answers, first: "
                                     << wrong_answers.front();
  EXPECT_TRUE(still_running.empty()) << still_running.size()
                                     << " statements still ran a second after their answer, "
                                        "first: "
                                     << still_running.front();
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
