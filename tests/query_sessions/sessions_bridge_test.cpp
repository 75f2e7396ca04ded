// Query sessions and actual query analysis through tessary-bridge, against the test PostgreSQL
// server and SQLite files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../sources/postgres/pg_fixture.hpp"
#include "../sources/postgres/private_role.hpp"
#include "pg_cutting_proxy.hpp"
#include "platform/process.hpp"
#include "runtime/uuid.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// The certificate is sent as JSON null when the input has none, as for the proxied connections
// below that reset it. read_only comes from the argument, not from `in`, so a caller must ask for
// it explicitly.
Json pg_json(const wire::ConnectionInput& in, bool read_only = false) {
  return Json{{"source", "postgres"}, {"host", in.host},
              {"port", in.port},      {"database", in.database},
              {"user", in.user},      {"password", in.password},
              {"tls", in.tls},        {"caCertificate", in.ca_certificate ? Json(*in.ca_certificate) : Json(nullptr)},
              {"ssh", nullptr},       {"clientIdentity", nullptr},
              {"readOnly", read_only}, {"managedProfile", nullptr}};
}

// The path travels in `database`; the server fields are sent empty or zero because a file has no
// host, port or login.
Json sqlite_json(const std::string& file, bool read_only = false) {
  return Json{{"source", "sqlite"}, {"host", ""},     {"port", 0},      {"database", file},
              {"user", ""},         {"password", ""}, {"tls", false},   {"readOnly", read_only}};
}

// Gives objects that carry nothing but "sql". A statement with bound values needs a "parameters"
// array beside it, so the tests that bind values write that JSON out themselves.
Json statements(std::initializer_list<std::string> texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back({{"sql", t}});
  return out;
}

