// The ClickHouse connector and tessary-bridge against a current ClickHouse engine behind the
// test server: what 18.16 lacks (the exact-value settings, exception codes, DateTime64,
// system.columns.position, data-skipping indexes) and the kills that the test server delays or
// answers without rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "../../sql/statement_ends.hpp"
#include "clickhouse_server.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "sources/clickhouse/clickhouse.hpp"
#include "sources/clickhouse/current_engine.hpp"
#include "sql/sql.hpp"
#include "support/bridge_process.hpp"
#include "support/engine_bridge.hpp"
#include "support/connect_failure_kinds.hpp"
#include "support/round_trip.hpp"
#include "support/temp_dir.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tessary::testing::clickhouse::CurrentEngine;

namespace {

const std::string kWarning =
    " Data may already have changed, and background mutations may continue even if the query is "
    "terminated. Inspect the table and system.mutations before retrying. No automatic retry was "
    "performed. ";

long& budget_comment() {
  static long n = 0;
  return n;
}

// The server is made once, by the first test that needs it, and stopped after the last test:
// left to the end of the process it would outlive the test binary.
CurrentEngine*& engine_slot() {
  static CurrentEngine* e = nullptr;
  return e;
}

class StopEngine : public ::testing::Environment {
 public:
  void TearDown() override {
    delete engine_slot();
    engine_slot() = nullptr;
  }
};
[[maybe_unused]] const auto* const stop_engine =
    ::testing::AddGlobalTestEnvironment(new StopEngine);

CurrentEngine& engine() {
  CurrentEngine*& slot = engine_slot();
  if (slot) return *slot;
  auto* made = new CurrentEngine();
  slot = made;
  made->admin("CREATE DATABASE `it's`");
  made->admin(
      "CREATE TABLE `it's`.t (id UInt32, name String, price Decimal(10, 2), ts DateTime64(3), "
      "tag LowCardinality(Nullable(String)), INDEX by_name lower(name) TYPE bloom_filter(0.01) GRANULARITY 4) "
      "ENGINE = MergeTree PRIMARY KEY id ORDER BY (id, name)");
  // The metadata budget charges the DDL, every column cell and the key texts: here the DDL,
  // "id" and "UInt32" (8) and the keys "id" and "id" (4). A comment sized from the server's own
  // DDL length makes the whole exactly 262,144 bytes.
  made->admin("CREATE TABLE `it's`.budget (id UInt32) ENGINE = MergeTree ORDER BY id COMMENT '" +
              std::string(1000, 'c') + "'");
  const long ddl = std::stol(made->admin(
      "SELECT length(create_table_query) FROM system.tables WHERE database = 'it\\'s' AND name = 'budget' FORMAT TSV"));
  budget_comment() = 1000 + (262144 - 12 - ddl);
  made->admin("DROP TABLE `it's`.budget");
  made->admin("CREATE TABLE `it's`.budget (id UInt32) ENGINE = MergeTree ORDER BY id COMMENT '" +
              std::string(budget_comment(), 'c') + "'");
  made->admin("CREATE TABLE `it's`.wide (s String) ENGINE = MergeTree ORDER BY tuple()");
  made->admin("INSERT INTO `it's`.wide SELECT repeat('x', 2200) FROM numbers(1000)");
  made->admin("CREATE TABLE `it's`.million (id UInt64, label String) ENGINE = MergeTree ORDER BY id");
  made->admin("INSERT INTO `it's`.million SELECT number, concat('row ', toString(number)) FROM numbers(1000000)");
  made->admin("CREATE TABLE `it's`.thousand (id UInt64) ENGINE = MergeTree ORDER BY id");
  made->admin("INSERT INTO `it's`.thousand SELECT number FROM numbers(1000)");
  made->admin("INSERT INTO `it's`.t VALUES (1, 'O''Brien', 1.5, '2024-05-01 10:00:00', NULL), "
              "(2, 'b', 2, '2024-05-01 10:00:00.120', 'x')");
  return *made;
}

// Polls the test server's log until a statement holding `needle` has arrived `count` times.
bool arrived(const std::string& needle, int count = 1, int tries = 400) {
  for (int i = 0; i < tries; ++i) {
    int seen = 0;
    for (const auto& r : engine().requests()) seen += r["body"].get<std::string>().find(needle) != std::string::npos;
    if (seen >= count) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

int count_of(const std::string& needle) {
  int seen = 0;
  for (const auto& r : engine().requests()) seen += r["body"].get<std::string>().find(needle) != std::string::npos;
  return seen;
}

sources::RunOutcome cancel_held(const std::string& marker) {
  auto signal = runtime::make_cancel_signal();
  sources::RunOutcome out;
  const auto in = engine().input();
  const std::string sql = "SELECT '" + marker + "' /* hold */";
  std::thread t([&] {
    out = sources::run_clickhouse_operation(
        sources::ClickHouseOperationRequest{in, signal.watcher, sql, tessary::wire::StatementMode::kRead, false, false, std::nullopt});
  });
  EXPECT_TRUE(arrived(marker));
  signal.trigger.fire();
  t.join();
  return out;
}

// Tests sharing the engine each have a scope: tables of the same name, scripted failures and the
// request log stay with the scope that made them, and another scope's user is no login for it.
TEST(ClickHouseCurrentEngine, ScopesOfTheSharedEngineStayApart) {
  CurrentEngine a, b;
  for (const auto* e : {&a, &b}) {
    e->admin("CREATE TABLE shared_name (who String) ENGINE = MergeTree ORDER BY who");
    e->admin("INSERT INTO shared_name VALUES ('" + e->user() + "')");
  }
  a.control({{"failures", {{{"match", "scripted-in-a"}, {"status", 500}, {"code", "159"}, {"body", "scripted"}}}}});
  auto read = [](const CurrentEngine& e, const std::string& sql) {
    auto signal = runtime::make_cancel_signal();
    return sources::run_clickhouse_operation(sources::ClickHouseOperationRequest{
        e.input(), signal.watcher, sql, tessary::wire::StatementMode::kRead, false, false, std::nullopt});
  };
  for (const auto* e : {&a, &b}) {
    auto r = read(*e, "SELECT who FROM shared_name");
    ASSERT_TRUE(r) << r.error().sentence;
    EXPECT_EQ(r->rows, (std::vector<tessary::wire::Row>{{e->user()}}));
  }
  EXPECT_FALSE(read(a, "SELECT 'scripted-in-a'"));
  EXPECT_TRUE(read(b, "SELECT 'scripted-in-a'"));
  auto marked = [](const CurrentEngine& e) {
    int n = 0;
    for (const auto& r : e.requests()) n += r["body"].get<std::string>().find("scripted-in-a") != std::string::npos;
    return n;
  };
  EXPECT_EQ(marked(a), 1);
  EXPECT_EQ(marked(b), 1);
  // A user that names no scope is refused, as an unknown user is.
  auto stranger = a.input();
  stranger.user = a.user() + "_elsewhere";
  auto signal = runtime::make_cancel_signal();
  auto denied = sources::run_clickhouse_operation(sources::ClickHouseOperationRequest{
      stranger, signal.watcher, "SELECT 1", tessary::wire::StatementMode::kRead, false, false, std::nullopt});
  ASSERT_FALSE(denied);
  EXPECT_EQ(marked(a), 1);
}

// Both servers end comments, literals and names where the statement-end table says. Each
// statement of the table is a SELECT of one row: the current engine answers a row per statement
// it read, 18.16 runs only a text of one statement.
TEST(ClickHouseCurrentEngine, BothServersEndStatementsWhereTheTableSays) {
  CurrentEngine current;
  for (const auto& c : sqltest::statement_end_cases()) {
    if (c.clickhouse == sqltest::kNotAsked || c.clickhouse == sqltest::kRefused) continue;
    const std::string rows = current.admin(c.text);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), c.clickhouse) << "current: " << c.text;
    if (!c.clickhouse_current_only) {
      EXPECT_EQ(tessary::testing::clickhouse::admin(c.text).has_value(), c.clickhouse == 1) << "18.16: " << c.text;
    }
  }
  // The refused form: the servers read a block comment that holds "/*" two ways.
  const std::string nested = "SELECT 1 /* /* */ , 2 -- */";
  EXPECT_EQ(current.admin(nested), "1\n");
  EXPECT_EQ(tessary::testing::clickhouse::admin(nested), "1\t2\n");
}

// The ClickHouse forms the dialect reads run on the server as written and as printed, with the
// same answer.
TEST(ClickHouseCurrentEngine, DialectFormsRunAsWrittenAndAsPrinted) {
  CurrentEngine own;
  own.admin("CREATE TABLE t (s String, arr Array(UInt8), x Tuple(UInt8, UInt8), k UInt8, i UInt8, j UInt8) "
            "ENGINE = MergeTree ORDER BY s");
  own.admin("INSERT INTO t VALUES ('a', [1, 2], (3, 4), 1, 1, 2), ('b', [5], (6, 7), 2, 3, 4)");
  own.admin("CREATE TABLE u (k UInt8, v String) ENGINE = MergeTree ORDER BY k");
  own.admin("INSERT INTO u VALUES (1, 'u')");
  own.admin("CREATE TABLE pairs (i UInt8, j UInt8) ENGINE = MergeTree ORDER BY i");
  own.admin("INSERT INTO pairs VALUES (1, 2)");
  for (const char* sql : {
           "SELECT s, a, num FROM t ARRAY JOIN arr AS a, arrayEnumerate(arr) AS num ORDER BY s, a",
           "SELECT argMin(x.1, x.2), (1, 'a').2, max(t.x.1) FROM t",
           "SELECT s, v FROM t JOIN u USING k",
           "SELECT s FROM t WHERE (i, j) IN pairs",
           "SELECT s, ts FROM t ARRAY JOIN [1, 3] AS ts ORDER BY s, ts",
           "SELECT s, a FROM t LEFT ARRAY JOIN arr AS a ORDER BY s, a",
           "SELECT s FROM t WHERE k GLOBAL IN (SELECT k FROM u) AND i GLOBAL NOT IN (5, 6)",
           "SELECT s, a FROM t ARRAY JOIN arr AS a ORDER BY s, a LIMIT 1 BY s LIMIT 3",
           "SELECT s, a FROM t ARRAY JOIN arr AS a ORDER BY s, a LIMIT 2 OFFSET 1 BY s",
       }) {
    auto ours = tessary::sql::parse_statements(sql, tessary::sql::Dialect::ClickHouse);
    ASSERT_TRUE(ours) << sql << "\n" << ours.error().message;
    const std::string printed = tessary::sql::print(ours->at(0), tessary::sql::Dialect::ClickHouse);
    const std::string written = own.admin(sql);
    EXPECT_FALSE(written.empty()) << sql;
    EXPECT_EQ(own.admin(printed), written) << printed;
  }
}

// A current server says why a connection check failed by its exception code (516, 81) or the
// TLS check by libcurl's code, whatever the sentence.
TEST(ClickHouseCurrentEngine, ConnectFailuresCarryTheirKind) {
  using Kind = sources::ConnectionFailureKind;
  auto wrong_password = engine().input();
  wrong_password.password = "not-" + wrong_password.password;
  auto untrusted = engine().input();
  untrusted.ca_certificate.reset();  // the run's CA is in no system store
  const std::vector<tessary::testing::ConnectFailureCase> cases = {
      {"wrong password", wrong_password, Kind::kLogin},
      {"unknown database", engine().input("no_such_database_here"), Kind::kNoDatabase},
      {"unverified certificate", untrusted, Kind::kTlsCertificate},
  };
  tessary::testing::expect_connect_failure_kinds(cases, [](const wire::ConnectionInput& input) {
    return sources::run_clickhouse_operation(sources::ClickHouseOperationRequest{
        input, runtime::make_cancel_signal().watcher, "SELECT 1", wire::StatementMode::kRead, false, false,
        std::nullopt});
  });
}

// The special floats are their texts and a NULL stays NULL, in the dispatcher's exact reads and in
// the reads of browsing alike (the server writes them as null unless asked to quote them).
const char* const kSpecialFloats =
    "SELECT inf, -inf, nan, NULL, toFloat32(-inf), CAST(NULL AS Nullable(Float32)), "
    "CAST(inf AS Nullable(Float64)), [inf, 1.5]";
const tessary::wire::Row kSpecialFloatCells = {"inf", "-inf", "nan", std::nullopt, "-inf", std::nullopt, "inf",
                                               R"(["inf",1.5])"};

TEST(ClickHouseCurrentEngine, InfinitiesAndNanAreTheirTextsApartFromNull) {
  for (bool exact : {true, false}) {
    auto r = sources::run_clickhouse_operation(sources::ClickHouseOperationRequest{
        engine().input(), runtime::make_cancel_signal().watcher, kSpecialFloats, wire::StatementMode::kRead, false,
        exact, std::nullopt});
    ASSERT_TRUE(r) << r.error().sentence;
    EXPECT_EQ(r->rows, (std::vector<tessary::wire::Row>{kSpecialFloatCells})) << exact;
  }
}

TEST(ClickHouseCurrentEngine, KillsTheServerDelaysOrLeavesUnconfirmed) {
  engine().control({{"killDelayMs", 6000}, {"killEmpty", false}});
  const int kills_before = count_of("KILL QUERY");
  auto timed_out = cancel_held("slow-" + runtime::new_uuid_v4());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().sentence,
            "Query cancelled; ClickHouse termination was not confirmed: ClickHouse cancellation timed out.");
  EXPECT_EQ(timed_out.error().termination_confirmed, false);
  // The guard sends one more kill once the operation has ended.
  EXPECT_TRUE(arrived("KILL QUERY", kills_before + 2));

