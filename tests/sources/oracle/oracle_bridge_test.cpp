// Oracle through tessary-bridge: without any client (the loader's sentences), and with the
// scripted stand-in of the access layer (what is sent, in which order, and what comes back).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "oracle_script.hpp"
#include "runtime/uuid.hpp"
#include "support/engine_bridge.hpp"
#include "support/round_trip.hpp"

using namespace tessary;
using namespace tessary::testing;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// Compared whole with the reply, so any change of wording in the loader's sentence must be made
// here too. The adjacent literals join without a separator, so the blank at the end of the first
// piece is part of the text.
const std::string kNoClient =
    "Oracle Instant Client could not be loaded. Install the matching architecture's Oracle Instant Client Basic "
    "package and configure its library path before launching Tessary.";

// Every test here starts its own bridge through start(). A test may start several in a row, and
// each earlier one is ended with finish() first.
class OracleBridge : public EngineBridge {
 protected:
  void SetUp() override {}  // each test starts its bridge
  // script_ belongs to this class and would be destroyed before the inherited bridge_. Dropping
  // the bridge here reverses that order, so the process never outlives the script it works from.
  void TearDown() override { bridge_.reset(); }  // before the script it reads
  // Starts the bridge; with a script the stand-in answers, without one the real loader does.
  void start(std::optional<Json> answers, std::map<std::string, std::string> env = {},
             const Json& settings = Json::object()) {
    if (answers) {
      // A second start replaces the script, so calls() then reports on the new bridge only. The
      // path has to be in env before env is moved into the base call.
      script_ = OracleScript(dir_.path(), std::move(*answers), settings);
      env["TESSARY_TEST_ORACLE_DOUBLE"] = script_->path().string();
    }
    // The qualified name is needed because this start hides the one of the base class.
    EngineBridge::start(std::move(env));
  }
  std::string connect(const Json& input = oracle_input()) { return connect_ok(input); }
  // Each call gets a fresh query id. The whole reply comes back, with either "ok" or "err" in it,
  // so that a test can check both outcomes.
  Json manual(const std::string& id, const std::string& sql, const std::string& mode) {
    return bridge_->call("execute_manual_query",
                         {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}, {"mode", mode}});
  }
  Json test_connection(const Json& input) { return bridge_->call("test_connection", {{"input", input}, {"savedId", nullptr}}); }

  // Empty when a bridge was started without answers. Tests may use script_-> only after a start
  // that passed some.
  std::optional<OracleScript> script_;
};

TEST_F(OracleBridge, WithoutAClientEveryPathSaysWhatToInstall) {
  // The default folder exists but holds no library. The first case therefore gets as far as the
  // loader and fails there, and the second shows that a bad configured folder does not fall back
  // to this one.
  std::filesystem::create_directories(dir_.path() / "home" / ".tessary" / "instantclient");
  struct Case {
    std::map<std::string, std::string> env;
    Json input;
    std::string expect;
  };
  // This input is paired with the missing client folder on purpose. If the folder were looked at
  // first, the reply would be the directory sentence and not the one about inline PEM.
  Json with_ca = oracle_input();
  with_ca["caCertificate"] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  with_ca["tls"] = true;
  const std::vector<Case> cases = {
      {{}, oracle_input(), kNoClient},
      // A configured folder that is missing wins over the default folder, which exists.
      {{{"TESSARY_ORACLE_CLIENT_DIR", (dir_.path() / "missing").string()}}, oracle_input(),
       "Configured Oracle Instant Client directory is unavailable."},
      // The inline CA is refused before any library is touched.
      {{{"TESSARY_ORACLE_CLIENT_DIR", (dir_.path() / "missing").string()}}, with_ca,
       "Oracle TCPS uses a configured Oracle wallet; inline PEM is unsupported."},
  };
  // The environment is handed over when a bridge starts, so each case needs its own process, and
  // that process must end with 0 before the next one begins.
  for (const auto& c : cases) {
    start(std::nullopt, c.env);
    // Indexing a missing key of a non-const Json adds a null. A reply without "err" therefore
    // fails the comparison, with the input printed, and does not throw.
    EXPECT_EQ(test_connection(c.input)["err"], c.expect) << c.input.dump();
    EXPECT_EQ(bridge_->finish(), 0);
  }
}