// Waits until a statement of `user` containing `fragment` runs on the server.
bool wait_active(const std::string& user, const std::string& fragment) {
  // PostgreSQL shows the query text of another role's backend only to a privileged role, hence the
  // admin login. The usename filter also keeps this polling query, whose own text contains the
  // fragment, from counting itself, as long as `user` is not the admin. Both arguments are spliced
  // in raw, so a quote would break the SQL, and the underscore in pg_sleep acts as a LIKE
  // wildcard.
  auto admin = tessary::testing::pg_connect(tessary::testing::pg_admin_input());
  // 600 rounds with 25 ms between them allow at least 15 seconds for the statement to appear.
  for (int i = 0; i < 600; ++i) {
    if (tessary::testing::pg_scalar(*admin, "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user +
                                                "' AND state = 'active' AND query LIKE '%" + fragment + "%'") != "0") {
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  // Running out of rounds is reported, not thrown, so callers wrap the call in ASSERT_TRUE and
  // stop before they act on a statement that never started.
  return false;
}

// The process id keeps test processes that share the server apart, so tag "tx" in process 4711
// gives qs_tx_4711. Within one process the tag alone tells tables apart, so two tests must not use
// the same one. The result goes into SQL unquoted and has to stay a plain lower-case identifier.
std::string table_name(const char* tag) { return std::string("qs_") + tag + "_" + std::to_string(::getpid()); }

// The first cell of `sql` as psql prints it (unaligned, no header), on the test database.
std::string psql_scalar(const std::string& sql) {
  // Connects to the server directly with its own client, so what it reads depends neither on the
  // bridge nor on a proxy a test has put in between. The output is returned as printed, final
  // newline included, which is why callers compare with "0\n" and not "0".
  const auto in = tessary::testing::pg_input();
  ::setenv("PGPASSWORD", in.password.c_str(), 1);
  platform::SpawnOptions o;
  o.pipe_stdout = true;
  auto child = platform::ChildProcess::spawn(
      "psql", {"-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql, "-d",
               "host=" + in.host + " port=" + std::to_string(in.port) + " user=" + in.user + " dbname=" + in.database +
                   " sslmode=verify-full sslrootcert=" + tessary::testing::service_env("TEST_CA_CERT")},
      o);
  if (!child) throw std::runtime_error("could not start psql");
  // The pipe is read to its end before the wait below. In the other order, output larger than the
  // pipe's buffer would block psql on its write while this process waited for it to exit.
  platform::UniqueFd out = child->take_stdout();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  // The read loop ends the same way on end of output and on a read error, and a failed query may
  // print nothing, so the exit status decides whether the text counts. A psql killed by a signal
  // is a failure too.
  if (const int status = child->wait(); !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("psql failed: " + sql);
  }
  return text;
}

// Each test gets a bridge process of its own. The usual path is connect for a connection id,
// open_ok for a session id, then execute, transaction or close with both ids. A session is bound
// to its connection and to an owner, the Query document; the helpers default to "doc", so a
// session opened under another name needs that name passed along. Most helpers return the raw
// reply: "err" means the call was refused, while a script that failed still answers "ok" with an
// "error" inside.
class Sessions : public ::testing::Test {
 protected:
  // Home and data lie in the test's own directory, so the history a test reads back holds rows of
  // its own scripts and not those of another test.
  void SetUp() override {
    bridge_ = std::make_unique<BridgeProcess>(BridgeProcess::Options{
        dir_.path() / "home", dir_.path() / "data", {{"TESSARY_VAULT", "file"}}});
  }
  // The same call serves SQLite files; the "source" in the input tells them apart. On a refusal
  // the expectation records the reply, then value() throws on the missing "ok" object, so the test
  // ends here instead of going on with an empty id.
  std::string connect(const Json& input) {
    Json r = bridge_->call("connect_postgres", {{"input", input}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"].value("id", "");
  }
  // Hands back the whole reply so that a test can check a refusal; open_ok is for tests that just
  // need a working session.
  Json open(const std::string& connection, const std::string& owner) {
    return bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", owner}});
  }
  std::string open_ok(const std::string& connection, const std::string& owner) {
    Json r = open(connection, owner);
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"].value("sessionId", "");
  }
  Json ids(const std::string& session, const std::string& connection, const std::string& owner = "doc") {
    return Json{{"sessionId", session}, {"ownerId", owner}, {"connectionId", connection}};
  }
  // Builds the arguments without sending them. A test that cancels its script keeps this object,
  // because the fresh queryId in it is what the cancel has to name. Null limits mean that the
  // caller sets none.
  Json execute_args(const std::string& session, const std::string& connection, Json stmts,
                    bool allow_write = false, Json limits = nullptr, const std::string& owner = "doc") {
    Json a = ids(session, connection, owner);
    a["queryId"] = runtime::new_uuid_v4();
    a["allowWrite"] = allow_write;
    a["statements"] = std::move(stmts);
    a["limits"] = std::move(limits);
    return a;
  }
  Json execute(const std::string& session, const std::string& connection, Json stmts,
               bool allow_write = false, Json limits = nullptr) {
    // The two minutes for the reply exceed the longest statement limit given through this helper,
    // 60 seconds, so a slow script is ended by the session's own timeout, whose answer the test
    // can check, and not by the wait for the bridge.
    return bridge_->call("query_session_execute",
                         execute_args(session, connection, std::move(stmts), allow_write, std::move(limits)),
                         120s);
  }
  Json transaction(const std::string& session, const std::string& connection, const std::string& action) {
    Json a = ids(session, connection);
    a["action"] = action;
    return bridge_->call("query_session_transaction", a);
  }
  Json close(const std::string& session, const std::string& connection, const std::string& owner = "doc") {
    return bridge_->call("query_session_close", ids(session, connection, owner));
  }
  // Sends the cancel until the script's query is registered in the session.
  Json cancel_when_running(const std::string& session, const std::string& connection,
                           const std::string& query_id) {
    Json a = ids(session, connection);
    a["queryId"] = query_id;
    Json r;
    // send() returns before the bridge has necessarily registered the query, so an early cancel
    // can be told that it is not running; that one answer is retried and anything else is final.
    // 400 rounds of 25 ms give at least 10 seconds, after which the last refusal is returned and
    // fails the caller's expectation.
    for (int i = 0; i < 400; ++i) {
      r = bridge_->call("query_session_cancel", a);
      if (!(r.contains("err") && r["err"] == "That query is not running in this session.")) return r;
      std::this_thread::sleep_for(25ms);
    }
    return r;
  }

  // Members are destroyed in reverse order, so the bridge object goes first, while the directory
  // its home and data lie in still exists. Swapping the two declarations would reverse that.
  TempDir dir_;
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(Sessions, OpenCloseAndLimits) {
  const std::string pg = connect(pg_json(tessary::testing::pg_input()));
  Json first = open(pg, "doc");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // The JSON type keeps insertion order, so comparing the collected keys checks their order in the
  // reply as well as the absence of extra ones.
  std::vector<std::string> keys;
  for (auto& [k, v] : first["ok"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "ownerId", "connectionId", "source", "status"}));
  EXPECT_EQ(first["ok"]["source"], "postgres");
  EXPECT_EQ(first["ok"]["status"], "idle");
  const std::string sid = first["ok"]["sessionId"];

  EXPECT_EQ(open(pg, "doc")["err"], "This Query document already owns a session for that connection.");
  // The right session and connection ids are not enough: the owner has to match as well.
  EXPECT_EQ(close(sid, pg, "other")["err"], "Query session ownership or connection binding does not match.");
  EXPECT_TRUE(close(sid, pg)["ok"].is_null());
  EXPECT_TRUE(close(sid, pg)["ok"].is_null());  // closing twice is no error
  EXPECT_EQ(open(pg, std::string(257, 'o'))["err"], "A valid Query document owner is required.");

  // The first session is closed by now, so doc0 to doc7 take the eight places and doc9 is refused
  // as the ninth. Closing doc0 leaves seven, and the same owner then gets in, which shows that a
  // refused open uses up no place.
  std::vector<std::string> opened;
  for (int i = 0; i < 8; ++i) opened.push_back(open_ok(pg, "doc" + std::to_string(i)));
  EXPECT_EQ(open(pg, "doc9")["err"], "Query session limit reached; close an unused session first.");
  EXPECT_TRUE(close(opened[0], pg, "doc0")["ok"].is_null());
  EXPECT_TRUE(open(pg, "doc9").contains("ok"));
  EXPECT_EQ(bridge_->finish(), 0);
}

TEST_F(Sessions, ReadOnlySessionsRefuseBeforeTheServer) {
  const std::string pg = connect(pg_json(tessary::testing::pg_input(), true));
  const std::string file = (dir_.path() / "ro.sqlite").string();
  {
    // The inner scope closes this handle before the bridge opens the same file read-only.
    auto db = sqlite::Database::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER)"));
  }
  const std::string lite = connect(sqlite_json(file, true));
  for (const auto& [connection, show] :
       std::vector<std::pair<std::string, std::string>>{{pg, "SHOW search_path"}, {lite, "PRAGMA query_only=OFF"}}) {
    const std::string sid = open_ok(connection, "doc");
    Json shown = execute(sid, connection, statements({show}), true);
    ASSERT_TRUE(shown.contains("ok")) << shown.dump();
    EXPECT_EQ(shown["ok"]["error"]["kind"], "validation");
    EXPECT_TRUE(shown["ok"]["error"]["message"].get<std::string>().starts_with("Statement 1 was rejected: "))
        << shown.dump();
    // stoppedAt counts from 0 while the message counts from 1, so "Statement 1" goes with
    // stoppedAt 0.
    EXPECT_EQ(shown["ok"]["stoppedAt"], 0);
    // This test creates a table t in the SQLite file alone. The same sentence is expected on
    // PostgreSQL, since the refusal comes before a server could complain about the table.
    Json write = execute(sid, connection, statements({"SELECT 1", "INSERT INTO t VALUES (1)"}), true);
    EXPECT_EQ(write["ok"]["error"]["message"],
              "This connection is read-only. Turn off Read-only in its connection settings before making changes.");
    // The same script without confirmation gets the confirmation sentence, so that check comes
    // ahead of the read-only one. The empty statements array shows that the harmless SELECT 1 in
    // front did not run either: the script is judged as a whole first.
    Json unconfirmed = execute(sid, connection, statements({"SELECT 1", "INSERT INTO t VALUES (1)"}));
    EXPECT_EQ(unconfirmed["ok"]["error"]["message"], "Statement 2 requires explicit write confirmation.");
    EXPECT_EQ(unconfirmed["ok"]["statements"], Json::array());
    EXPECT_FALSE(unconfirmed["ok"].contains("durationMs"));
  }
  EXPECT_EQ(bridge_->finish(), 0);
}

TEST_F(Sessions, PreparationParametersAndResults) {
  const std::string table = table_name("items");
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                            " (id serial PRIMARY KEY, name text)");
  const std::string pg = connect(pg_json(tessary::testing::pg_input()));
  const std::string sid = open_ok(pg, "doc");

  // 101 statements, one more than a script may have.
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back({{"sql", "SELECT 1"}});
  Json refused_cases[][2] = {
      {many, "Session scripts are limited to 100 statements."},
      {statements({"WITH d AS (DELETE FROM " + table + " RETURNING id) SELECT * FROM d"}),
       "Data-modifying CTEs are not supported in persistent sessions yet. Use separate statements instead."},
      {statements({"SELECT 1", "DELETE FROM " + table}), "Statement 2 requires explicit write confirmation."},
  };
  // The three scripts are refused as a whole, so stoppedAt is 0 even where the message names
  // statement 2, and the session stays idle and usable for the next case. None is confirmed, yet
  // the CTE that deletes is refused for its form and not for the missing confirmation.
  for (auto& c : refused_cases) {
    Json r = execute(sid, pg, c[0], false);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["error"], (Json{{"message", c[1]}, {"kind", "validation"}}));
    EXPECT_EQ(r["ok"]["stoppedAt"], 0);
    EXPECT_EQ(r["ok"]["status"], "idle");
  }
  // 15 seconds is within range, so the 0 rows alone cause the refusal.
  Json limits = execute(sid, pg, statements({"SELECT 1"}), false, Json{{"rows", 0}, {"seconds", 15}});
  EXPECT_EQ(limits["ok"]["error"]["message"], "Session limits must be 1\u20135,000 rows and 1\u2013300 seconds.");

  // Bound values round-trip through the server.
  Json bound = Json::array({Json{{"sql", "SELECT $1::int8 AS i, $2::numeric AS n, $3::bool AS b, "
                                         "$4::bytea AS y, $5::text AS z, $6 AS t"},
                                 {"parameters",
                                  {{{"kind", "integer"}, {"value", "-9223372036854775808"}},
                                   {{"kind", "numeric"}, {"value", "12.50"}},
                                   {{"kind", "bool"}, {"value", true}},
                                   {{"kind", "bytea"}, {"value", "0x00ff"}},
                                   {{"kind", "null"}},
                                   {{"kind", "text"}, {"value", "x"}}}}}});
  Json values = execute(sid, pg, bound);
  ASSERT_TRUE(values.contains("ok")) << values.dump();
  EXPECT_FALSE(values["ok"].contains("error")) << values.dump();
  // Cells come back as text, so the smallest int8 keeps its digits and 12.50 its trailing zero.
  // The boolean reads "true", the bytea given as 0x00ff returns in PostgreSQL's \x form, and SQL
  // NULL is a JSON null, distinct from an empty string.
  EXPECT_EQ(values["ok"]["statements"][0]["result"]["rows"],
            Json::parse(R"([["-9223372036854775808","12.50","true","\\x00ff",null,"x"]])"));
  EXPECT_EQ(values["ok"]["statements"][0]["result"]["columns"][1]["dataType"], "numeric");
  EXPECT_EQ(values["ok"]["statements"][0]["commandTag"], "SELECT");

  Json short_params = execute(
      sid, pg, Json::array({Json{{"sql", "SELECT $1::int + $2::int"}, {"parameters", {{{"kind", "integer"}, {"value", 1}}}}}}));
  EXPECT_EQ(short_params["ok"]["error"]["message"], "Statement expects 2 bound parameters, but 1 were supplied.");
  EXPECT_EQ(short_params["ok"]["stoppedAt"], 0);
  // Unlike a script refused by validation, this one has an entry for the statement: the count
  // mismatch was found when the statement's turn came, and it leaves the session idle.
  EXPECT_EQ(short_params["ok"]["statements"].size(), 1u);
  EXPECT_EQ(short_params["ok"]["status"], "idle");

  Json show_like = execute(sid, pg, statements({"EXPLAIN SELECT 1"}));
  // Success and a validation refusal are both accepted for EXPLAIN; an error of another kind has
  // to carry exactly this sentence.
  if (show_like["ok"].contains("error") && show_like["ok"]["error"]["kind"] != "validation") {
    EXPECT_EQ(show_like["ok"]["error"]["message"], "This PostgreSQL statement does not support a session result projection.");
  }

  Json inserted = execute(sid, pg, statements({"INSERT INTO " + table + " (name) VALUES ('a') RETURNING id"}), true);
  ASSERT_TRUE(inserted.contains("ok")) << inserted.dump();
  const Json& outcome = inserted["ok"]["statements"][0];
  // The table is new, so its serial column starts at 1. RETURNING gives the statement a result and
  // an affected row count at once.
  EXPECT_EQ(outcome["result"]["rows"], Json::parse(R"([["1"]])"));
  EXPECT_EQ(outcome["affectedRows"], "1");
  EXPECT_EQ(outcome["commandTag"], "INSERT");
  EXPECT_FALSE(inserted["ok"].contains("stoppedAt"));

  // Result caps: the second 5,000-row result crosses 8,000 rows; the transaction stays open.
  EXPECT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
  const std::string rows = "SELECT g, md5(g::text) FROM generate_series(1, 5000) AS g";
  // md5 and generate_series are no plain reads for the review: the script is confirmed.
  Json capped = execute(sid, pg, statements({rows, rows, rows}), true, Json{{"rows", 5000}, {"seconds", 60}});
  ASSERT_TRUE(capped.contains("ok")) << capped.dump().substr(0, 500);
  EXPECT_EQ(capped["ok"]["statements"].size(), 2u) << capped["ok"]["error"].dump();
  EXPECT_EQ(capped["ok"]["statements"][0]["result"]["returnedRows"], 5000);
  // The first result brings the total to 5,000 rows and the second would make it 10,000, past the
  // 8,000. The second statement did run, so it keeps its entry but loses its rows, and the third
  // is not started: two entries, and stoppedAt is 2, the index of the statement that was held
  // back.
  EXPECT_FALSE(capped["ok"]["statements"][1].contains("result"));
  EXPECT_EQ(capped["ok"]["stoppedAt"], 2);
  EXPECT_EQ(capped["ok"]["error"]["kind"], "result_limit");
  EXPECT_EQ(capped["ok"]["status"], "transaction");
  EXPECT_EQ(transaction(sid, pg, "rollback")["ok"]["status"], "idle");

  // The history rows of this test's scripts.
  Json history = bridge_->call("query_history");
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  EXPECT_GE(history["ok"].size(), 3u);
  // The bridge is ended before the table is dropped, so no session of it can still hold a lock
  // that the DROP would wait for.
  EXPECT_EQ(bridge_->finish(), 0);
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table);
}