  engine().control({{"killDelayMs", 0}, {"killEmpty", true}});
  auto empty = cancel_held("empty-" + runtime::new_uuid_v4());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().sentence,
            "Query cancelled; ClickHouse termination was not confirmed: ClickHouse did not report a finished kill status.");

  engine().control({{"killEmpty", false}});
  auto confirmed = cancel_held("fine-" + runtime::new_uuid_v4());
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().sentence, "Query cancelled; ClickHouse confirmed query termination.");
  EXPECT_EQ(confirmed.error().kind, sources::StopKind::kCancelled);
}

class ClickHouseBridge : public ::testing::Test {
 protected:
  static Json input_json(const wire::ConnectionInput& in) { return tessary::testing::connection_json(in); }
  void SetUp() override {
    engine().control({{"killDelayMs", 0}, {"killEmpty", false}, {"failures", Json::array()}});
    bridge_ = std::make_unique<tessary::testing::BridgeProcess>(tessary::testing::BridgeProcess::Options{
        home_.path() / "home", home_.path() / "data", {{"TESSARY_VAULT", "file"}}});
    Json opened = bridge_->call("connect_postgres", {{"input", input_json(engine().input("it's"))}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    connection_ = opened["ok"]["id"].get<std::string>();
    Json described = bridge_->call("describe_postgres", {{"connectionId", connection_}, {"queryId", runtime::new_uuid_v4()}});
    ASSERT_TRUE(described.contains("ok")) << described.dump().substr(0, 300);
  }
  Json manual(const std::string& sql, const std::string& mode) {
    return bridge_->call("execute_manual_query", {{"connectionId", connection_}, {"queryId", runtime::new_uuid_v4()},
                                                  {"sql", sql}, {"mode", mode}});
  }
  Json read(const std::string& sql) {
    return bridge_->call("execute_read_query", {{"connectionId", connection_}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}});
  }
  Json metadata(const std::string& table = "t") {
    return bridge_->call("table_metadata", {{"request", {{"connectionId", connection_}, {"queryId", runtime::new_uuid_v4()},
                                                         {"schema", "it's"}, {"table", table}}}});
  }

  tessary::testing::TempDir home_;
  std::unique_ptr<tessary::testing::BridgeProcess> bridge_;
  std::string connection_;
};

TEST_F(ClickHouseBridge, DiscoveryBrowseAndExactValues) {
  EXPECT_TRUE(arrived("WHERE database = 'it\\'s' ORDER BY database, table, position LIMIT 50001"));

  Json r = read("SELECT price, ts FROM t ORDER BY id");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["rows"][0], Json::array({"1.50", "2024-05-01 10:00:00"}));
  EXPECT_EQ(r["ok"]["rows"][1], Json::array({"2.00", "2024-05-01 10:00:00.120"}));
  // The read's settings, in the order the server is given them.
  std::string url;
  for (const auto& q : engine().requests()) {
    if (q["body"] == "SELECT price, ts FROM t ORDER BY id\nFORMAT JSONCompact") url = q["url"];
  }
  const std::string order[] = {"query_id=", "&max_execution_time=60", "&output_format_decimal_trailing_zeros=1",
                               "&max_result_rows=1001", "&max_result_bytes=16777216", "&result_overflow_mode=break",
                               "&max_block_size=1001", "&output_format_json_quote_denormals=1",
                               "&readonly=1"};
  std::size_t at = 0;
  for (const auto& part : order) {
    const std::size_t found = url.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << url;
    at = found;
  }