TEST_F(OracleBridge, ManualReadsAreReadOnlyBoundedAndRolledBack) {
  Json rows = Json::array();
  // 1500 rows are more than the 1000 a manual read returns, so the same answer serves the
  // truncated read and the refused commit.
  for (int i = 0; i < 1500; ++i) rows.push_back(Json::array({std::to_string(i), "5"}));
  // An answer applies to statements that contain its "when" text. The four-element column lists
  // stay JSON arrays; a braced list made only of two-element lists that begin with a string would
  // turn into an object.
  start(Json::array({
      {{"when", "FROM big"}, {"columns", {{"ID", "NUMBER", 10, 0}, {"PRICE", "NUMBER", 10, 2}}}, {"rows", rows}},
      {{"when", "UPDATE t"}, {"rowCount", 3}},
  }));
  Json input = oracle_input();
  input["host"] = "::1";
  const std::string id = connect(input);

  Json read = manual(id, "SELECT id, price FROM big", "read");
  ASSERT_TRUE(read.contains("ok")) << read.dump().substr(0, 300);
  // Of the 1500 scripted rows 1000 arrive, and the flag tells that some were cut. The price
  // scripted as "5" comes back as "5.00" because its column has scale 2.
  EXPECT_EQ(read["ok"]["rows"].size(), 1000u);
  EXPECT_EQ(read["ok"]["truncated"], true);
  EXPECT_EQ(read["ok"]["rows"][0], Json::array({"0", "5.00"}));
  EXPECT_EQ(read["ok"]["columns"][1]["dataType"], "numeric");

  // The same oversized result in commit mode is an error and not a cut result: a statement whose
  // result was not read to its end is not committed.
  Json cut = manual(id, "SELECT id, price FROM big", "commit");
  EXPECT_EQ(cut["err"], "Result exceeded its limit; Oracle changes rolled back.");

  // A sequence's pseudo-column steps the sequence: the read is refused before anything is sent
  // (an earlier connection may still close meanwhile, so closes are not counted).
  auto opened_calls = [&] {
    // The comparison yields 0 or 1, so n counts the calls other than closes. calls() is asked
    // again on each use, which makes the counts before and after comparable.
    size_t n = 0;
    for (const auto& c : script_->calls()) n += c["call"] != "close";
    return n;
  };
  const size_t sent = opened_calls();
  // The message repeats the name as the query spelled it, quotes included, so both the plain and
  // the quoted form have to be recognised.
  const std::pair<std::string, std::string> sequences[] = {{"SELECT seq.NEXTVAL FROM dual", "seq.NEXTVAL"},
                                                           {"SELECT \"SEQ\".\"CURRVAL\" FROM dual", "\"SEQ\".\"CURRVAL\""}};
  for (const auto& [sql, name] : sequences) {
    EXPECT_EQ(manual(id, sql, "read")["err"], "Function " + name + " is not supported in read-only queries.");
  }
  EXPECT_EQ(opened_calls(), sent);

  // The final ";" is not sent: the recorded statement below is "UPDATE t SET a = 1". The row count
  // arrives as a string, "3" for the scripted 3.
  Json update = manual(id, "UPDATE t SET a = 1;", "commit");
  ASSERT_TRUE(update.contains("ok")) << update.dump();
  EXPECT_EQ(update["ok"]["affectedRows"], "3");
  // The process is ended before its calls are examined, so the record can no longer grow while it
  // is checked.
  EXPECT_EQ(bridge_->finish(), 0);

  auto calls = script_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["call"], "connect");
  EXPECT_EQ(calls[0]["sql"], "tcp://[::1]:1521/ORCL?connect_timeout=5&transport_connect_timeout=5");
  // The manual worker sets no session formats.
  for (const auto& c : calls) EXPECT_EQ(c.value("sql", "").find("ALTER SESSION"), std::string::npos) << c.dump();
  // sequence_of gives the steps around a statement that contains the text. The optional number
  // picks the occurrence from 0, so the read is the first and the commit below, with 1, the
  // second.
  EXPECT_EQ(script_->sequence_of("FROM big"),
            (std::vector<std::string>{"SET TRANSACTION READ ONLY", "SELECT id, price FROM big", "rollback"}));
  // The cut commit: the statement, a rollback, no commit.
  auto second = script_->sequence_of("FROM big", 1);
  EXPECT_EQ(second, (std::vector<std::string>{"SELECT id, price FROM big", "rollback"}));
  // A commit within the limit ends in "commit" and, unlike the read, has no SET TRANSACTION READ
  // ONLY before it.
  EXPECT_EQ(script_->sequence_of("UPDATE t"), (std::vector<std::string>{"UPDATE t SET a = 1", "commit"}));
}