TEST_F(Sessions, SqliteStatementsTimeoutAndHistory) {
  const std::string file = (dir_.path() / "s.sqlite").string();
  {
    auto db = sqlite::Database::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  }
  const std::string lite = connect(sqlite_json(file));
  const std::string sid = open_ok(lite, "doc");

  Json ok = execute(sid, lite, statements({"INSERT INTO t (v) VALUES ('a')", "UPDATE t SET v = 'b'", "SELECT * FROM t"}), true);
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["statements"][0]["affectedRows"], "1");
  EXPECT_EQ(ok["ok"]["statements"][1]["commandTag"], "UPDATE");
  EXPECT_EQ(ok["ok"]["statements"][2]["result"]["rows"], Json::parse(R"([["1","b"]])"));

  Json mismatch = execute(sid, lite, Json::array({Json{{"sql", "SELECT ?, ?, ?"},
                                                       {"parameters", {{{"kind", "integer"}, {"value", 1}},
                                                                       {{"kind", "bool"}, {"value", true}}}}}}));
  // Three placeholders meet two values. The whole error object is compared, so this also checks
  // that it carries no "kind", unlike the validation, timeout and cancellation errors.
  EXPECT_EQ(mismatch["ok"]["error"],
            (Json{{"message", "SQLite could not complete the statement. Check SQL syntax and database format."}}));
  EXPECT_EQ(mismatch["ok"]["status"], "idle");

  // SQLite stores a text parameter with a NUL whole.
  Json nul = execute(sid, lite, Json::array({Json{{"sql", "INSERT INTO t (v) VALUES (?)"},
                                                  {"parameters", {{{"kind", "text"}, {"value", std::string("a\0b", 3)}}}}},
                                             Json{{"sql", "SELECT hex(v) FROM t WHERE id = 2"}}}),
                     true);
  ASSERT_TRUE(nul.contains("ok")) << nul.dump();
  // The string is built with an explicit length of 3, since the plain constructor would stop at
  // the NUL. The hex 61 00 62 shows that the bytes after it were stored too. The row has id 2
  // because the first script inserted id 1.
  EXPECT_EQ(nul["ok"]["statements"][1]["result"]["rows"], Json::parse(R"([["610062"]])")) << nul.dump();

  // The recursion never ends and count(*) yields its row only at the end, so the limit of 10 rows
  // can never apply and the 1 second limit is what stops it.
  Json endless = execute(sid, lite,
                         statements({"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                                     "SELECT count(*) FROM c"}),
                         false, Json{{"rows", 10}, {"seconds", 1}});
  ASSERT_TRUE(endless.contains("ok")) << endless.dump();
  EXPECT_EQ(endless["ok"]["error"], (Json{{"message", "Session statement timed out; the native session was discarded."},
                                          {"kind", "timeout"}}));
  EXPECT_EQ(endless["ok"]["status"], "lost");
  // A lost session is refused with "err", whereas the script that lost it answered "ok" with an
  // error inside.
  EXPECT_EQ(execute(sid, lite, statements({"SELECT 1"}))["err"], "Query session is closed or unavailable.");

  // A cancelled SQLite script: the session is gone, a later close is no error.
  const std::string sid2 = open_ok(lite, "doc");
  // The 120 second limit keeps the timeout from ending this endless query before the cancel does.
  // That "doc" could open a session again above shows that the lost one no longer counts as owned.
  Json a = execute_args(sid2, lite,
                        statements({"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT count(*) FROM c"}),
                        false, Json{{"rows", 10}, {"seconds", 120}});
  // Sent without waiting, so that the cancel can go out while the script runs; reply() collects
  // its answer afterwards.
  int pending = bridge_->send("query_session_execute", a);
  EXPECT_TRUE(cancel_when_running(sid2, lite, a["queryId"])["ok"].is_null());
  Json cancelled = bridge_->reply(pending);
  EXPECT_EQ(cancelled["ok"]["error"]["kind"], "cancelled") << cancelled.dump();
  EXPECT_EQ(execute(sid2, lite, statements({"SELECT 1"}))["err"], "Query session is closed or unavailable.");
  EXPECT_TRUE(close(sid2, lite)["ok"].is_null());

  Json history = bridge_->call("query_history");
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  std::vector<std::string> statuses;
  for (const auto& row : history["ok"]) statuses.push_back(row["status"]);
  // Newest first: cancelled, then the timed-out script, the NUL value's, the mismatch and the
  // first script.
  ASSERT_GE(statuses.size(), 5u);
  // The two SELECT 1 calls on lost sessions came after the timeout and after the cancel, yet
  // neither has a row here: a call refused with "err" is not recorded. If that changed, these
  // positions would shift.
  EXPECT_EQ(statuses[0], "cancelled");
  EXPECT_EQ(statuses[1], "failed");
  EXPECT_EQ(statuses[2], "completed");
  EXPECT_EQ(statuses[3], "failed");
  EXPECT_EQ(statuses[4], "completed");
  EXPECT_EQ(bridge_->finish(), 0);
}

TEST_F(Sessions, PostgresCancelAndCloseWhileRunning) {
  // A role of the test's own makes its backends countable: no other test logs in with it, so the
  // counts below reflect this bridge alone.
  tessary::testing::PrivateRole role("qscancel");
  const std::string pg = connect(pg_json(role.input()));
  const std::string sid = open_ok(pg, "doc");
  EXPECT_EQ(role.sessions_settled(1), 1);

  Json a = execute_args(sid, pg, statements({"SELECT 1", "SELECT pg_sleep(30)"}), true, Json{{"rows", 10}, {"seconds", 60}});
  int pending = bridge_->send("query_session_execute", a);
  // Waiting until the server runs pg_sleep makes the outcome definite: SELECT 1 has finished by
  // then, so the cancel hits the second statement, giving two entries and stoppedAt 1.
  ASSERT_TRUE(wait_active(role.input().user, "pg_sleep"));
  Json cancelled = cancel_when_running(sid, pg, a["queryId"]);
  EXPECT_TRUE(cancelled["ok"].is_null()) << cancelled.dump();
  Json r = bridge_->reply(pending);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["statements"].size(), 2u) << r["ok"]["error"].dump();
  EXPECT_EQ(r["ok"]["statements"][1]["error"]["message"],
            "Query cancelled; the native session was discarded. A write may have an uncertain outcome.");
  EXPECT_EQ(r["ok"]["stoppedAt"], 1);
  EXPECT_EQ(r["ok"]["status"], "lost");
  // The backend ends at once (cancel request, then the socket closes); a busy machine is given
  // room beyond the 2 seconds the cancel request itself may take.
  const auto t0 = std::chrono::steady_clock::now();
  while (role.sessions() != 0 && std::chrono::steady_clock::now() - t0 < 15s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(role.sessions(), 0);
  EXPECT_EQ(execute(sid, pg, statements({"SELECT 1"}))["err"], "Query session is closed or unavailable.");

  // Close during a run requests cancellation; a later close succeeds.
  const std::string sid2 = open_ok(pg, "doc");
  Json b = execute_args(sid2, pg, statements({"SELECT pg_sleep(30)"}), true, Json{{"rows", 10}, {"seconds", 60}});
  int pending2 = bridge_->send("query_session_execute", b);
  // The first backend was seen to be gone above, so a running pg_sleep of this role can only
  // belong to the new session.
  ASSERT_TRUE(wait_active(role.input().user, "pg_sleep"));
  Json closing = close(sid2, pg);
  EXPECT_EQ(closing["err"], "Query session is still running; cancellation was requested. Retry after it stops.");
  // The refused close has already asked for the cancellation. Reading the script's answer first
  // ensures that it has stopped; closing again before that could meet the same "still running"
  // refusal.
  Json r2 = bridge_->reply(pending2);
  EXPECT_EQ(r2["ok"]["error"]["kind"], "cancelled") << r2.dump();
  EXPECT_TRUE(close(sid2, pg)["ok"].is_null());
  EXPECT_EQ(bridge_->finish(), 0);
}

TEST_F(Sessions, PostgresTransactions) {
  const std::string table = table_name("tx");
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (id int)");
  tessary::testing::PrivateRole role("qstx");
  tessary::testing::pg_exec("GRANT ALL ON " + table + " TO " + role.input().user);
  const std::string pg = connect(pg_json(role.input()));
  const std::string sid = open_ok(pg, "doc");
  // Counts over a new connection outside the session under test, so it sees committed rows only.
  auto count = [&] {
    auto c = tessary::testing::pg_connect();
    return tessary::testing::pg_scalar(*c, "SELECT count(*) FROM " + table);
  };

  EXPECT_EQ(transaction(sid, pg, "Begin")["err"], "Transaction action must be begin, commit or rollback.");
  EXPECT_EQ(transaction(sid, pg, "rollback")["err"], "No active transaction can be rolled back.");
  EXPECT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
  EXPECT_EQ(transaction(sid, pg, "begin")["err"], "A transaction is already active or the session is unavailable.");
  // Division by zero is SQLSTATE 22012. Inside a transaction it leaves the session "failed", not
  // "idle" or "lost": the connection is still good, but PostgreSQL accepts nothing more until the
  // rollback.
  Json failing = execute(sid, pg, statements({"SELECT 1/0"}));
  EXPECT_EQ(failing["ok"]["status"], "failed");
  EXPECT_EQ(failing["ok"]["error"]["code"], "22012");
  Json refused = execute(sid, pg, statements({"SELECT 1"}));
  EXPECT_EQ(refused["ok"]["error"]["kind"], "transaction_failed");
  EXPECT_EQ(transaction(sid, pg, "rollback")["ok"]["status"], "idle");
  // An aborted transaction is never committed: the commit, and every action but rollback, is
  // refused and the session stays failed until it is rolled back; nothing of it is kept.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
    ASSERT_EQ(execute(sid, pg, statements({"INSERT INTO " + table + " VALUES (7)"}), true)["ok"]["status"], "transaction");
    ASSERT_EQ(execute(sid, pg, statements({"SELECT 1/0"}))["ok"]["status"], "failed");
    // "Commit" is not a valid action name, yet it gets the aborted sentence too, so the failed
    // state is checked before the spelling of the action.
    for (const char* action : {"commit", "begin", "Commit"}) {
      EXPECT_EQ(transaction(sid, pg, action)["err"], "Transaction is aborted; roll it back before running another statement.");
    }
    EXPECT_EQ(execute(sid, pg, statements({"SELECT 1"}))["ok"]["error"]["kind"], "transaction_failed");
    EXPECT_EQ(count(), "0");
    ASSERT_EQ(transaction(sid, pg, "rollback")["ok"]["status"], "idle");
    EXPECT_EQ(count(), "0");
  }
  EXPECT_EQ(transaction(sid, pg, "rollback")["err"], "No active transaction can be rolled back.");

  // A text parameter with a NUL would reach PostgreSQL cut short: the script is refused before
  // anything runs, and the transaction is as it was.
  EXPECT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
  Json nul = execute(sid, pg, Json::array({Json{{"sql", "INSERT INTO " + table + " VALUES (1)"}},
                                           Json{{"sql", "SELECT $1::text AS v"},
                                                {"parameters", {{{"kind", "text"}, {"value", std::string("a\0b", 3)}}}}}}),
                     true);
  EXPECT_EQ(nul["ok"]["error"],
            (Json{{"message", "Parameter 1 of statement 2 contains a NUL character (U+0000), which PostgreSQL text "
                              "cannot hold; nothing was sent."},
                  {"kind", "validation"}}));
  EXPECT_EQ(nul["ok"]["status"], "transaction");
  EXPECT_EQ(transaction(sid, pg, "rollback")["ok"]["status"], "idle");

  // Writes stay invisible to others until commit; Read-only cannot change meanwhile.
  Json saved = bridge_->call("save_postgres_connection", {{"name", "qs"}, {"connectionId", pg}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
  Json ins = execute(sid, pg, statements({"INSERT INTO " + table + " VALUES (1)"}), true);
  EXPECT_EQ(ins["ok"]["statements"][0]["affectedRows"], "1") << ins.dump();
  EXPECT_EQ(count(), "0");
  // The setting belongs to a saved connection, hence the save above. The commit that follows still
  // succeeds and its row appears, so the refusal left the open transaction untouched.
  EXPECT_EQ(bridge_->call("set_saved_connection_read_only", {{"savedId", saved["ok"]["id"]}, {"readOnly", true}})["err"],
            "Finish or roll back this connection's Query transactions before changing Read-only. No transaction was interrupted.");
  EXPECT_EQ(transaction(sid, pg, "commit")["ok"]["status"], "idle");
  EXPECT_EQ(count(), "1");

  // A backend killed before COMMIT: the outcome is uncertain and the session is gone.
  EXPECT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
  // Needs the admin login to end another role's backends. The filter on the private role confines
  // this to the test's own session.
  tessary::testing::pg_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" +
                                role.input().user + "'",
                            tessary::testing::pg_admin_input());
  // The client sees just a broken connection and cannot tell whether the COMMIT took effect, so
  // the sentence must claim neither success nor rollback.
  Json commit = transaction(sid, pg, "commit");
  EXPECT_TRUE(commit["err"].get<std::string>().starts_with("Commit outcome is uncertain: ")) << commit.dump();
  EXPECT_EQ(transaction(sid, pg, "rollback")["err"], "Query session is closed or unavailable.");
  EXPECT_EQ(bridge_->finish(), 0);
  // The grant disappears with the table, before `role` goes out of scope. PostgreSQL refuses to
  // drop a role that still holds privileges on an object.
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table);
}