  Json plan = bridge_->call("explain_postgres", {{"connectionId", connection_}, {"queryId", runtime::new_uuid_v4()},
                                                {"sql", "SELECT id FROM t WHERE id = 1;"}});
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  EXPECT_FALSE(plan["ok"]["rows"].empty());
  EXPECT_TRUE(arrived("EXPLAIN PLAN indexes = 1 SELECT id FROM t WHERE id = 1\nFORMAT JSONCompact"));

  Json browsed = bridge_->call("browse_table", {{"request", {{"connectionId", connection_}, {"queryId", runtime::new_uuid_v4()},
                                                              {"schema", "it's"}, {"table", "t"}, {"columns", Json::array()},
                                                              {"filters", Json::array()}, {"sort", Json::array()},
                                                              {"limit", 1}, {"offset", 0}, {"count", true}}}});
  ASSERT_TRUE(browsed.contains("ok")) << browsed.dump();
  EXPECT_EQ(browsed["ok"]["result"]["rows"].size(), 1u);
  EXPECT_EQ(browsed["ok"]["hasMore"], true);
  EXPECT_EQ(browsed["ok"]["totalRows"], "2");
}

TEST_F(ClickHouseBridge, WritesAndTheirFailures) {
  Json ack = manual("INSERT INTO t (id, name, price, ts) VALUES (3, 'c', 3, now())", "commit");
  ASSERT_TRUE(ack.contains("ok")) << ack.dump();
  EXPECT_EQ(ack["ok"]["resultBytes"], 134);
  EXPECT_EQ(ack["ok"]["returnedRows"], 1);
  (void)engine().admin("ALTER TABLE `it's`.t DELETE WHERE id = 3 SETTINGS mutations_sync = 1");

  Json broken = manual("INSERT INTO t SELECT * FROM t WHERE id = = 1", "commit");
  ASSERT_TRUE(broken.contains("err")) << broken.dump();
  const std::string message = broken["err"].is_object() ? broken["err"]["message"].get<std::string>() : broken["err"].get<std::string>();
  EXPECT_TRUE(message.starts_with("ClickHouse returned HTTP 500 (code 62). Syntax error")) << message;
  EXPECT_TRUE(message.ends_with(kWarning + "Query termination was not confirmed.")) << message;
  EXPECT_TRUE(arrived("KILL QUERY"));

  // 1,000 rows of 2,200 bytes: within the row limit, but an answer beyond 2 MiB. The read stops
  // at its bound with the rows that arrived whole, as at the byte cap, and since the query may
  // still run it is killed.
  const int kills = count_of("KILL QUERY");
  Json big = read("SELECT s FROM wide");
  ASSERT_TRUE(big.contains("ok")) << big.dump().substr(0, 300);
  EXPECT_EQ(big["ok"]["truncated"], true);
  EXPECT_GT(big["ok"]["returnedRows"].get<int>(), 900);
  EXPECT_LT(big["ok"]["returnedRows"].get<int>(), 1000);
  EXPECT_EQ(big["ok"]["rows"][0][0], std::string(2200, 'x'));
  EXPECT_TRUE(arrived("KILL QUERY", kills + 1));
}