TEST_F(OracleBridge, PlansUseTheirOwnIdentifierAndLeaveNoRowsBehind) {
  // Only the reading of the plan is scripted. EXPLAIN PLAN has no answer of its own and still
  // succeeds, so a scripted answer is needed only where rows, counts, errors or delays matter.
  start(Json::parse(R"([{"when": "DBMS_XPLAN", "columns": [["PLAN_TABLE_OUTPUT", "VARCHAR2"]],
                         "rows": [["Plan hash value: 1"], ["| 0 | SELECT STATEMENT |"]]}])"));
  const std::string id = connect();
  Json plan = bridge_->call("explain_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                 {"sql", "SELECT * FROM orders"}});
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  EXPECT_NE(plan.dump().find("SELECT STATEMENT"), std::string::npos) << plan.dump();
  EXPECT_EQ(bridge_->finish(), 0);

  auto steps = script_->sequence_of("EXPLAIN PLAN");
  // Four session formats at 0 to 3, EXPLAIN PLAN at 4, the reading of the plan at 5 and the
  // rollback at 6. The count is asserted because the fixed indexes below depend on it.
  ASSERT_EQ(steps.size(), 7u) << Json(steps).dump();
  EXPECT_EQ(steps[0].rfind("ALTER SESSION SET NLS_NUMERIC_CHARACTERS", 0), 0u);  // the four formats first
  const std::string& explain = steps[4];
  ASSERT_EQ(explain.rfind("EXPLAIN PLAN SET STATEMENT_ID='ts_", 0), 0u) << explain;
  // The text up to and including the opening quote, EXPLAIN PLAN SET STATEMENT_ID=', has 31
  // characters. The identifier has 27, "ts_" and 24 hex digits, so the closing quote stands at 31
  // + 27 = 58, where the next check begins.
  const std::string plan_id = explain.substr(31, 27);
  EXPECT_TRUE(std::all_of(plan_id.begin() + 3, plan_id.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << plan_id;
  EXPECT_EQ(explain.substr(58), "' FOR SELECT * FROM orders");
  // The rollback removes the rows that EXPLAIN PLAN wrote to the plan table.
  EXPECT_EQ(steps[6], "rollback");
  for (const auto& c : script_->calls()) {
    if (c.value("sql", "").find("DBMS_XPLAN") != std::string::npos) {
      // The identifier written by EXPLAIN PLAN must be the one bound when the plan is read;
      // otherwise the read could show another statement's rows.
      EXPECT_EQ(c["binds"], Json::array({plan_id}));
    }
  }
}

// A plan whose EXPLAIN the server holds: cancelled, the Oracle call is broken; left alone, the
// plan ends at its 15 seconds (on a clock ten times as fast), not at the call time-out.
TEST_F(OracleBridge, AHeldPlanEndsByItsCancelOrItsTimeLimit) {
  // Two minutes is far beyond the 15 second limit of a plan, so neither half of the test can end
  // because the statement finished by itself.
  const Json held = Json::parse(R"([{"when": "EXPLAIN PLAN", "delayMs": 120000}])");
  // send returns at once with a number that reply() later takes. A plain call would block until
  // the plan ended and leave no chance to cancel it.
  auto explain = [&](const std::string& id, const std::string& query) {
    return bridge_->send("explain_postgres", {{"connectionId", id}, {"queryId", query}, {"sql", "SELECT * FROM t"}});
  };
  // "explain" is a name made up for this helper: it counts statements that begin with EXPLAIN
  // PLAN. Any other name is compared with the recorded kind of call, such as "break".
  auto calls_named = [&](const std::string& name) {
    size_t n = 0;
    for (const auto& c : script_->calls()) {
      n += c["call"] == name || (name == "explain" && c.value("sql", "").starts_with("EXPLAIN PLAN"));
    }
    return n;
  };
  start(held);
  const std::string id = connect();
  const std::string query = runtime::new_uuid_v4();
  const int pending = explain(id, query);
  for (int i = 0; i < 2000 && calls_named("explain") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls_named("explain"), 1u);
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", query}}).contains("ok"));
  EXPECT_EQ(bridge_->reply(pending)["err"], "Query plan cancelled; Oracle read interrupted.");
  // The reply to the cancelled plan may come before the break is recorded, so the break is waited
  // for as well and not read just once.
  for (int i = 0; i < 2000 && calls_named("break") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls_named("break"), 1u);
  EXPECT_EQ(bridge_->finish(), 0);

  // At ten times the speed the 15 second limit passes in about 1.5 real seconds. The new start
  // also brings a new script, so the calls of the first half are gone.
  start(held, {{"TESSARY_TEST_CLOCK_SPEED", "10"}});
  const std::string again = connect();
  Json timed_out = bridge_->reply(explain(again, runtime::new_uuid_v4()));
  EXPECT_EQ(timed_out["err"], "Query plan timed out.") << timed_out.dump();
  EXPECT_EQ(bridge_->finish(), 0);
}

// A slot whose lock a holder broke: the plan's job and the session's statements answer the
// area's sentence, and neither the plan nor the statement is sent.
TEST_F(OracleBridge, ABrokenSlotAnswersItsAreasSentence) {
  start(Json::array(), {}, {{"failWhileHeld", true}});
  const std::string id = connect();
  Json plan = bridge_->call("explain_postgres",
                            {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", "SELECT * FROM t"}});
  EXPECT_EQ(plan["err"], "Oracle cancellation state unavailable.") << plan.dump();

  Json opened = bridge_->call("query_session_open", {{"connectionId", id}, {"ownerId", "doc"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  // The session is addressed by its id together with the same owner and connection it was opened
  // with.
  Json e{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "doc"}, {"connectionId", id},
         {"queryId", runtime::new_uuid_v4()}, {"allowWrite", false},
         {"statements", Json::array({Json{{"sql", "SELECT a FROM t"}, {"parameters", Json::array()}}})},
         {"limits", nullptr}};
  Json r = bridge_->call("query_session_execute", e);
  // A lost session is reported inside "ok", as a status with an error object, while the failed
  // plan above answers with a top-level "err". A caller has to look at both places.
  EXPECT_EQ(r["ok"]["status"], "lost") << r.dump();
  EXPECT_EQ(r["ok"]["error"]["message"], "Oracle session unavailable.") << r.dump();
  EXPECT_EQ(r["ok"]["error"]["kind"], "lost") << r.dump();
  EXPECT_EQ(bridge_->finish(), 0);
  // Neither the plan nor the statement was sent.
  for (const auto& c : script_->calls()) EXPECT_EQ(c.value("sql", "").find("FROM t"), std::string::npos) << c.dump();
}

TEST_F(OracleBridge, SessionsSettleEachStatementAndAreDiscardedOnCancel) {
  // "SELECT a FROM t" matches neither entry and runs unscripted. The 60 second delay keeps the
  // statement on "held" running long enough to be cancelled.
  start(Json::parse(R"([{"when": "UPDATE t", "rowCount": 2},
                        {"when": "FROM held", "columns": [["A", "NUMBER"]], "rows": [["1"]], "delayMs": 60000}])"));
  const std::string connection = connect();
  // EXPECT is used here because the ASSERT macros return without a value and cannot stand in a
  // lambda that returns one. The result holds the three fields that later execute and cancel
  // requests start from.
  auto open = [&](const std::string& owner) {
    Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", owner}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    return Json{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", owner}, {"connectionId", connection}};
  };
  // Copies the session's fields, so one set of ids serves many requests. The new query id stays
  // readable in the result, which the cancel further down needs.
  auto request = [&](const Json& on, const std::string& sql, Json parameters = Json::array()) {
    Json e = on;
    e["queryId"] = runtime::new_uuid_v4();
    e["allowWrite"] = true;
    e["statements"] = Json::array({Json{{"sql", sql}, {"parameters", std::move(parameters)}}});
    e["limits"] = nullptr;
    return e;
  };
  Json ids = open("doc");
  // The integer travels as text in the request and is also bound as text: the recorded binds are
  // ["7"].
  Json updated = bridge_->call("query_session_execute", request(ids, "UPDATE t SET a = :1", Json::parse(R"([{"kind": "integer", "value": "7"}])")));
  ASSERT_TRUE(updated.contains("ok")) << updated.dump();
  EXPECT_EQ(updated["ok"]["statements"][0]["affectedRows"], "2") << updated.dump();
  Json selected = bridge_->call("query_session_execute", request(ids, "SELECT a FROM t"));
  ASSERT_TRUE(selected.contains("ok")) << selected.dump();
  EXPECT_EQ(script_->sequence_of("UPDATE t").back(), "rollback");
  auto steps = script_->sequence_of("UPDATE t");
  // The first four steps are the session's formats and are skipped. Each statement is settled on
  // its own: the UPDATE by a commit, the SELECT by a rollback, although both requests allow
  // writes.
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 4, steps.end()),
            (std::vector<std::string>{"UPDATE t SET a = :1", "commit", "SELECT a FROM t", "rollback"}));
  for (const auto& c : script_->calls()) {
    if (c.value("sql", "") == "UPDATE t SET a = :1") {
      EXPECT_EQ(c["binds"], Json::array({"7"}));
    }
  }

  // A binary parameter is refused before anything runs. An earlier connection may still close
  // meanwhile, so closes are not counted.
  auto opened_calls = [&] {
    size_t n = 0;
    for (const auto& c : script_->calls()) n += c["call"] != "close";
    return n;
  };
  // Taken after the earlier statements were answered, so an equal count afterwards proves that the
  // refused parameter caused no new call.
  const size_t before = opened_calls();
  Json binary = bridge_->call("query_session_execute",
                              request(ids, "SELECT :1 FROM dual", Json::parse(R"([{"kind": "bytes", "value": "0001"}])")));
  EXPECT_NE(binary.dump().find("Binary bind parameters are not supported in Oracle Query sessions yet."), std::string::npos)
      << binary.dump();
  EXPECT_EQ(opened_calls(), before);

  // A cancelled statement discards the session; the next step says so.
  Json held = request(ids, "SELECT a FROM held");
  // Sent without waiting, since the cancel has to go out while this statement is still held.
  const int pending = bridge_->send("query_session_execute", held);
  auto running = [&] {
    for (const auto& c : script_->calls()) {
      if (c.value("sql", "") == "SELECT a FROM held") return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !running(); ++i) std::this_thread::sleep_for(10ms);
  // Without a statement under way the cancel would take another path, and the checks for a
  // discarded session would prove nothing.
  ASSERT_TRUE(running());
  // A cancel names the session and also the query, so it carries the id of the held request and
  // not a new one.
  Json cancel = ids;
  cancel["queryId"] = held["queryId"];
  bridge_->call("query_session_cancel", cancel);
  Json r = bridge_->reply(pending, 60s);
  // The session feature words the cancel itself and refuses the lost session's next step.
  EXPECT_EQ(r["ok"]["status"], "lost") << r.dump();
  EXPECT_EQ(r["ok"]["error"]["kind"], "cancelled") << r.dump();
  // The old ids are used again on purpose. The discarded session is refused with a top-level "err"
  // and is not quietly replaced by a new one.
  Json next = bridge_->call("query_session_execute", request(ids, "SELECT 1 FROM dual"));
  EXPECT_TRUE(next.contains("err")) << next.dump();
  EXPECT_EQ(bridge_->finish(), 0);
  auto calls = script_->calls();
  // Shows that the cancel reached the Oracle call itself and was not only a matter of no longer
  // waiting for the answer.
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Json& c) { return c["call"] == "break"; }));
}