// A write whose answer is lost after the server ran it: outside a transaction it committed, so
// the lost connection's sentence adds that it may have run (psql reads the row); inside one the
// server rolled it back with the connection, and the sentence stays as it was.
TEST_F(Sessions, PostgresWriteWhoseAnswerIsLostOutsideATransactionMayHaveRun) {
  const std::string table = table_name("lost");
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (id int)");
  const std::string lost = "PostgreSQL connection interrupted or statement could not complete.";
  struct Case {
    bool in_transaction;
    std::string message;
    const char* rows_after;
  };
  const Case cases[] = {
      {false, lost + " The statement may have run on the server: check whether it took effect before running it again.",
       "1\n"},
      {true, lost, "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_transaction ? "in a transaction" : "alone");
    // The proxy is given this text to recognise the statement by, so it has to be unique per case,
    // and the prefix makes it a valid identifier whatever digit the id starts with.
    const std::string marker = "cut_" + runtime::new_uuid_v4().substr(0, 8);
    auto upstream = tessary::testing::pg_input();
    tessary::testing::PgCuttingProxy proxy(upstream.port, marker);
    auto in = upstream;
    in.host = "127.0.0.1";
    in.port = proxy.port();
    in.tls = false;  // the proxy reads the protocol
    in.ca_certificate.reset();
    const std::string pg = connect(pg_json(in));
    const std::string sid = open_ok(pg, "doc");
    if (c.in_transaction) {
      ASSERT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
    }
    // The marker rides along as a column alias, which puts it in the statement's text without
    // changing the inserted row.
    Json r = execute(sid, pg, statements({"INSERT INTO " + table + " SELECT 1 AS " + marker}), true);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["error"]["message"], c.message) << r.dump();
    EXPECT_EQ(r["ok"]["status"], "lost") << r.dump();
    // One cut shows that the connection was lost through the proxy and not for some other reason.
    EXPECT_EQ(proxy.cuts(), 1);
    // psql goes to the server itself, past the proxy. In the transaction case the row is
    // uncommitted, so the count is 0 even if the server has not yet noticed the closed connection.
    EXPECT_EQ(psql_scalar("SELECT count(*) FROM " + table), c.rows_after);
    // Removes the committed row of the first case; otherwise the second would count 1 where it
    // expects 0.
    tessary::testing::pg_exec("DELETE FROM " + table);
  }
  EXPECT_EQ(bridge_->finish(), 0);
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table);
}