// The hard values of tests/support/round_trip_values.json that a column of their kind holds,
// each written as a ClickHouse literal in a manual INSERT of its own and read back over HTTP: the
// statement reaches the server whole (a text of 8,000 units, NUL, emoji, quotes), and a statement
// past 64 KiB is refused before anything is sent. A literal a column cannot hold is ClickHouse's
// own reading of the user's statement, which the program sends as it stands.
TEST_F(ClickHouseBridge, HardValuesRoundTripThroughManualInserts) {
  (void)engine().admin("DROP TABLE IF EXISTS `it's`.rt_manual");
  (void)engine().admin("CREATE TABLE `it's`.rt_manual (id UInt32, text Nullable(String), integer Nullable(Int64), "
                       "real Nullable(Float64), decimal Nullable(Decimal(38, 0)), date Nullable(Date32), "
                       "json Nullable(String)) ENGINE = MergeTree ORDER BY id");
  auto literal = [](const std::string& kind, const std::string& text) {
    if (kind == "integer" || kind == "real" || kind == "decimal") return text;
    std::string out = "'";
    for (char c : text) {
      if (c == '\\' || c == '\'') out += '\\';
      if (c == '\0') {
        out += "\\0";
        continue;
      }
      out += c;
    }
    return out + "'";
  };
  auto stored = [](const std::string& kind, int id) {
    std::string hex = engine().admin("SELECT hex(toString(" + kind + ")) FROM `it's`.rt_manual WHERE id = " + std::to_string(id));
    while (!hex.empty() && hex.back() == '\n') hex.pop_back();
    return tessary::testing::unhex(hex);
  };
  int id = 0;
  for (const char* kind : {"text", "integer", "real", "decimal", "date", "json"}) {
    for (const auto& v : tessary::testing::round_trip_values(kind)) {
      if (!v.fits || (std::string(kind) == "date" && (v.text < "1900" || v.text >= "2300"))) continue;
      ++id;
      const std::string sql = "INSERT INTO rt_manual (id, " + std::string(kind) + ") VALUES (" + std::to_string(id) + ", " +
                              literal(kind, v.text) + ")";
      Json r = manual(sql, "commit");
      const std::string where = std::string(kind) + ", " + v.name;
      if (sql.size() > 65536) {
        EXPECT_NE(r.dump().find("Enter one ClickHouse statement up to 64 KiB."), std::string::npos) << where << ": " << r.dump().substr(0, 300);
        EXPECT_EQ(stored(kind, id), "") << where;
        continue;
      }
      ASSERT_TRUE(r.contains("ok")) << where << ": " << r.dump().substr(0, 300);
      const std::string got = stored(kind, id);
      if (std::string(kind) == "real") {
        const double want = std::strtod(v.text.c_str(), nullptr), read = std::strtod(got.c_str(), nullptr);
        EXPECT_TRUE(read == want && std::signbit(read) == std::signbit(want)) << where << ": " << got;
      } else {
        EXPECT_EQ(got.size(), v.text.size()) << where;
        EXPECT_TRUE(got == v.text) << where << ": " << got.substr(0, 80);
      }
    }
  }
}