// The dictionary answers of one table APP.ORDERS (ID NUMBER(10), NAME VARCHAR2(40)).
Json orders_dictionary() {
  // The delimiter j is needed because the DDL text contains )" and would end a plain raw string.
  // Two unique indexes are given, one of them UNUSABLE, so that the choice between them can be
  // tested.
  return Json::parse(R"j([
    {"when": "all_tab_columns", "columns": [["OWNER", "VARCHAR2"], ["TABLE_NAME", "VARCHAR2"], ["COLUMN_NAME", "VARCHAR2"],
       ["DATA_TYPE", "VARCHAR2"], ["NULLABLE", "VARCHAR2"]],
     "rows": [["APP", "ORDERS", "ID", "NUMBER", "N"], ["APP", "ORDERS", "NAME", "VARCHAR2", "Y"]]},
    {"when": "FROM all_objects", "columns": [["OBJECT_TYPE", "VARCHAR2"]], "rows": [["TABLE"]]},
    {"when": "FROM all_tab_cols c", "columns": [["COLUMN_NAME", "VARCHAR2"], ["DATA_TYPE", "VARCHAR2"],
       ["DATA_PRECISION", "NUMBER"], ["DATA_SCALE", "NUMBER"], ["CHAR_LENGTH", "NUMBER"], ["NULLABLE", "VARCHAR2"],
       ["DATA_DEFAULT", "VARCHAR2"], ["VIRTUAL_COLUMN", "VARCHAR2"], ["IDENTITY_COLUMN", "VARCHAR2"], ["COMMENTS", "VARCHAR2"]],
     "rows": [["ID", "NUMBER", "10", null, "0", "N", null, "NO", "NO", null],
              ["NAME", "VARCHAR2", null, null, "40", "Y", null, "NO", "NO", "who"]]},
    {"when": "FROM all_indexes i", "columns": [["INDEX_NAME", "VARCHAR2"], ["COLUMN_NAME", "VARCHAR2"],
       ["UNIQUENESS", "VARCHAR2"], ["STATUS", "VARCHAR2"], ["COLUMN_POSITION", "NUMBER"]],
     "rows": [["UX_ID_NAME", "ID", "UNIQUE", "VALID", "1"], ["UX_ID_NAME", "NAME", "UNIQUE", "VALID", "2"],
              ["UX_NAME", "NAME", "UNIQUE", "UNUSABLE", "1"]]},
    {"when": "DBMS_METADATA", "columns": [["DDL", "CLOB"]], "rows": [["CREATE TABLE \"APP\".\"ORDERS\" (...)"]]}
  ])j");
}

