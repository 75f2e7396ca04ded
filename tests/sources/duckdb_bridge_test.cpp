// DuckDB files through tessary-bridge: the file registry's access modes, the lock-down of file
// access, manual queries with their limits, cancellation and time limit, query sessions, browsing,
// table metadata and schema discovery.
#include <duckdb.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "runtime/uuid.hpp"
#include "support/bridge_process.hpp"
#include "support/duckdb_file.hpp"
#include "support/engine_bridge.hpp"
#include "support/stored_settings.hpp"
#include "support/temp_dir.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using tessary::testing::BridgeProcess;
using tessary::testing::make_duckdb_file;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;

namespace {

const std::string kAccessMode =
    "This DuckDB file is already open with a different access mode. Close its other Tessary "
    "connections first.";
const std::string kRejected =
    "DuckDB rejected the operation. Check SQL, parameter types, constraints and file access.";
const std::string kLongRead = "SELECT count(*) FROM big a, big b, big c";

Json duck_json(const std::string& file, bool read_only = false) {
  wire::ConnectionInput in;
  in.source = wire::Source::kDuckdb;
  in.database = file;
  in.read_only = read_only;
  return tessary::testing::connection_json(in);
}

}  // namespace

namespace duckdb_bridge {

class DuckDbBridge : public tessary::testing::EngineBridge {
 protected:
  void SetUp() override {
    file_ = (dir_.path() / "shop.duckdb").string();
    make_duckdb_file(file_,
                     "CREATE SCHEMA other_schema;"
                     "CREATE TABLE other_schema.parent (id INTEGER PRIMARY KEY);"
                     "CREATE TABLE items (id INTEGER PRIMARY KEY, email VARCHAR, "
                     "\"a\"\"b\" INTEGER, "
                     "seen TIME, doubled INTEGER GENERATED ALWAYS AS (id * 2) VIRTUAL);"
                     "INSERT INTO items (id, email, \"a\"\"b\", seen) VALUES (1, 'x@y', 7, NULL), (2, 'z@y', 8, NULL);"
                     "CREATE TABLE other_schema.child (id INTEGER, parent_id INTEGER REFERENCES other_schema.parent(id));"
                     "CREATE TABLE big AS SELECT i FROM range(10000) r(i);"
                     "CREATE TABLE times (id INTEGER, seen TIME); INSERT INTO times VALUES (1, TIME '01:00:00');"
                     "CREATE VIEW item_emails AS SELECT id, email FROM items;"
                     "CREATE TABLE extremes AS SELECT * FROM (VALUES "
                     "(1, TIMESTAMP '294247-01-10 04:00:54.775806', 'infinity'::TIMESTAMPTZ, 'infinity'::DATE, '1011'::BIT),"
                     "(2, '-infinity'::TIMESTAMP, '-infinity'::TIMESTAMPTZ, DATE '5877642-06-25 (BC)', '0'::BIT)"
                     ") v(id, ts, tz, d, b);");
    EngineBridge::SetUp();
  }
  std::string connect(const std::string& file, bool read_only = false) {
    return connect_ok(duck_json(file, read_only));
  }
  Json manual(const std::string& connection, const std::string& sql, const std::string& mode,
              const std::string& id = runtime::new_uuid_v4()) {
    return bridge_->call("execute_manual_query",
                         {{"connectionId", connection}, {"queryId", id}, {"sql", sql}, {"mode", mode}});
  }
  // Polls until a read of `connection` succeeds (the other access mode's leases are gone). On an
  // idle machine this takes well under a second; the bound leaves room for a loaded CI machine.
  bool opens_within(const std::string& connection, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
      if (read(connection, "SELECT 1").contains("ok")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The CPU time the bridge process has used, as the kernel counts it (utime and stime, the
  // 14th and 15th fields of its stat line).
  std::chrono::milliseconds bridge_cpu() const {
    std::ifstream stat("/proc/" + std::to_string(bridge_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0ms;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoll(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  // Polls until the bridge has computed for half a second of CPU beyond `before`: far more than
  // opening the file and preparing a statement take, so the long statement is running in DuckDB
  // (an interrupt that reached it before it started could be lost). A loaded machine only makes
  // this take longer.
  bool statement_runs(std::chrono::milliseconds before) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (bridge_cpu() - before >= 500ms) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  Json session_ids(const std::string& session, const std::string& connection) {
    return Json{{"sessionId", session}, {"ownerId", owners_.at(session)}, {"connectionId", connection}};
  }
  std::string open_session(const std::string& connection) {
    const std::string owner = "doc" + std::to_string(owners_.size());
    Json r = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", owner}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    const std::string id = r.contains("ok") ? r["ok"].value("sessionId", "") : "";
    owners_[id] = owner;
    return id;
  }
  Json execute_args(const std::string& session, const std::string& connection, Json statements,
                    bool allow_write = true) {
    Json a = session_ids(session, connection);
    a["queryId"] = runtime::new_uuid_v4();
    a["allowWrite"] = allow_write;
    a["statements"] = std::move(statements);
    a["limits"] = nullptr;
    return a;
  }
  Json execute(const std::string& session, const std::string& connection, Json statements) {
    return bridge_->call("query_session_execute", execute_args(session, connection, std::move(statements)), 120s);
  }
  static Json sql(std::initializer_list<std::string> texts) {
    Json out = Json::array();
    for (const auto& t : texts) out.push_back({{"sql", t}});
    return out;
  }

  std::map<std::string, std::string> owners_;
  std::string file_;
};

}  // namespace duckdb_bridge

using duckdb_bridge::DuckDbBridge;

namespace {

}  // namespace

TEST_F(DuckDbBridge, AccessModesSymlinksDeletedFilesAndLockDown) {
  const std::string link = (dir_.path() / "link.duckdb").string();
  std::filesystem::create_symlink(file_, link);
  const std::string ro = connect(file_, true);
  const std::string rw = connect(link, false);
  const std::string session = open_session(ro);
  EXPECT_EQ(read(rw, "SELECT 1")["err"], kAccessMode);
  EXPECT_EQ(manual(rw, "SELECT 1", "read")["err"], kAccessMode);
  ASSERT_TRUE(bridge_->call("query_session_close", session_ids(session, ro))["ok"].is_null());
  Json ok = read(rw, "SELECT count(*) AS n FROM items");
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["rows"], Json::parse(R"([["2"]])"));

  // File access from SQL is off: nothing is read, nothing is created.
  const std::string csv = (dir_.path() / "secret.csv").string();
  tessary::testing::write_file(csv, "a\n1\n");
  EXPECT_EQ(manual(rw, "CREATE TABLE leak AS SELECT * FROM read_csv('" + csv + "')", "commit")["err"], kRejected);
  EXPECT_EQ(read(rw, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'leak'")["ok"]["rows"],
            Json::parse(R"([["0"]])"));

  // A file deleted after connecting is refused and never created again.
  const std::string gone_file = (dir_.path() / "gone.duckdb").string();
  make_duckdb_file(gone_file, "CREATE TABLE t (a INTEGER)");
  const std::string gone = connect(gone_file);
  std::filesystem::remove(gone_file);
  EXPECT_TRUE(read(gone, "SELECT 1").contains("err"));
  EXPECT_TRUE(manual(gone, "CREATE TABLE u (a INTEGER)", "commit").contains("err"));
  EXPECT_FALSE(std::filesystem::exists(gone_file));
}

TEST_F(DuckDbBridge, ManualQueryLimitsErrorsAndPlans) {
  const std::string c = connect(file_);
  Json big = read(c, "SELECT * FROM big LIMIT 1001");
  ASSERT_TRUE(big.contains("ok")) << big.dump().substr(0, 300);
  EXPECT_EQ(big["ok"]["rows"].size(), 1000u);
  EXPECT_EQ(big["ok"]["truncated"], true);
  EXPECT_EQ(manual(c, "INSERT INTO other_schema.parent SELECT i FROM range(10, 1011) r(i) RETURNING id", "commit")["err"],
            "Result exceeded its limit; DuckDB changes rolled back.");
  EXPECT_EQ(read(c, "SELECT count(*) FROM other_schema.parent")["ok"]["rows"], Json::parse(R"([["0"]])"));
  Json binder = manual(c, "SELECT missing_column FROM items", "read");
  const std::string head = "DuckDB rejected the query (Binder Error). ";
  ASSERT_TRUE(binder.contains("err")) << binder.dump();
  const std::string sentence = binder["err"];
  EXPECT_EQ(sentence.rfind(head, 0), 0u) << sentence;
  EXPECT_GT(sentence.size(), head.size());
  EXPECT_EQ(sentence.find('\n'), std::string::npos);
  Json committed = manual(c, "INSERT INTO other_schema.parent VALUES (1), (2)", "commit");
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  EXPECT_EQ(committed["ok"]["affectedRows"], "2");
  Json plan = bridge_->call("explain_postgres", {{"connectionId", c}, {"queryId", runtime::new_uuid_v4()},
                                              {"sql", "SELECT * FROM items"}});
  EXPECT_TRUE(plan.contains("ok")) << plan.dump().substr(0, 300);
}

TEST_F(DuckDbBridge, CancelAndTimeLimitAnswerAtOnceAndLetGoOfTheFile) {
  const std::string rw = connect(file_);
  const std::string ro = connect(file_, true);
  const std::string id = runtime::new_uuid_v4();
  const auto cpu = bridge_cpu();
  int call = bridge_->send("execute_manual_query",
                           {{"connectionId", rw}, {"queryId", id}, {"sql", kLongRead}, {"mode", "commit"}});
  // Cancel once the statement runs.
  ASSERT_TRUE(statement_runs(cpu));
  for (int i = 0; i < 400; ++i) {
    Json c = bridge_->call("cancel_read_query", {{"queryId", id}});
    if (c.contains("ok")) break;
    std::this_thread::sleep_for(25ms);
  }
  Json r = bridge_->reply(call, 5s);
  EXPECT_EQ(r["err"], "Query cancelled. Verify the outcome if commit was in progress before retrying.");
  EXPECT_TRUE(opens_within(ro, 10s));

  ASSERT_NO_FATAL_FAILURE(tessary::testing::store_query_time_limit(*bridge_, dir_.path() / "data", 1));
  const auto start = std::chrono::steady_clock::now();
  Json timed = read(ro, kLongRead);
  ASSERT_TRUE(timed.contains("err")) << timed.dump();
  EXPECT_EQ(timed["err"].get<std::string>().rfind("Query stopped after 1 ", 0), 0u) << timed.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(opens_within(rw, 10s));
}

TEST_F(DuckDbBridge, SessionsTransactionsParametersAndCancel) {
  const std::string c = connect(file_);
  const std::string other = connect(file_);
  const std::string s = open_session(c);
  auto count = [&] { return read(other, "SELECT count(*) FROM other_schema.parent")["ok"]["rows"][0][0]; };
  ASSERT_TRUE(execute(s, c, sql({"INSERT INTO other_schema.parent VALUES (1)"})).contains("ok"));
  EXPECT_EQ(count(), "1");
  Json a = session_ids(s, c);
  a["action"] = "begin";
  ASSERT_TRUE(bridge_->call("query_session_transaction", a).contains("ok"));
  Json inside = execute(s, c, sql({"INSERT INTO other_schema.parent VALUES (2)"}));
  ASSERT_TRUE(inside.contains("ok")) << inside.dump();
  EXPECT_EQ(inside["ok"]["statements"][0]["affectedRows"], "1");
  EXPECT_EQ(count(), "1");
  a["action"] = "commit";
  ASSERT_TRUE(bridge_->call("query_session_transaction", a).contains("ok"));
  EXPECT_EQ(count(), "2");

  // 2^127 is refused by the session layer before DuckDB sees it: the session stays.
  Json big_int = execute(s, c, Json::array({{{"sql", "SELECT ?::HUGEINT"},
                                             {"parameters", {{{"kind", "integer"}, {"value", "170141183460469231731687303715884105728"}}}}}}));
  EXPECT_EQ(big_int["ok"]["error"]["message"], "Integer parameters must be exact base-10 integers.") << big_int.dump();
  ASSERT_TRUE(execute(s, c, sql({"SELECT 1"})).contains("ok"));
  // A numeric of 39 significant digits is refused by the DuckDB path: the session is lost.
  Json wide = execute(s, c, Json::array({{{"sql", "SELECT ?"},
                                          {"parameters", {{{"kind", "numeric"}, {"value", "123456789012345678901234567890123456789"}}}}}}));
  EXPECT_EQ(wide["ok"]["error"]["message"], "DuckDB decimal parameters support at most 38 digits and scale 38.")
      << wide.dump();
  EXPECT_EQ(wide["ok"]["status"], "lost");

  // A statement DuckDB rejects makes the session lost, also inside a transaction.
  const std::string s2 = open_session(c);
  Json b2 = session_ids(s2, c);
  b2["action"] = "begin";
  ASSERT_TRUE(bridge_->call("query_session_transaction", b2).contains("ok"));
  Json bad = execute(s2, c, sql({"SELECT missing_column FROM items"}));
  EXPECT_EQ(bad["ok"]["error"]["message"].get<std::string>().rfind("DuckDB rejected the query (Binder Error). ", 0), 0u)
      << bad.dump();
  EXPECT_EQ(bad["ok"]["status"], "lost") << bad.dump();

  // Cancel of a long statement: the session layer's sentence, and the statement stops.
  const std::string s3 = open_session(c);
  Json args = execute_args(s3, c, sql({kLongRead}));
  const auto cpu = bridge_cpu();
  int pending = bridge_->send("query_session_execute", args);
  ASSERT_TRUE(statement_runs(cpu));
  Json cancel = session_ids(s3, c);
  cancel["queryId"] = args["queryId"];
  Json cancelled;
  for (int i = 0; i < 400; ++i) {
    cancelled = bridge_->call("query_session_cancel", cancel);
    if (!(cancelled.contains("err") && cancelled["err"] == "That query is not running in this session.")) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(cancelled["ok"].is_null()) << cancelled.dump();
  Json r = bridge_->reply(pending, 30s);
  EXPECT_EQ(r["ok"]["error"]["message"],
            "Query cancelled; the native session was discarded. A write may have an uncertain outcome.")
      << r.dump();
  // The statement stopped: the file has no lease left, so it opens read-only.
  bool opened = false;
  for (int i = 0; i < 100 && !opened; ++i) {
    opened = bridge_->call("connect_postgres", {{"input", duck_json(file_, true)}}).contains("ok");
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(opened);
}

TEST_F(DuckDbBridge, BrowseMetadataAndDiscovery) {
  const std::string c = connect(file_);
  Json described = bridge_->call("describe_postgres", {{"connectionId", c}, {"queryId", runtime::new_uuid_v4()}});
  ASSERT_TRUE(described.contains("ok")) << described.dump().substr(0, 300);
  auto browse = [&](const std::string& table, Json filters, Json sort) {
    return bridge_->call("browse_table", {{"request", {{"connectionId", c}, {"queryId", runtime::new_uuid_v4()},
                                                       {"schema", "main"}, {"table", table},
                                                       {"columns", Json::array()}, {"filters", filters},
                                                       {"sort", sort}, {"limit", 1}, {"offset", 0},
                                                       {"count", true}}}});
  };
  Json page = browse("items", Json::array({{{"column", "a\"b"}, {"operator", "gte"}, {"value", "7"}}}),
                     Json::array({{{"column", "a\"b"}, {"direction", "desc"}}}));
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  const std::string text = page["ok"]["sql"];
  EXPECT_NE(text.find("\"a\"\"b\" >= ?"), std::string::npos) << text;
  EXPECT_NE(text.find("ORDER BY \"a\"\"b\" DESC"), std::string::npos) << text;
  EXPECT_EQ(page["ok"]["totalRows"], "2");
  EXPECT_EQ(page["ok"]["hasMore"], true);
  EXPECT_EQ(browse("times", Json::array(), Json::array())["err"],
            "DuckDB time values are not supported by table browsing; inspect them with SQL instead.");

  auto metadata = [&](const std::string& schema, const std::string& table) {
    return bridge_->call("table_metadata", {{"request", {{"connectionId", c}, {"queryId", runtime::new_uuid_v4()},
                                                         {"schema", schema}, {"table", table}}}});
  };
  Json view = metadata("main", "item_emails");
  ASSERT_TRUE(view.contains("ok")) << view.dump();
  EXPECT_EQ(view["ok"]["objectKind"]["value"], "view");
  for (const auto& col : view["ok"]["columns"]["value"]) EXPECT_EQ(col["generated"], true);
  Json child = metadata("other_schema", "child");
  ASSERT_TRUE(child.contains("ok")) << child.dump();
  const auto& rel = child["ok"]["relationships"]["value"];
  ASSERT_EQ(rel.size(), 1u) << child.dump();
  EXPECT_EQ(rel[0]["to"]["schema"], "other_schema");
  EXPECT_EQ(rel[0]["to"]["table"], "parent");
  Json items = metadata("main", "items");
  ASSERT_TRUE(items.contains("ok")) << items.dump();
  int primary = 0, primary_index = 0;
  for (const auto& k : items["ok"]["constraints"]["value"]) primary += k["kind"] == "primary";
  for (const auto& i : items["ok"]["indexes"]["value"]) primary_index += i["primary"] == true;
  EXPECT_EQ(primary, 1);
  EXPECT_EQ(primary_index, 1);
  std::vector<std::string> generated;
  for (const auto& col : items["ok"]["columns"]["value"]) {
    if (col["generated"] == true) generated.push_back(col["name"]);
  }
  EXPECT_EQ(generated, std::vector<std::string>{"doubled"});
}

// The largest instant, the infinities and BIT strings read as the values they are on every
// path that shows rows: a read, a query session and a browse page.
TEST_F(DuckDbBridge, ExtremeTimesAndBitsOnEveryPath) {
  const std::string c = connect(file_);
  const Json result = Json::parse(R"([["1","294247-01-10 04:00:54.775806","infinity","infinity","1011"],)"
                                  R"(["2","-infinity","-infinity","-5877641-06-25","0"]])");
  const std::string select = "SELECT * FROM extremes ORDER BY id";
  EXPECT_EQ(read(c, select)["ok"]["rows"], result);
  const std::string s = open_session(c);
  Json executed = execute(s, c, sql({select}));
  EXPECT_EQ(executed["ok"]["statements"][0]["result"]["rows"], result) << executed.dump();
  ASSERT_TRUE(bridge_->call("describe_postgres", {{"connectionId", c}, {"queryId", runtime::new_uuid_v4()}}).contains("ok"));
  Json page = bridge_->call("browse_table", {{"request", {{"connectionId", c}, {"queryId", runtime::new_uuid_v4()},
                                                          {"schema", "main"}, {"table", "extremes"},
                                                          {"columns", Json::array()}, {"filters", Json::array()},
                                                          {"sort", Json::array({{{"column", "id"}, {"direction", "asc"}}})},
                                                          {"limit", 10}, {"offset", 0}, {"count", false}}}});
  EXPECT_EQ(page["ok"]["result"]["rows"],
            Json::parse(R"([["1","294247-01-10T04:00:54.775806+00:00","infinity","infinity","1011"],)"
                        R"(["2","-infinity","-infinity","-5877641-06-25","0"]])"))
      << page.dump();
}

namespace {

bool maps_duckdb(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libduckdb.so") != std::string::npos) return true;
  }
  return false;
}

// The path of a shared object this test process has loaded, by its file name.
std::filesystem::path loaded_object(const std::string& name) {
  std::pair<std::string, std::filesystem::path> want{name, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        auto& w = *static_cast<std::pair<std::string, std::filesystem::path>*>(out);
        const std::filesystem::path object = info->dlpi_name ? info->dlpi_name : "";
        if (object.filename() != w.first) return 0;
        w.second = object;
        return 1;
      },
      &want);
  return want.second;
}

}  // namespace

// DuckDB is mapped on the first DuckDB connection, not when the bridge starts.
TEST_F(DuckDbBridge, TheLibraryIsLoadedOnFirstUse) {
  ASSERT_TRUE(bridge_->call("app_info").contains("ok"));
  EXPECT_FALSE(maps_duckdb(bridge_->pid()));
  const std::string id = connect(file_);
  Json ok = read(id, "SELECT count(*) AS n FROM items");
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["rows"], Json::parse(R"([["2"]])"));
  EXPECT_TRUE(maps_duckdb(bridge_->pid()));
}

// A libduckdb.so that lacks DuckDB's functions refuses every DuckDB use with one sentence, and
// the bridge goes on serving.
TEST(DuckDbLibrary, AnUnusableLibraryAnswersOneSentence) {
  TempDir dir;
  // A real shared object that is not DuckDB: the C library's small libdl stub.
  const std::filesystem::path stub = loaded_object("libdl.so.2");
  ASSERT_FALSE(stub.empty());
  const auto libs = dir.path() / "libs";
  std::filesystem::create_directories(libs);
  std::filesystem::copy_file(stub, libs / "libduckdb.so");
  const std::string file = (dir.path() / "shop.duckdb").string();
  make_duckdb_file(file, "CREATE TABLE t (a INTEGER)");

  BridgeProcess bridge(BridgeProcess::Options{
      dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}, {"LD_LIBRARY_PATH", libs.string()}}});
  Json r = bridge.call("connect_postgres", {{"input", duck_json(file)}});
  EXPECT_EQ(r["err"], "DuckDB library could not be loaded.") << r.dump();
  EXPECT_TRUE(bridge.call("app_info").contains("ok"));
}