// A COMMIT the server answers with an error (a deferred unique key, a deferred check that fails
// with a serialization failure) rolled the transaction back: the sentence says so with the
// server's text, never that the outcome is uncertain, and nothing of it is in the table.
TEST_F(Sessions, PostgresCommitRefusedByTheServerSaysItWasRolledBack) {
  const std::string table = table_name("refused");
  // Both the unique key and the trigger are initially deferred, so PostgreSQL checks them at
  // COMMIT and the inserts themselves succeed. The trigger raises SQLSTATE 40001 for the value
  // 40001, which produces a serialization failure without a second, competing transaction.
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                            " (id int CONSTRAINT " + table + "_once UNIQUE DEFERRABLE INITIALLY DEFERRED);"
                            "CREATE OR REPLACE FUNCTION " + table + "_conflict() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$BEGIN IF NEW.id = 40001 THEN RAISE EXCEPTION 'could not serialize access' USING "
                            "ERRCODE = '40001'; END IF; RETURN NULL; END$$;"
                            "CREATE CONSTRAINT TRIGGER " + table + "_late AFTER INSERT ON " + table +
                            " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + table + "_conflict()");
  const std::string pg = connect(pg_json(tessary::testing::pg_input()));
  struct Case {
    std::vector<std::string> inserts;
    std::string sentence;
  };
  const Case cases[] = {
      {{"INSERT INTO " + table + " VALUES (1)", "INSERT INTO " + table + " VALUES (1)"},
       "Commit failed and the transaction was rolled back: PostgreSQL rejected the statement (23505): duplicate key "
       "value violates unique constraint \"" + table + "_once\""},
      {{"INSERT INTO " + table + " VALUES (40001)"},
       "Commit failed and the transaction was rolled back: PostgreSQL rejected the statement (40001): could not "
       "serialize access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    // The previous case does not close its session, and a document may own one per connection, so
    // this open succeeds only if the refused commit has already ended that session.
    const std::string sid = open_ok(pg, "doc");
    ASSERT_EQ(transaction(sid, pg, "begin")["ok"]["status"], "transaction");
    for (const auto& insert : c.inserts) {
      // The status after the second insert of 1 is still "transaction", which proves that the
      // duplicate was not noticed before the commit.
      ASSERT_EQ(execute(sid, pg, statements({insert}), true)["ok"]["status"], "transaction");
    }
    EXPECT_EQ(transaction(sid, pg, "commit")["err"], c.sentence);
    EXPECT_EQ(psql_scalar("SELECT count(*) FROM " + table), "0\n");
  }
  EXPECT_EQ(bridge_->finish(), 0);
  // The table goes first because its trigger depends on the function, which PostgreSQL would
  // otherwise refuse to drop.
  tessary::testing::pg_exec("DROP TABLE IF EXISTS " + table + "; DROP FUNCTION IF EXISTS " + table + "_conflict()");
}

TEST_F(Sessions, ActualQueryAnalysis) {
  // The inspection takes the text alone, without a connection, and answers with a plain true or
  // false. Refusals therefore arrive as "ok": false and not as an "err".
  for (auto [sql, accepted] : std::vector<std::pair<std::string, bool>>{
           {"SELECT 1", true}, {"SELECT 1; SELECT 2", false}, {"INSERT INTO t VALUES (1)", false},
           {"SELECT 1 === 2", false}, {"SELECT 1::my_type", false}}) {
    EXPECT_EQ(bridge_->call("inspect_analyze_query", {{"sql", sql}})["ok"], accepted) << sql;
  }
  const std::string file = (dir_.path() / "a.sqlite").string();
  {
    auto db = sqlite::Database::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
  }
  const std::string lite = connect(sqlite_json(file));
  // The default argument is evaluated at each call, so each analysis gets a query id of its own
  // unless one is passed.
  auto analyze = [&](const std::string& connection, const std::string& sql, bool confirmed,
                     const std::string& query_id = runtime::new_uuid_v4()) {
    return bridge_->call("analyze_query", {{"connectionId", connection}, {"queryId", query_id},
                                           {"sql", sql}, {"confirmed", confirmed}}, 120s);
  };
  // The unconfirmed call on a SQLite file reports the missing confirmation, so that check comes
  // before the one on the kind of database.
  EXPECT_EQ(analyze(lite, "SELECT 1", false)["err"], "Actual query analysis requires explicit confirmation.");
  EXPECT_EQ(analyze(lite, "SELECT 1", true)["err"], "Actual execution plans currently support PostgreSQL only.");

  tessary::testing::PrivateRole role("qsplan");
  const std::string pg = connect(pg_json(role.input()));
  Json plain = analyze(pg, "SELECT 1", true);
  ASSERT_TRUE(plain.contains("ok")) << plain.dump();
  EXPECT_EQ(plain["ok"]["columns"][0]["name"], "QUERY PLAN");
  EXPECT_EQ(plain["ok"]["rows"].size(), 1u);
  EXPECT_FALSE(plain["ok"]["truncated"]);

  // The read gate refuses a set-operation chain thousands deep (its nesting limit), so the plan
  // of more than 2 MiB comes from thousands of scalar subqueries side by side in one array.
  std::string big = "SELECT ARRAY[(SELECT 1)";
  while (big.size() < 64000) big += ",(SELECT 1)";
  // The text starts with 23 characters and grows by 11 at a time until it reaches 64,000, so the
  // array holds 5,818 subqueries, each with its own part of the plan.
  big += "]";
  // 8 characters plus 19 per step reach exactly 64,000 after 3,368 steps. The text is about as
  // long as the array query, so the refusal is due to the nesting and not to the length.
  Json chain = analyze(pg, [] {
    std::string u = "SELECT 1";
    while (u.size() < 64000) u += " UNION ALL SELECT 1";
    return u;
  }(), true);
  EXPECT_EQ(chain["err"], "SQL could not be classified safely. Only supported read queries are allowed.");
  Json huge = analyze(pg, big, true);
  ASSERT_TRUE(huge.contains("ok")) << huge.dump().substr(0, 300);
  // A plan that is too large is not an error: the call succeeds with the truncated flag set and no
  // rows, rather than a plan cut off in the middle.
  EXPECT_TRUE(huge["ok"]["truncated"]);
  EXPECT_EQ(huge["ok"]["rows"], Json::array());
  // Analyses leave no backend behind, whether they succeed, are refused or are truncated.
  EXPECT_EQ(role.sessions_settled(0), 0);

  const std::string query_id = runtime::new_uuid_v4();
  int pending = bridge_->send("analyze_query", {{"connectionId", pg}, {"queryId", query_id},
                                                {"sql", "SELECT count(*) FROM generate_series(1, 2000000007)"},
                                                {"confirmed", true}});
  ASSERT_TRUE(wait_active(role.input().user, "generate_series"));
  // This cancel names just the query id, as an analysis has no session. One attempt is enough,
  // because the server was already seen running the query.
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", query_id}})["ok"].is_null());
  EXPECT_EQ(bridge_->reply(pending)["err"], "Query analysis cancelled; database session discarded.");
  EXPECT_EQ(bridge_->finish(), 0);
}

}  // namespace