TEST_F(OracleBridge, MetadataAndBrowsePagesFromTheDictionary) {
  Json answers = orders_dictionary();
  // A browse asks for one row more than its limit. The page of 50 therefore matches "FETCH NEXT 51
  // ROWS" and the page of 10 matches "FETCH NEXT 11 ROWS", which lets one script answer the two
  // pages differently.
  answers.push_back(Json::parse(R"({"when": "FETCH NEXT 51 ROWS", "columns": [["ID", "NUMBER"], ["NAME", "VARCHAR2"]],
                                    "rows": [["201", "b"]]})"));
  answers.push_back(Json::parse(R"({"when": "FETCH NEXT 11 ROWS", "error": "ORA-01466: unable to read data - table definition has changed"})"));
  start(answers);
  const std::string id = connect();
  Json described = bridge_->call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}});
  ASSERT_TRUE(described.contains("ok")) << described.dump().substr(0, 300);

  Json meta = bridge_->call("table_metadata", {{"request", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                            {"schema", "APP"}, {"table", "ORDERS"}}}});
  ASSERT_TRUE(meta.contains("ok")) << meta.dump();
  EXPECT_EQ(meta["ok"]["objectKind"]["value"], "table");
  // The dictionary row has precision 10 and no scale, and the missing scale is shown as 0. The
  // length of the text column below comes from CHAR_LENGTH, 40.
  EXPECT_EQ(meta["ok"]["columns"]["value"][0]["dataType"], "NUMBER(10,0)");
  EXPECT_EQ(meta["ok"]["columns"]["value"][1]["dataType"], "VARCHAR2(40)");
  // The valid unique index becomes a constraint; the unusable one does not.
  EXPECT_EQ(meta["ok"]["constraints"]["value"],
            Json::parse(R"([{"name":"UX_ID_NAME","kind":"unique","columns":["ID","NAME"],"definition":null}])"));
  EXPECT_EQ(meta["ok"]["ddl"]["value"], "CREATE TABLE \"APP\".\"ORDERS\" (...)");

  // Empty columns, filters and sort ask for the plain table. With count false the request wants
  // the page alone, so limit and offset are all that varies.
  auto browse = [&](int limit, int offset) {
    return bridge_->call("browse_table", {{"request", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                       {"schema", "APP"}, {"table", "ORDERS"}, {"columns", Json::array()},
                                                       {"filters", Json::array()}, {"sort", Json::array()},
                                                       {"limit", limit}, {"offset", offset}, {"count", false}}}});
  };
  Json page = browse(50, 200);
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  EXPECT_EQ(page["ok"]["result"]["rows"], Json::parse(R"([["201","b"]])"));
  auto steps = script_->sequence_of("FETCH NEXT 51 ROWS");
  // The steps are read from the end, where the last three belong to the page itself; the assertion
  // keeps those indexes in range.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[steps.size() - 3], "SET TRANSACTION READ ONLY");
  EXPECT_NE(steps[steps.size() - 2].find(" FROM \"APP\".\"ORDERS\""), std::string::npos) << steps[steps.size() - 2];
  EXPECT_NE(steps[steps.size() - 2].find(" OFFSET 200 ROWS FETCH NEXT 51 ROWS ONLY"), std::string::npos);
  // Written in capitals here, unlike the "rollback" that ends a manual query. The comparison is
  // exact, so the two spellings must not be swapped.
  EXPECT_EQ(steps.back(), "ROLLBACK");

  // A definition changed under the read: one more run, a second later, and its answer stands.
  Json changed = browse(10, 0);
  // The scripted error is the same on every run, so the repeat fails as well and its error is the
  // answer. Only the ORA number is passed on, not the server's text.
  EXPECT_EQ(changed["err"], "Oracle rejected the operation (ORA-01466). Check query, service and account permissions.");
  // Occurrence 1, the second run, exists, and occurrence 2 does not: the repeat happens exactly
  // once. An empty sequence means that there was no such occurrence.
  EXPECT_FALSE(script_->sequence_of("FETCH NEXT 11 ROWS", 1).empty());
  EXPECT_TRUE(script_->sequence_of("FETCH NEXT 11 ROWS", 2).empty());
  EXPECT_EQ(bridge_->finish(), 0);
}

// The type is the neutral "integer", which the expected DDL below turns into NUMBER(38). Only the
// column name differs between the cases.
Json add_column(const std::string& connection, const std::string& name) {
  return Json{{"connectionId", connection}, {"source", "oracle"}, {"schema", "APP"}, {"table", "ORDERS"},
              {"operation", {{"kind", "addColumn"},
                             {"column", {{"name", name}, {"dataType", "integer"}, {"nullable", true}, {"primary", false}}}}},
              {"confirmed", true}};
}