// A read stops at its row cap and says so, and a result of exactly the cap was not cut. The
// server ends a row-capped answer itself, so nothing is left to kill.
TEST_F(ClickHouseBridge, CappedReadsStopAtTheirCapAndSaySo) {
  const int kills = count_of("KILL QUERY");
  Json many = read("SELECT * FROM million");
  ASSERT_TRUE(many.contains("ok")) << many.dump().substr(0, 300);
  EXPECT_EQ(many["ok"]["returnedRows"], 1000);
  EXPECT_EQ(many["ok"]["truncated"], true);
  Json exact = read("SELECT * FROM thousand");
  ASSERT_TRUE(exact.contains("ok")) << exact.dump().substr(0, 300);
  EXPECT_EQ(exact["ok"]["returnedRows"], 1000);
  EXPECT_EQ(exact["ok"]["truncated"], false);
  // A kill would be on its way by now (it starts as the capped read ends).
  EXPECT_EQ(count_of("KILL QUERY"), kills);
}

TEST_F(ClickHouseBridge, MetadataKeysPermissionsAndLogin) {
  Json m = metadata();
  ASSERT_TRUE(m.contains("ok")) << m.dump();
  const Json& indexes = m["ok"]["indexes"]["value"];
  ASSERT_EQ(indexes.size(), 3u) << indexes.dump();
  EXPECT_EQ(indexes[0]["name"], "PRIMARY KEY (not unique)");
  EXPECT_EQ(indexes[0]["definition"], "id");
  EXPECT_EQ(indexes[1]["name"], "ORDER BY (not unique)");
  EXPECT_EQ(indexes[1]["definition"], "id, name");
  EXPECT_EQ(indexes[2]["definition"], "lower(name) TYPE bloom_filter(0.01) GRANULARITY 4");
  EXPECT_EQ(indexes[2]["columns"], Json::array({nullptr}));
  EXPECT_EQ(m["ok"]["columns"]["value"][4]["nullable"], true);  // LowCardinality(Nullable(String))
  EXPECT_EQ(m["ok"]["objectKind"]["value"], "table");

  engine().control({{"failures", {{{"match", "system.data_skipping_indices"}, {"status", 403}, {"code", "+497"}}}}});
  Json denied = metadata();
  ASSERT_TRUE(denied.contains("ok")) << denied.dump();
  EXPECT_EQ(denied["ok"]["indexes"]["reason"], "Data-skipping index details require permission for this account.");
  EXPECT_EQ(denied["ok"]["columns"]["status"], "available");
  // The failure carries its kind beside the user's sentence; the metadata decides by the kind.
  auto index_read = [] {
    auto signal = runtime::make_cancel_signal();
    return sources::run_clickhouse_operation_classified(sources::ClickHouseOperationRequest{
        engine().input(), signal.watcher, "SELECT name FROM system.data_skipping_indices", tessary::wire::StatementMode::kRead,
        false, false, std::nullopt});
  };
  auto denied_read = index_read();
  ASSERT_FALSE(denied_read);
  EXPECT_EQ(denied_read.error().failure, sources::ClickHouseFailure::kPermissionDenied);
  EXPECT_EQ(denied_read.error().stop.sentence, sources::kClickHousePermissionDenied);
  engine().control({{"failures", {{{"match", "system.data_skipping_indices"}, {"status", 403}, {"code", "497x"}}}}});
  Json malformed = metadata();
  ASSERT_TRUE(malformed.contains("err")) << malformed.dump();
  EXPECT_EQ(malformed["err"], "ClickHouse returned HTTP 403.");
  auto other = index_read();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().failure, sources::ClickHouseFailure::kOther);
  engine().control({{"failures", Json::array()}});

  Json at_bound = metadata("budget");
  ASSERT_TRUE(at_bound.contains("ok")) << at_bound.dump().substr(0, 300);
  engine().admin("DROP TABLE `it's`.budget");
  engine().admin("CREATE TABLE `it's`.budget (id UInt32) ENGINE = MergeTree ORDER BY id COMMENT '" +
                 std::string(budget_comment() + 1, 'c') + "'");
  EXPECT_EQ(metadata("budget")["err"], "Table metadata exceeded its bound.");

  EXPECT_EQ(bridge_->call("query_session_open", {{"connectionId", connection_}, {"ownerId", "h1-owner"}})["err"],
            "Persistent Query sessions are not supported for ClickHouse connections yet.");
  Json edit_context = bridge_->call(
      "table_edit_context", {{"request", {{"connectionId", connection_}, {"schema", "it's"}, {"table", "budget"}}}});
  EXPECT_EQ(edit_context["ok"]["eligible"], false) << edit_context.dump();
  EXPECT_EQ(edit_context["ok"]["reason"], "Native staged row editing is unavailable for ClickHouse connections.");
  Json add_column = {{"connectionId", connection_},
                     {"source", "clickhouse"},
                     {"schema", "it's"},
                     {"table", "budget"},
                     {"operation",
                      {{"kind", "addColumn"},
                       {"column", {{"name", "x"}, {"dataType", "integer"}, {"nullable", false}, {"primary", false},
                                   {"default", {{"kind", "integer"}, {"value", 0}}}}}}}};
  EXPECT_EQ(bridge_->call("schema_change_preview", {{"request", add_column}})["err"],
            "Schema changes are currently supported for PostgreSQL, SQLite, MySQL and MariaDB.");

  auto wrong = engine().input("it's");
  wrong.password = "not-the-password-h1";
  Json refused = bridge_->call("connect_postgres", {{"input", input_json(wrong)}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_NE(refused.dump().find("ClickHouse login denied (code 516). Check user and password."), std::string::npos)
      << refused.dump();
  bridge_->finish();
  for (const auto& line : bridge_->lines()) EXPECT_EQ(line.dump().find("not-the-password-h1"), std::string::npos);
  EXPECT_EQ(bridge_->stderr_text().find("not-the-password-h1"), std::string::npos);
  EXPECT_EQ(bridge_->stderr_text().find(engine().password()), std::string::npos);
}

}  // namespace