TEST_F(OracleBridge, SchemaChangesTellRefusedFromUnconfirmedDdl) {
  Json answers = orders_dictionary();
  // The quoted name in "when" ties each error to one column. ORA-00955 is an answer from the
  // server, so the change certainly failed. ORA-03113 is a lost connection, after which the DDL
  // may or may not have taken effect. QTY matches neither and succeeds.
  answers.push_back(Json::parse(R"({"when": "ADD (\"TAKEN\"", "error": "ORA-00955: name is already used by an existing object"})"));
  answers.push_back(Json::parse(R"({"when": "ADD (\"LOST\"", "error": "ORA-03113: end-of-file on communication channel"})"));
  start(answers);
  const std::string id = connect();
  ASSERT_TRUE(bridge_->call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}}).contains("ok"));
  struct Case {
    std::string column;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"QTY", R"({"status":"applied","message":"Oracle DDL applied with an implicit commit. It cannot be rolled back."})"},
      {"TAKEN", R"({"status":"failed","message":"Oracle rejected the operation (ORA-00955). Check query, service and account permissions."})"},
      {"LOST", R"({"status":"unknown","message":"Oracle DDL outcome could not be confirmed. Refresh the schema before retrying."})"},
      // Exact names: the dictionary's ID is taken, so the check refuses before any DDL.
      {"ID", R"({"status":"failed","message":"That column already exists."})"},
  };
  // The order matters: ID follows LOST, so the last case also shows that the connection id still
  // works after a broken channel.
  for (const auto& c : cases) {
    Json r = bridge_->call("schema_change_apply", {{"request", add_column(id, c.column)}});
    // The dumps are compared as text. That works because ordered_json keeps the order of the keys,
    // so the fields of a reply must also stay in this order.
    EXPECT_EQ(r["ok"].dump(), c.expect) << r.dump();
  }
  EXPECT_EQ(bridge_->finish(), 0);
  std::vector<std::string> ddl;
  for (const auto& c : script_->calls()) {
    const std::string sql = c.value("sql", "");
    // The prefix includes TABLE so that the ALTER SESSION statements for the formats are left out.
    if (sql.rfind("ALTER TABLE", 0) == 0) ddl.push_back(sql);
  }
  // Three statements for four requests: ID never got as far as DDL, and the lost one was not sent
  // a second time.
  EXPECT_EQ(ddl, (std::vector<std::string>{"ALTER TABLE \"APP\".\"ORDERS\" ADD (\"QTY\" NUMBER(38))",
                                           "ALTER TABLE \"APP\".\"ORDERS\" ADD (\"TAKEN\" NUMBER(38))",
                                           "ALTER TABLE \"APP\".\"ORDERS\" ADD (\"LOST\" NUMBER(38))"}));
}

TEST_F(OracleBridge, EditsLockCheckEveryRowAndCommitOnlyWhole) {
  // These answers go in front of the dictionary's. The first gives the table its primary key on
  // ID, which the edit context must then report as its only key column.
  Json answers = Json::array();
  answers.push_back(Json::parse(R"j({"when": "c.constraint_type IN ('P','U','C')", "columns": [["CONSTRAINT_NAME", "VARCHAR2"],
      ["CONSTRAINT_TYPE", "VARCHAR2"], ["COLUMN_NAME", "VARCHAR2"], ["SEARCH_CONDITION_VC", "VARCHAR2"], ["INDEX_NAME", "VARCHAR2"]],
      "rows": [["PK_ORDERS", "P", "ID", null, "PK_ORDERS"]]})j"));
  // Every key lookup finds the first row as it was staged.
  answers.push_back(Json::parse(R"({"when": "FETCH FIRST 2 ROWS ONLY", "columns": [["ID", "NUMBER"], ["NAME", "VARCHAR2"]],
                                    "rows": [["1", "a"]]})"));
  // One affected row is what an update by key should report.
  answers.push_back(Json::parse(R"({"when": "UPDATE \"APP\".\"ORDERS\"", "rowCount": 1})"));
  for (const auto& a : orders_dictionary()) answers.push_back(a);
  start(answers);
  const std::string id = connect();
  ASSERT_TRUE(bridge_->call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}}).contains("ok"));
  Json ctx = bridge_->call("table_edit_context", {{"request", {{"connectionId", id}, {"schema", "APP"}, {"table", "ORDERS"}}}});
  ASSERT_TRUE(ctx.contains("ok")) << ctx.dump();
  EXPECT_EQ(ctx["ok"]["keyColumns"], Json::array({"ID"})) << ctx.dump();

  // "original" is the whole row as the user loaded it, key included, and "values" holds only what
  // changes. The original is what lets the service notice that a row was changed meanwhile.
  auto update = [](const std::string& key, const std::string& name, const std::string& to) {
    return Json{{"kind", "update"}, {"original", {{"ID", key}, {"NAME", name}}}, {"values", {{"NAME", to}}}};
  };
  auto apply = [&](Json changes) {
    return bridge_->call("table_edit_apply", {{"request", {{"connectionId", id}, {"schema", "APP"}, {"table", "ORDERS"},
                                                           {"changes", std::move(changes)}, {"confirmed", true}}}});
  };
  // The second row changed since it was loaded: nothing of the batch is kept.
  Json conflict = apply(Json::array({update("1", "a", "x"), update("2", "b", "y")}));
  ASSERT_TRUE(conflict.contains("ok")) << conflict.dump();
  EXPECT_EQ(conflict["ok"]["status"], "conflict");
  // The index counts from 0. The lookup always returns ("1", "a"), so the first change matches its
  // original, while the second expects ("2", "b") and fails.
  EXPECT_EQ(conflict["ok"]["changeIndex"], 1);
  EXPECT_EQ(conflict["ok"]["message"], "The row changed since it was loaded; refresh before applying edits.");
  auto steps = script_->sequence_of("IN EXCLUSIVE MODE");
  ASSERT_GE(steps.size(), 5u);
  // After the four session formats the table is locked before any row is checked, so no other
  // session can change a row between its check and its update. WAIT 2 gives up after two seconds
  // if the lock is taken.
  EXPECT_EQ(steps[4], "LOCK TABLE \"APP\".\"ORDERS\" IN EXCLUSIVE MODE WAIT 2");
  EXPECT_EQ(steps.back(), "rollback");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "commit"), 0);

  // The first change of the failed batch, now alone. It can start from "a" again because nothing
  // of that batch was kept.
  Json applied = apply(Json::array({update("1", "a", "x")}));
  EXPECT_EQ(applied["ok"].dump(), R"j({"status":"applied","affectedRows":"1"})j") << applied.dump();
  // Occurrence 1 is the lock of the second batch; occurrence 0 belongs to the conflict above.
  EXPECT_EQ(script_->sequence_of("IN EXCLUSIVE MODE", 1).back(), "commit");
  for (const auto& c : script_->calls()) {
    if (c.value("sql", "").rfind("UPDATE", 0) == 0) {
      // The new value comes first, then the original key and the original name.
      EXPECT_EQ(c["binds"], Json::parse(R"(["x","1","a"])")) << c.dump();
    }
  }
  EXPECT_EQ(bridge_->finish(), 0);
}

// APP.ORDERS ("Name" VARCHAR2(40), "Total" NUMBER(10,2)) and APP.DOCS (a CLOB), as the import reads them.
Json import_dictionary() {
  // The DOCS entry carries a "bind" and stands before the general one with the same "when", which
  // would fit DOCS too. The mixed-case names only work if the SQL keeps them in quotes. "FROM
  // APP.ORDERS" without quotes matches the export's query as typed.
  return Json::parse(R"j([
    {"when": "all_tab_columns", "columns": [["OWNER", "VARCHAR2"], ["TABLE_NAME", "VARCHAR2"], ["COLUMN_NAME", "VARCHAR2"],
       ["DATA_TYPE", "VARCHAR2"], ["NULLABLE", "VARCHAR2"]],
     "rows": [["APP", "ORDERS", "Name", "VARCHAR2", "Y"], ["APP", "ORDERS", "Total", "NUMBER", "Y"],
              ["APP", "DOCS", "BODY", "CLOB", "Y"]]},
    {"when": "FROM all_objects", "columns": [["OBJECT_TYPE", "VARCHAR2"]], "rows": [["TABLE"]]},
    {"when": "FROM all_tab_cols c", "bind": "DOCS", "columns": [["COLUMN_NAME", "VARCHAR2"], ["DATA_TYPE", "VARCHAR2"],
       ["DATA_PRECISION", "NUMBER"], ["DATA_SCALE", "NUMBER"], ["CHAR_LENGTH", "NUMBER"], ["NULLABLE", "VARCHAR2"],
       ["DATA_DEFAULT", "VARCHAR2"], ["VIRTUAL_COLUMN", "VARCHAR2"], ["IDENTITY_COLUMN", "VARCHAR2"], ["COMMENTS", "VARCHAR2"]],
     "rows": [["BODY", "CLOB", null, null, "0", "Y", null, "NO", "NO", null]]},
    {"when": "FROM all_tab_cols c", "columns": [["COLUMN_NAME", "VARCHAR2"], ["DATA_TYPE", "VARCHAR2"],
       ["DATA_PRECISION", "NUMBER"], ["DATA_SCALE", "NUMBER"], ["CHAR_LENGTH", "NUMBER"], ["NULLABLE", "VARCHAR2"],
       ["DATA_DEFAULT", "VARCHAR2"], ["VIRTUAL_COLUMN", "VARCHAR2"], ["IDENTITY_COLUMN", "VARCHAR2"], ["COMMENTS", "VARCHAR2"]],
     "rows": [["Name", "VARCHAR2", null, null, "40", "Y", null, "NO", "NO", null],
              ["Total", "NUMBER", "10", "2", "22", "Y", null, "NO", "NO", null]]},
    {"when": "INSERT INTO", "rowCount": 1},
    {"when": "FROM APP.ORDERS", "columns": [["Name", "VARCHAR2"], ["Total", "NUMBER", 10, 2]], "rows": [["a", "1.5"], [null, "2"]]}
  ])j");
}

TEST_F(OracleBridge, ImportsInsertEachRecordAndExportsStreamTheQuery) {
  // The folder is made before the bridge starts, since TMPDIR must name an existing directory. It
  // keeps the temporary files inside the test's own folder.
  std::filesystem::create_directories(dir_.path() / "tmp");
  start(import_dictionary(), {{"TMPDIR", (dir_.path() / "tmp").string()}});
  const std::string id = connect();
  // An ineligible target asks for no file.
  auto open = [&](const std::string& table, const std::optional<std::string>& content) {
    const auto chosen = dir_.path() / (table + ".csv");
    if (content) {
      // The unnamed stream is closed at the end of this statement, so the file is complete before
      // its path is handed over. The answer goes out ahead of the call that opens the dialog,
      // because that call waits for it.
      std::ofstream(chosen) << *content;
      bridge_->send_line(Json{{"dialogAnswer", chosen.string()}}.dump());
    }
    return bridge_->call("transfer_import_open", {{"request", {{"connectionId", id}, {"schema", "APP"}, {"table", table},
                                                               {"format", "csv"}}}});
  };
  Json docs = open("DOCS", std::nullopt);
  ASSERT_TRUE(docs.contains("ok")) << docs.dump();
  EXPECT_EQ(docs["ok"]["eligible"], false);
  EXPECT_EQ(docs["ok"]["reason"], "This table contains unsupported import types; use reviewed SQL.");

  // The header is in lower case and the columns are not. That does no harm, as the mappings below
  // go by position. The second record holds \N, the null token given at the start of the import.
  Json orders = open("ORDERS", "name,total\na,1.5\nb,\\N\n");
  ASSERT_TRUE(orders.contains("ok")) << orders.dump();
  ASSERT_EQ(orders["ok"]["eligible"], true) << orders.dump();
  Json started = bridge_->call("transfer_import_start",
                               {{"request", {{"token", orders["ok"]["token"]},
                                             {"mappings", Json::parse(R"([{"sourceIndex":0,"targetColumn":"Name"},
                                                                           {"sourceIndex":1,"targetColumn":"Total"}])")},
                                             {"nullToken", "\\N"}, {"confirmed", true}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string job = started["ok"]["jobId"];
  Json final;
  // Asks for up to 6000 rounds of 10 ms, about a minute. An error reply ends the loop too, and
  // then the status check below fails and prints it.
  for (int i = 0; i < 6000; ++i) {
    final = bridge_->call("transfer_import_status", {{"jobId", job}});
    if (!final.contains("ok") || final["ok"]["status"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(final["ok"]["status"], "completed") << final.dump();
  EXPECT_EQ(final["ok"]["rows"], "2");
  auto steps = script_->sequence_of("INSERT INTO");
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps[4], "LOCK TABLE \"APP\".\"ORDERS\" IN EXCLUSIVE MODE WAIT 2");
  EXPECT_EQ(steps.back(), "commit");
  std::vector<Json> inserts;
  for (const auto& c : script_->calls()) {
    if (c.value("sql", "").rfind("INSERT", 0) == 0) inserts.push_back(c);
  }
  // One INSERT for each record and none for the header line.
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(inserts[0]["sql"], "INSERT INTO \"APP\".\"ORDERS\" (\"Name\", \"Total\") VALUES (:1, :2)");
  EXPECT_EQ(inserts[0]["binds"], Json::parse(R"(["a","1.5"])"));
  // The \N of the second record is bound as a real null and not as two characters.
  EXPECT_EQ(inserts[1]["binds"], Json::parse(R"(["b",null])"));

  // The export runs the query without its final ";" in a read-only transaction.
  const auto dest = dir_.path() / "orders.csv";
  bridge_->send_line(Json{{"dialogAnswer", dest.string()}}.dump());
  Json exported = bridge_->call("transfer_export_start",
                                {{"request", {{"connectionId", id}, {"sql", "SELECT * FROM APP.ORDERS;"}, {"format", "csv"}}}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  Json done;
  for (int i = 0; i < 6000; ++i) {
    // The export's "ok" is the job id itself, while the import's is an object with a jobId field.
    done = bridge_->call("transfer_export_status", {{"jobId", exported["ok"]}});
    if (!done.contains("ok") || done["ok"]["status"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done["ok"]["status"], "completed") << done.dump();
  std::ifstream in(dest);
  std::stringstream text;
  text << in.rdbuf();
  // The file begins with a UTF-8 byte order mark and its lines end in CR LF. Values are quoted and
  // null is a bare \N, which keeps it apart from text. The number stays "1.5" despite scale 2,
  // unlike the padded "5.00" of a manual read.
  EXPECT_EQ(text.str(), "\xEF\xBB\xBF\"Name\",\"Total\"\r\n\"a\",\"1.5\"\r\n\\N,\"2\"\r\n");
  auto exporting = script_->sequence_of("FROM APP.ORDERS");
  // Only the last three steps are compared, so whatever came before the export's transaction does
  // not matter.
  EXPECT_EQ(std::vector<std::string>(exporting.end() - 3, exporting.end()),
            (std::vector<std::string>{"SET TRANSACTION READ ONLY", "SELECT * FROM APP.ORDERS", "rollback"}));
  EXPECT_EQ(bridge_->finish(), 0);
}

// The text hard values of tests/support/round_trip_values.json imported through the stand-in of
// the access layer, which stands in for the engine: each record's text reaches it whole, bound as
// its text (NUL, 100,000 UTF-16 units, line breaks and quotes included), the empty text as empty.
TEST_F(OracleBridge, ImportsBindEveryHardTextWhole) {
  namespace tt = tessary::testing;
  std::filesystem::create_directories(dir_.path() / "tmp");
  start(import_dictionary(), {{"TMPDIR", (dir_.path() / "tmp").string()}});
  const std::string id = connect();
  const auto values = tt::round_trip_values("text");
  std::string csv = "name,total\n";
  // csv_field puts each value into CSV form, so separators, quotes and line breaks inside it stay
  // part of one field. The second column is a constant that is valid for the NUMBER target.
  for (const auto& v : values) csv += tt::csv_field(v.text) + ",1\n";
  const auto chosen = dir_.path() / "ORDERS.csv";
  // Binary mode keeps the bytes as they are. In text mode some platforms rewrite line breaks, and
  // the values under test would change before the import saw them.
  std::ofstream(chosen, std::ios::binary) << csv;
  bridge_->send_line(Json{{"dialogAnswer", chosen.string()}}.dump());
  Json orders = bridge_->call("transfer_import_open", {{"request", {{"connectionId", id}, {"schema", "APP"}, {"table", "ORDERS"},
                                                                    {"format", "csv"}}}});
  ASSERT_TRUE(orders.contains("ok") && orders["ok"]["eligible"] == true) << orders.dump().substr(0, 300);
  Json started = bridge_->call("transfer_import_start",
                               {{"request", {{"token", orders["ok"]["token"]},
                                             {"mappings", Json::parse(R"([{"sourceIndex":0,"targetColumn":"Name"},
                                                                           {"sourceIndex":1,"targetColumn":"Total"}])")},
                                             {"confirmed", true}}}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  Json final;
  for (int i = 0; i < 6000; ++i) {
    final = bridge_->call("transfer_import_status", {{"jobId", started["ok"]["jobId"]}});
    if (!final.contains("ok") || final["ok"]["status"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(final["ok"]["status"], "completed") << final.dump();
  std::vector<Json> binds;
  for (const auto& c : script_->calls()) {
    if (c.value("sql", "").rfind("INSERT", 0) == 0) binds.push_back(c["binds"]);
  }
  // The values are compared by position below, which only makes sense, and only stays in range,
  // when each record led to exactly one INSERT.
  ASSERT_EQ(binds.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both texts, one of which
    // can be 100,000 units long. The value's name and 80 characters of what was bound are enough
    // to find it.
    EXPECT_TRUE(binds[i][0] == Json(values[i].text)) << values[i].name << ": " << binds[i][0].dump().substr(0, 80);
  }
  EXPECT_EQ(bridge_->finish(), 0);
}

}  // namespace
