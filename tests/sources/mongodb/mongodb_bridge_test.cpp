// MongoDB connections through tessary-bridge against the in-test server: the login, the
// unreachable and TLS cases, bounded reads as the server receives them, cells and columns, the
// database description, server errors and a cancel while the server holds its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/uuid.hpp"
#include "sources/mongodb/mongo_round_trip.hpp"
#include "sources/mongodb/mongo_server.hpp"
#include "support/engine_bridge.hpp"
#include "support/refused_port.hpp"
#include "support/services.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using tessary::testing::mongo::MongoServer;
using Json = nlohmann::ordered_json;

namespace mongodb_bridge {

// The bridge process, its scratch directory and the connect, connect_ok and read helpers are
// inherited from EngineBridge; what is added here is the query history and a full export that
// waits for its end. The tests need no export polling of their own and can look at the returned
// status directly.
class MongoBridge : public tessary::testing::EngineBridge {
 protected:
  Json history() { return bridge_->call("query_history"); }
  // A full export of `sql` into `dest`, answered with its final status once it stops running.
  Json export_to(const std::string& id, const std::string& sql, const std::string& format,
                 const std::filesystem::path& dest, std::optional<uint64_t> rows = std::nullopt) {
    // rowLimit is left out of the request when the caller names no cap, so an uncapped export
    // differs from a capped one by the missing key and not by a special number.
    Json request{{"connectionId", id}, {"sql", sql}, {"format", format}};
    if (rows) request["rowLimit"] = *rows;
    // The destination is not part of the export request. It goes ahead as a dialogAnswer line, so
    // it has to be sent before transfer_export_start, the call whose destination it supplies.
    bridge_->send_line(Json{{"dialogAnswer", dest.string()}}.dump());
    Json started = bridge_->call("transfer_export_start", {{"request", request}});
    // A refused start has no job to poll, so the whole reply goes back and the caller can read its
    // "err", as the csv case at the end of the tests does.
    if (!started.contains("ok")) return started;
    Json s;
    // The status is polled every 20 ms for at most 60 seconds. If the job is still running by
    // then, the last status is returned as it is, and the caller's check of "status" fails instead
    // of the test hanging.
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < give_up;) {
      s = bridge_->call("transfer_export_status", {{"jobId", started["ok"]}});
      if (!s.contains("ok") || s["ok"]["status"] != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A good reply is unwrapped, so callers write done["status"] and not done["ok"]["status"]; a
    // reply without "ok" comes back whole, which keeps its error in the failure message.
    return s.value("ok", s);
  }
};

}  // namespace mongodb_bridge

using mongodb_bridge::MongoBridge;

namespace {

// One sentence covers both a refused port and a certificate that does not verify, so the tests for
// the two cases share it.
const std::string kUnreachable =
    "MongoDB could not be reached. Check the host and port, that the server is running, and its TLS certificate.";

// Builds canonical Extended JSON, in which the number is a string and its width is explicit:
// int32(7) is {"$numberInt":"7"}. A bare 7 would leave the stored integer type open, and several
// tests depend on that type.
Json int32(int v) { return {{"$numberInt", std::to_string(v)}}; }

// Reads the list of files Linux has mapped into the process. The name is matched without its
// version suffix, so libmongoc-1.0.so.0 counts too. If the list cannot be opened the loop never
// runs and the answer is false, so a false means something only for a live process.
bool maps_mongoc(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libmongoc-1.0.so") != std::string::npos) return true;
  }
  return false;
}

// The peak resident memory of a process, in KiB.
long peak_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmHWM:   51200 kB": substr(6) drops the label, and stol skips the
    // blanks and stops at the unit, giving 51200. A process without such a line gives -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// libmongoc (and the OpenSSL start its initialiser makes) is mapped on the first MongoDB
// connection, not when the bridge starts.
TEST_F(MongoBridge, TheDriverIsLoadedOnFirstUse) {
  // The answer to app_info shows that the bridge is up and serving, so the check after it looks at
  // a running process and not at one still starting.
  ASSERT_TRUE(bridge_->call("app_info").contains("ok"));
  EXPECT_FALSE(maps_mongoc(bridge_->pid()));
  MongoServer server;
  server.seed(server.db(), "orders", Json::array({{{"_id", int32(1)}}}));
  const std::string id = connect_ok(server.input_json());
  Json r = read(id, R"({"collection":"orders"})");
  EXPECT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_TRUE(maps_mongoc(bridge_->pid()));
}

// A libmongoc that cannot be mapped refuses MongoDB connections with one sentence, and the bridge
// goes on serving.
TEST(MongoLibrary, AnUnloadableDriverAnswersOneSentence) {
  // This test starts a bridge of its own instead of using the fixture, because the library path
  // must be in the environment when the process is launched.
  TempDir dir;
  const auto libs = dir.path() / "libs";
  std::filesystem::create_directories(libs);
  // The file has to exist under the library's exact name. The loader searches LD_LIBRARY_PATH
  // before the system directories and stops at a file that is not a library, while a missing one
  // would let it go on to the installed copy. The temporary stream closes at the end of the
  // statement, so the text is on disk before the bridge starts.
  std::ofstream(libs / "libmongoc-1.0.so.0") << "not a library";
  MongoServer server;
  BridgeProcess bridge(BridgeProcess::Options{
      dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}, {"LD_LIBRARY_PATH", libs.string()}}});
  Json r = bridge.call("connect_postgres", {{"input", server.input_json()}});
  EXPECT_EQ(r["err"], "MongoDB library could not be loaded.") << r.dump();
  EXPECT_TRUE(bridge.call("app_info").contains("ok"));
}

TEST_F(MongoBridge, LoginsAndTheirRefusals) {
  MongoServer server;
  server.seed(server.db(), "orders", Json::array({{{"_id", int32(1)}}}));
  EXPECT_FALSE(connect_ok(server.input_json()).empty());
  // A saslContinue among the received commands shows that the login was a real exchange of several
  // steps, not a connection let in without one.
  EXPECT_FALSE(server.commands_named("saslContinue").empty());

  Json wrong = server.input_json();
  wrong["password"] = "wrong-horse-battery";
  Json r = connect(wrong);
  EXPECT_EQ(r["err"],
            "MongoDB login denied. Check credentials and the authentication database (admin).");
  // The refused password must appear neither in the reply nor in the stored history. Searching for
  // its first part also catches a shortened copy.
  EXPECT_EQ(r.dump().find("wrong-horse"), std::string::npos);
  EXPECT_EQ(history().dump().find("wrong-horse"), std::string::npos);

  // No user: no SASL conversation at all, and the server refuses the unauthenticated listing.
  server.reset();
  // The commands recorded for the logins above had to be cleared first, or their saslStart would
  // still be there for the last check of this test to find.
  Json anonymous = server.input_json();
  anonymous["user"] = "";
  anonymous["password"] = "";
  EXPECT_EQ(connect(anonymous)["err"],
            "MongoDB permission denied (code 13). Check the account's roles for this database.");
  EXPECT_TRUE(server.commands_named("saslStart").empty());
}

TEST_F(MongoBridge, UnreachableTlsAndSshTargets) {
  // A closed port.
  const tessary::testing::RefusedPort refused;
  const uint16_t closed = refused.port();
  // Only the shape of this server's input is wanted: the temporary server is gone at the end of
  // the statement, and the next line puts the refused port in place of its own.
  Json in = MongoServer().input_json();
  in["port"] = closed;
  // The clock starts after the setup, so the six seconds bound the failed connect alone.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(in)["err"], kUnreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

  MongoServer tls;
  tls.seed(tls.db(), "orders", Json::array({{{"_id", int32(1)}}}));
  EXPECT_FALSE(connect_ok(tls.input_json()).empty());
  // The same server has just accepted the unchanged input, so the missing CA is the only
  // difference and the failure can only come from checking the certificate.
  Json untrusted = tls.input_json();
  untrusted["caCertificate"] = nullptr;  // the system roots do not hold the test CA
  EXPECT_EQ(connect(untrusted)["err"], kUnreachable);

  Json over_ssh = tls.input_json();
  // This copy still holds the test CA, so what is refused is the combination of verified TLS, an
  // SSH tunnel and a target host that is not loopback.
  over_ssh["host"] = "db.internal.example";
  over_ssh["ssh"] = {{"host", tessary::testing::service_env("SSH_HOST")},
                     {"port", tessary::testing::service_port("SSH_PORT")},
                     {"user", tessary::testing::service_env("SSH_USER")},
                     {"privateKeyPath", tessary::testing::service_env("SSH_KEY")},
                     {"knownHostsPath", tessary::testing::service_env("SSH_KNOWN_HOSTS")}};
  EXPECT_EQ(connect(over_ssh)["err"],
            "MongoDB verified TLS over SSH requires a loopback target host (localhost or 127.0.0.1) or a direct "
            "TLS connection.");
  // Plain MongoDB through the loopback sshd reaches the server at its own port (a server of the
  // test's own: the shared one speaks TLS only).
  MongoServer target(tessary::testing::mongo::ServerOptions{});
  target.seed(target.db(), "orders", Json::array({{{"_id", int32(7)}}}));
  Json plain_ssh = target.input_json();
  // The SSH settings are those of the refused case above. Only the database target differs, which
  // shows that the refusal was about the target and not about the SSH login.
  plain_ssh["ssh"] = over_ssh["ssh"];
  std::string id = connect_ok(plain_ssh);
  Json r = read(id, R"({"collection":"orders"})");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["rows"].dump(), R"([["7"]])");
}

TEST_F(MongoBridge, BoundedReadsAsTheServerSeesThem) {
  MongoServer server;
  // Eleven documents are one more than the limit of 10 used below, the smallest number that makes
  // a read truncated.
  Json eleven = Json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back({{"_id", int32(i)}, {"n", int32(i)}});
  server.seed(server.db(), "orders", eleven);
  server.seed(server.db(), "people",
              Json::array({{{"_id", {{"$oid", "65f1a2b3c4d5e6f708192a3b"}}}, {"age", int32(36)}, {"Name", "Ada"}},
                           {{"_id", int32(2)},
                            {"Name", "Bo"},
                            {"seen", {{"$date", {{"$numberLong", "1714564800000"}}}}},
                            {"visits", Json::array({{{"$date", {{"$numberLong", "1714564800000"}}}}})},
                            {"score", {{"$numberDouble", "2.0"}}},
                            {"nested", {{"score", {{"$numberDouble", "2.0"}}}, {"bad", {{"$numberDouble", "NaN"}}}}},
                            {"flag", false},
                            {"none", nullptr}}}));
  // With _id this document has 201 fields. A result that wide is not spread over columns: it comes
  // back as one _document column holding Extended JSON, as checked further down.
  Json wide = {{"_id", int32(1)}};
  for (int i = 0; i < 200; ++i) wide["f" + std::to_string(1000 + i)] = int32(1);
  server.seed(server.db(), "wide", Json::array({wide}));
  std::string id = connect_ok(server.input_json());
  server.reset();

  Json r = read(id, R"({"collection":"orders","limit":10})");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["rows"].size(), 10u);
  EXPECT_TRUE(r["ok"]["truncated"].get<bool>());
  EXPECT_FALSE(r["ok"].contains("missingCells"));  // every document has every field
  // The bridge asks for one document more than the limit, so 10 is sent as 11. The extra one is
  // not shown; its arrival is what sets truncated. The 60000 ms are the 60-second query time
  // limit, handed to the server to enforce.
  Json find = server.commands_named("find").back()["body"];
  EXPECT_EQ(find["limit"], (Json{{"$numberLong", "11"}}));
  EXPECT_EQ(find["maxTimeMS"], (Json{{"$numberLong", "60000"}}));

  // Of the n values 0 to 10, six are at least 5, and the pipeline's own $limit leaves 3 of them.
  // The bridge keeps that stage and appends its own $limit of 11 as the last one; 3 rows stay
  // under it, so nothing is reported as truncated.
  r = read(id, R"({"collection":"orders","limit":10,"pipeline":[{"$match":{"n":{"$gte":5}}},{"$limit":3}]})");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["rows"].size(), 3u);
  EXPECT_FALSE(r["ok"]["truncated"].get<bool>());
  Json pipeline = server.commands_named("aggregate").back()["body"]["pipeline"];
  EXPECT_EQ(pipeline.back(), (Json{{"$limit", {{"$numberLong", "11"}}}}));

  // Sorting by Name puts Ada in row 0 and Bo in row 1, which the row and cell positions below rely
  // on.
  r = read(id, R"({"collection":"people","sort":{"Name":1}})");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  std::vector<std::string> names, types;
  for (const auto& c : r["ok"]["columns"]) {
    names.push_back(c["name"]);
    types.push_back(c["dataType"]);
  }
  // The columns are the union of both documents' fields in byte order, so "Name" comes before
  // "_id" and both before the lowercase names. _id is an ObjectId in one document and an integer
  // in the other, and a column of mixed types is given as "document".
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "_id", "age", "flag", "nested", "none", "score", "seen", "visits"}));
  EXPECT_EQ(types, (std::vector<std::string>{"text", "document", "bigint", "boolean", "document", "null", "real",
                                             "timestamp", "document"}));
  EXPECT_EQ(r["ok"]["rows"][0].dump(), R"(["Ada","65f1a2b3c4d5e6f708192a3b","36",null,null,null,null,null,null])");
  // The same value is written differently by depth. As a cell of its own the double 2.0 is "2" and
  // the date has a space and an offset; inside a document or array the double stays 2.0, NaN
  // becomes a string and the date takes the T and Z form.
  EXPECT_EQ(r["ok"]["rows"][1].dump(),
            R"(["Bo","2",null,"false","{\"score\":2.0,\"bad\":\"NaN\"}",null,"2","2024-05-01 12:00:00+00:00",)"
            R"("[\"2024-05-01T12:00:00Z\"]"])");
  // The fields a document lacks are told apart from Bo's real null in "none" (row 1, column 5).
  EXPECT_EQ(r["ok"]["missingCells"].dump(), "[[0,3],[0,4],[0,5],[0,6],[0,7],[0,8],[1,2]]");

  r = read(id, R"({"collection":"wide"})");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["columns"].size(), 1u);
  EXPECT_EQ(r["ok"]["columns"][0]["name"], "_document");
  EXPECT_NE(r["ok"]["rows"][0][0].get<std::string>().find(R"("f1000":{"$numberInt":"1"})"), std::string::npos);

  // Documents of 1 MiB: fetching stops once more than 2 MiB of document text has arrived.
  Json big = Json::array();
  // Each document is a little over 1 MiB because of its field names, so two of them already pass 2
  // MiB. Fetching stops there with at most 2 rows, and the result is truncated although the limit
  // of 10 was never reached.
  for (int i = 0; i < 4; ++i) big.push_back({{"_id", int32(i)}, {"blob", std::string(1 << 20, 'x')}});
  server.seed(server.db(), "big", big);
  r = read(id, R"({"collection":"big","limit":10})");
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
  EXPECT_TRUE(r["ok"]["truncated"].get<bool>());
  EXPECT_LT(r["ok"]["rows"].size(), 3u);

  // Refused before anything is sent.
  server.reset();
  // A limit of 0 is just below the allowed range. The log was cleared before this read, so an
  // empty list of finds proves that the refusal came from the bridge itself.
  EXPECT_EQ(read(id, R"({"collection":"orders","limit":0})")["err"],
            "Choose a collection and a limit between 1 and 1000.");
  EXPECT_TRUE(server.commands_named("find").empty());
}

// Documents and arrays nested 100,000 levels by a hostile server are shown 100 levels deep with
// the result marked truncated; the bridge's memory barely grows and the connection goes on.
TEST_F(MongoBridge, HostileNestingIsShownToAFixedDepth) {
  MongoServer server;
  server.seed(server.db(), "orders", Json::array({{{"_id", int32(7)}}}));
  // Seeding no documents only makes the collection exist; what a read of it returns is set by the
  // hostile rule below, a single document with _id 1 and one deeply nested field.
  server.seed(server.db(), "deep", Json::array());
  server.seed(server.db(), "deeparray", Json::array());
  server.hostile({{"db", server.db()}, {"collection", "deep"}, {"nest", 100000}});
  server.hostile({{"db", server.db()}, {"collection", "deeparray"}, {"nest", 100000}, {"array", true}});
  const std::string id = connect_ok(server.input_json());  // the connect samples both deep collections
  // Peak memory never goes down, so it is taken after the connect has sampled the deep
  // collections. The difference at the end is then only what the two reads added, in KiB, and must
  // stay under 200 MiB.
  const long before = peak_kib(bridge_->pid());
  // open and close are the text of one nesting level, so the expected cell is 100 openings, the
  // marker string and 100 closings: {"a":{"a": and so on for documents, [[ and so on for arrays.
  struct Case {
    std::string collection, open, close;
  };
  for (const Case& c : {Case{"deep", R"({"a":)", "}"}, Case{"deeparray", "[", "]"}}) {
    Json r = read(id, R"({"collection":")" + c.collection + R"("})");
    ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
    EXPECT_TRUE(r["ok"]["truncated"].get<bool>()) << c.collection;
    ASSERT_EQ(r["ok"]["rows"].size(), 1u);
    EXPECT_EQ(r["ok"]["rows"][0][0], "1");
    // The value itself is the first of the 100 levels shown; the rest is the marker.
    EXPECT_EQ(r["ok"]["rows"][0][1], repeated(c.open, 100) + R"m("(nested too deeply to show)")m" + repeated(c.close, 100));
  }
  EXPECT_LT(peak_kib(bridge_->pid()) - before, 200 * 1024);
  Json r = read(id, R"({"collection":"orders"})");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["rows"].dump(), R"([["7"]])");
}

// Connect's sample asks for 20 documents of each collection; a server that sends a 21st is told
// as one that kept sending (not as one that did not respond), and the cursor is killed.
TEST_F(MongoBridge, ACursorThatNeverEndsStopsTheConnect) {
  MongoServer server;
  server.seed(server.db(), "endless", Json::array());
  server.hostile({{"db", server.db()}, {"collection", "endless"}, {"endless", true}});
  Json refused = connect(server.input_json());
  EXPECT_EQ(refused["err"],
            "MongoDB kept sending documents past the requested limit, so the read was stopped. Check that the host and "
            "port are those of a MongoDB server.")
      << refused.dump();
  // The bridge must give up after a bounded number of fetches. Without this check a bridge that
  // read on for a long time before stopping would pass as well.
  EXPECT_LE(server.commands_named("getMore").size(), 20u);
  Json killed = server.commands_named("killCursors");
  // Exactly one killCursors is expected: none would leave the cursor open on the server. The
  // assert also guards the index into the list on the next line.
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["body"]["cursors"][0], (Json{{"$numberLong", "424242"}}));
}

TEST_F(MongoBridge, ServerErrorsBecomeSentences) {
  MongoServer server;
  server.seed(server.db(), "orders", Json::array({{{"_id", int32(1)}}}));
  std::string id = connect_ok(server.input_json());
  // This error comes from the query itself, and the sentence repeats the server's detail, the
  // unknown operator. The scripted errors below are treated otherwise: code 50 becomes the
  // time-limit sentence, and code 26 keeps its number but not the server's text.
  EXPECT_EQ(read(id, R"({"collection":"orders","filter":{"a":{"$foo":1}}})")["err"],
            "MongoDB rejected the query (code 2). Unknown operator: $foo.");
  server.script("find", 50, "operation exceeded time limit");
  EXPECT_EQ(read(id, R"({"collection":"orders"})")["err"],
            "Query stopped after 60 seconds (Settings › Query time limit).");
  server.script("aggregate", 26, "ns does not exist");
  EXPECT_EQ(read(id, R"({"collection":"orders","pipeline":[]})")["err"],
            "MongoDB rejected the operation (code 26). Check the query and the account's permissions.");
}

// The server stops a read at its maxTimeMS, the query time limit (60 seconds, held on a clock a
// thousand times real time): a find and an aggregation show the time-limit sentence.
TEST_F(MongoBridge, AReadTheServerStopsAtItsTimeLimitShowsTheTimeLimitSentence) {
  MongoServer server;
  server.seed(server.db(), "orders", Json::array({{{"_id", int32(1)}}}));
  std::string id = connect_ok(server.input_json());
  const std::pair<std::string, std::string> reads[] = {{"find", R"({"collection":"orders"})"},
                                                       {"aggregate", R"({"collection":"orders","pipeline":[]})"}};
  for (const auto& [command, text] : reads) {
    // At a thousand times real time the 60000 ms limit passes in about 60 ms. The hold is set for
    // one command at a time and released after its read, so it cannot reach into the next case or
    // the last read.
    server.hold(command, 0, 1000);
    EXPECT_EQ(read(id, text)["err"], "Query stopped after 60 seconds (Settings › Query time limit).") << command;
    server.release();
  }
  // Two expiries, one for each command, show that the server's clock ended both reads and not a
  // timeout in the bridge. The read after them shows that the connection outlives such a stop.
  EXPECT_EQ(server.status()["expired"], 2);
  EXPECT_TRUE(read(id, R"({"collection":"orders"})").contains("ok"));
}

// Each expected row is database, collection, field path, type and "YES". Paths go three names
// deep: a, a.b and a.b.c are listed, and the d below them is not. An array is a "document" whose
// elements add paths, so items.sku appears, while the field "other" of the third element does not.
// A collection without documents still gets one row, _document.
TEST_F(MongoBridge, DescribesCollectionsByTheirFieldPaths) {
  MongoServer server;
  server.seed(server.db(), "deep",
              Json::array({{{"_id", int32(1)},
                            {"a", {{"b", {{"c", {{"d", int32(1)}}}}}}},
                            {"items", Json::array({int32(3), {{"sku", "x"}}, {{"other", true}}})}}}));
  server.seed(server.db(), "empty", Json::array());
  std::string id = connect_ok(server.input_json());
  Json r = bridge_->call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string db = "[\"" + server.db() + "\",";
  EXPECT_EQ(r["ok"]["rows"].dump(),
            "[" + db + R"("deep","_id","bigint","YES"],)" + db + R"("deep","a","document","YES"],)" +  //
                db + R"("deep","a.b","document","YES"],)" + db + R"("deep","a.b.c","document","YES"],)" +  //
                db + R"("deep","items","document","YES"],)" + db + R"("deep","items.sku","text","YES"],)" +  //
                db + R"("empty","_document","document","YES"]])");
}

TEST_F(MongoBridge, CancelOfAHeldFindAnswersAtOnceAndClosesTheSocket) {
  MongoServer server;
  server.seed(server.db(), "orders", Json::array({{{"_id", int32(1)}}}));
  std::string id = connect_ok(server.input_json());
  // The hold is set only after the connect has succeeded, so it catches the find of the read below
  // and none that connecting may send.
  server.hold("find");
  const std::string query = runtime::new_uuid_v4();
  // send returns at once with a handle for the later reply, where call would block until the held
  // find was answered. The query id is kept because the cancel names the read by it.
  int call = bridge_->send("execute_read_query",
                           {{"connectionId", id}, {"queryId", query}, {"sql", R"({"collection":"orders"})"}});
  // Waits until the server really holds the find. A cancel sent sooner could arrive before the
  // command had left the bridge, and the test would no longer cover a read in progress.
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       server.status()["held"] == 0 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server.status()["held"], 1);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", query}})["ok"].is_null());
  Json r = bridge_->reply(call);
  EXPECT_EQ(r["err"], "Query cancelled. No changes were kept.");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  // The reply to the caller and the closing of the socket are separate events, and the server may
  // notice the second one later, so its status is polled for up to 30 seconds.
  bool closed = false;
  for (auto give_up = std::chrono::steady_clock::now() + 30s; !closed && std::chrono::steady_clock::now() < give_up;) {
    closed = server.status()["closedWhileHeld"] == 1;
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
  server.release();
}

TEST_F(MongoBridge, ExplainSendsTheQueryPlannerCommand) {
  MongoServer server;
  server.seed(server.db(), "orders", Json::array({{{"_id", int32(1)}}}));
  std::string id = connect_ok(server.input_json());
  auto explain = [&](const std::string& text) {
    return bridge_->call("explain_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", text}});
  };
  server.reset();
  Json r = explain(R"({"collection":"orders"})");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // A query without a limit is explained with 100. The 10000 ms time limit belongs to the explain
  // command and not to the find inside it, and the queryPlanner verbosity makes the server plan
  // the query without running it.
  EXPECT_EQ(server.commands_named("explain").at(0)["body"].dump(),
            R"({"explain":{"find":"orders","filter":{},"limit":{"$numberLong":"100"}},"verbosity":"queryPlanner",)"
            R"("maxTimeMS":{"$numberInt":"10000"}})");
  EXPECT_EQ(r["ok"]["columns"][0]["name"], "QUERY PLAN");
  EXPECT_NE(r["ok"]["rows"][0][0].get<std::string>().find(R"("ok":{"$numberDouble":"1.0"})"), std::string::npos);

  // Once a pipeline is present, even an empty one, the query is explained as an aggregate, and its
  // filter, sort and projection are not sent. The log was not cleared in between, so this is the
  // explain at index 1.
  explain(R"({"collection":"orders","filter":{"a":1},"sort":{"a":1},"projection":{"a":1},"pipeline":[]})");
  EXPECT_EQ(server.commands_named("explain").at(1)["body"]["explain"].dump(),
            R"({"aggregate":"orders","pipeline":[],"cursor":{}})");
  server.reset();
  // The whole command log must be empty here, not just its explains: the limit is checked before
  // anything at all goes to the server.
  EXPECT_EQ(explain(R"({"collection":"orders","limit":0})")["err"], "Choose a collection and a limit between 1 and 1000.");
  EXPECT_TRUE(server.commands().empty());
}

TEST_F(MongoBridge, GuidedEditsGoThroughTheirSnapshot) {
  MongoServer server;
  server.seed(server.db(), "people",
              Json::array({{{"_id", int32(5)}, {"name", "Ada"}, {"tags", Json::array({"a", int32(1)})}},
                           {{"_id", int32(6)}, {"name", "Bo"}}}));
  std::string id = connect_ok(server.input_json());
  auto run = [&](const Json& op, const std::string& mode) {
    return bridge_->call("execute_manual_query",
                         {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", op.dump()}, {"mode", mode}});
  };
  // findOne answers one row with two cells: the document as Extended JSON, then its snapshot. The
  // test treats the snapshot as opaque text and only hands it back to name the exact document
  // state being edited.
  Json found = read(id, Json{{"operation", "findOne"}, {"collection", "people"}, {"filter", {{"_id", 5}}}}.dump());
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  ASSERT_EQ(found["ok"]["rows"].size(), 1u);
  EXPECT_EQ(found["ok"]["rows"][0][0], R"({"_id":{"$numberInt":"5"},"name":"Ada","tags":["a",{"$numberInt":"1"}]})");
  const std::string snapshot = found["ok"]["rows"][0][1];

  Json replace = {{"operation", "replaceDocument"},
                  {"collection", "people"},
                  {"snapshot", snapshot},
                  {"document", {{"_id", 5}, {"name", "Ada L."}}}};
  Json r = run(replace, "commit");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["affectedRows"], "1");
  EXPECT_EQ(server.store(server.db(), "people")[0]["name"], "Ada L.");

  // The same snapshot no longer matches; nor does one whose _id changed type in the store.
  EXPECT_EQ(run(replace, "commit")["err"], "Document changed or was deleted. Reload it before editing again.");
  found = read(id, Json{{"operation", "findOne"}, {"collection", "people"}, {"filter", {{"_id", 6}}}}.dump());
  const std::string six = found["ok"]["rows"][0][1];
  // The stored _id is now a 64-bit 6, while the snapshot was taken from a 32-bit 6. MongoDB's own
  // comparison treats the two as equal, so a match on the value alone would overwrite the
  // document; the edit has to be refused on the type.
  server.seed(server.db(), "people", Json::array({{{"_id", {{"$numberLong", "6"}}}, {"name", "Bo"}}}));
  EXPECT_EQ(run({{"operation", "replaceDocument"}, {"collection", "people"}, {"snapshot", six},
                 {"document", {{"_id", 6}, {"name", "Changed"}}}},
                "commit")["err"],
            "Document changed or was deleted. Reload it before editing again.");
  EXPECT_EQ(server.store(server.db(), "people")[0]["name"], "Bo");

  // Writes only when committed; refused before any connection otherwise.
  server.reset();
  EXPECT_EQ(run({{"operation", "insertOne"}, {"collection", "people"}, {"document", {{"a", 1}}}}, "rollback")["err"],
            "MongoDB writes cannot be rolled back in preview. Review and run the operation explicitly.");
  EXPECT_TRUE(server.commands().empty());
  EXPECT_EQ(run({{"operation", "dropIndex"}, {"collection", "people"}, {"name", "_id_"}}, "commit")["err"],
            "Choose a non-primary index name.");
  r = run({{"operation", "insertOne"}, {"collection", "people"}, {"document", {{"_id", 9}, {"a", -1}}}}, "commit");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["affectedRows"], "1");
  // Index 1 is the new document, since the last seeding left a single one in the collection. The
  // plain -1 of the operation is stored as a 64-bit integer.
  EXPECT_EQ(server.store(server.db(), "people")[1]["a"], (Json{{"$numberLong", "-1"}}));
  r = run({{"operation", "deleteDocument"}, {"collection", "people"}, {"snapshot", "zz"}}, "commit");
  EXPECT_EQ(r["err"], "Invalid document snapshot.");
}

// The hard values of tests/support/round_trip_values.json through the guided edits, one document
// each, read back by Debian's pymongo: inserted, then replaced through the snapshot findOne read
// (found only when the snapshot holds the value exactly), given a second field by updateOne, and
// deleted through a fresh snapshot. What a field cannot hold is refused and nothing is stored, and
// so is an operation past 64 KiB.
TEST_F(MongoBridge, HardValuesRoundTripThroughGuidedEdits) {
  namespace tt = tessary::testing;
  MongoServer server;
  // pymongo runs outside the bridge and takes the CA as a file path, so the certificate is written
  // into the test's directory first.
  tt::write_file(dir_.path() / "ca.pem", server.ca_pem());
  std::string id = connect_ok(server.input_json());
  auto run = [&](const std::string& op) {
    return bridge_->call("execute_manual_query",
                         {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", op}, {"mode", "commit"}});
  };
  // Gives an empty string unless exactly one document was found. Callers check for that or send it
  // on, in which case the operation that uses it fails.
  auto snapshot = [&](int n) -> std::string {
    Json found = read(id, R"({"operation":"findOne","collection":"rt","filter":{"_id":)" + std::to_string(n) + "}}");
    if (!found.contains("ok") || found["ok"]["rows"].size() != 1) return "";
    return found["ok"]["rows"][0][1].get<std::string>();
  };
  struct Written {
    std::string kind;
    tt::RoundTripValue value;
    int id;
  };
  // Holds only the values that were stored, in insertion order, to be compared one by one with
  // what pymongo reads back. The _id is kept with each because refused values use up numbers too,
  // so position and _id drift apart.
  std::vector<Written> held;
  int n = 0;
  for (const char* kind : {"text", "integer", "real", "decimal", "date", "json"}) {
    for (const auto& v : tt::round_trip_values(kind)) {
      ++n;
      const std::string where = std::string(kind) + ", " + v.name;
      const std::string field = tt::mongo::field_json(kind, v);
      const std::string insert = R"({"operation":"insertOne","collection":"rt","document":{"_id":)" + std::to_string(n) +
                                 R"(,"v":)" + field + "}}";
      Json inserted = run(insert);
      // An operation's text is one statement of at most 64 KiB.
      if (insert.size() > 65536) {
        EXPECT_EQ(inserted["err"], "Query exceeds 64 KiB.") << where;
        continue;
      }
      if (!tt::mongo::field_holds(kind, v)) {
        EXPECT_TRUE(inserted.contains("err")) << where << ": " << inserted.dump().substr(0, 300);
        // A number BSON would hold as another value is refused in this engine's words; the
        // others (past 64 bits, past a double) are not the JSON of a document.
        if (std::string(kind) == "decimal") {
          EXPECT_EQ(inserted["err"], "Field v: a Decimal128 holds 34 significant digits, so the value would be stored as NaN.");
        } else if (v.text == "1e-400") {
          EXPECT_EQ(inserted["err"], "Field v: a nonzero number too small for a double, which would be stored as 0.");
          // The same number is refused in an update as well, and the sentence names the field at
          // fault: u here, v in the insert.
          EXPECT_EQ(run(R"({"operation":"updateOne","collection":"rt","filter":{"_id":1},"update":{"$set":{"u":1e-400}}})")["err"],
                    "Field u: a nonzero number too small for a double, which would be stored as 0.");
        }
        continue;
      }
      ASSERT_EQ(inserted["ok"]["affectedRows"], "1") << where << ": " << inserted.dump().substr(0, 300);
      const std::string before = snapshot(n);
      ASSERT_FALSE(before.empty()) << where;
      // The added w tells the replaced document from the inserted one. Without it a replacement
      // that changed nothing would look the same when read back.
      Json replaced = run(R"({"operation":"replaceDocument","collection":"rt","snapshot":")" + before +
                                R"(","document":{"_id":)" + std::to_string(n) + R"(,"v":)" + field + R"(,"w":1}})");
      EXPECT_EQ(replaced["ok"]["affectedRows"], "1") << where << ": " << replaced.dump().substr(0, 300);
      // The value is written a second time, as u through $set, so each stored value is checked on
      // two write paths: v from the replacement and u from the update.
      Json updated = run(R"({"operation":"updateOne","collection":"rt","filter":{"_id":)" + std::to_string(n) +
                               R"(},"update":{"$set":{"u":)" + field + "}}}");
      EXPECT_EQ(updated["ok"]["affectedRows"], "1") << where << ": " << updated.dump().substr(0, 300);
      held.push_back({kind, v, n});
    }
  }
  const Json docs = tt::pymongo_documents(server.port(), server.input().user, server.input().password,
                                          (dir_.path() / "ca.pem").string(), server.db(), "rt");
  // Equal counts prove that no refused value was stored, and they make it valid to index docs with
  // the position in held below.
  ASSERT_EQ(docs.size(), held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto& w = held[i];
    const std::string where = w.kind + ", " + w.value.name;
    // Each document arrives as two strings, canonical and relaxed Extended JSON. The canonical
    // form shows the exact stored type; the relaxed one gives plain numbers, which is why _id and
    // w are compared there.
    Json canonical = Json::parse(docs[i][0].get<std::string>());
    Json relaxed = Json::parse(docs[i][1].get<std::string>());
    EXPECT_EQ(relaxed["_id"], w.id) << where;
    EXPECT_EQ(relaxed["w"], 1) << where;
    for (const char* field : {"v", "u"}) {
      EXPECT_TRUE(tt::mongo::field_is(canonical[field], relaxed[field], w.kind, w.value))
          << where << ", " << field << ": " << canonical[field].dump().substr(0, 200);
    }
    // The snapshot is read again here because the one taken after the insert no longer fits: the
    // document has since gained w and u.
    Json deleted = run(R"({"operation":"deleteDocument","collection":"rt","snapshot":")" + snapshot(w.id) + "\"}");
    EXPECT_EQ(deleted["ok"]["affectedRows"], "1") << where << ": " << deleted.dump().substr(0, 300);
  }
  EXPECT_EQ(tt::pymongo_documents(server.port(), server.input().user, server.input().password,
                                  (dir_.path() / "ca.pem").string(), server.db(), "rt"),
            Json::array());
}

namespace {

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, which equals none of the expected texts.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A document nested deeper than the 100 levels the export writes is refused for what it is; the
// destination keeps its content. 100 levels export whole.
TEST_F(MongoBridge, FullExportRefusesADocumentNestedTooDeeply) {
  MongoServer server;
  for (int levels : {100, 101, 100000}) {
    const std::string name = "deep" + std::to_string(levels);
    server.seed(server.db(), name, Json::array());
    server.hostile({{"db", server.db()}, {"collection", name}, {"nest", levels}});
  }
  const std::string id = connect_ok(server.input_json());
  const auto out = dir_.path() / "out";
  std::filesystem::create_directories(out);
  // "{}" is already one level, so 99 wrappings make 100, the deepest value the export still
  // writes. The 101 case is therefore the first one past the limit.
  std::string nested = "{}";
  for (int i = 1; i < 100; ++i) nested = R"({"a":)" + nested + "}";
  Json done = export_to(id, R"({"collection":"deep100"})", "json", out / "deep100.json");
  EXPECT_EQ(done["status"], "completed") << done.dump().substr(0, 300);
  EXPECT_EQ(file_text(out / "deep100.json"), "[\n" R"({"_id":{"$numberInt":"1"},"v":)" + nested + "}\n]");
  for (const char* name : {"deep101", "deep100000"}) {
    const auto dest = out / (std::string(name) + ".json");
    // The old content is there so that a refused export can be told from one that emptied or
    // replaced the file before it failed.
    std::ofstream(dest) << "old";
    done = export_to(id, std::string(R"({"collection":")") + name + R"("})", "json", dest);
    EXPECT_EQ(done["status"], "limited") << name << " " << done.dump().substr(0, 300);
    EXPECT_EQ(done["message"], "Document is nested too deeply to export (more than 100 levels); destination preserved.");
    EXPECT_EQ(file_text(dest), "old");
  }
}

TEST_F(MongoBridge, FullExportWritesExtendedJsonArrays) {
  MongoServer server;
  server.seed(server.db(), "numbers",
              Json::array({{{"_id", int32(1)}, {"z", int32(1)}, {"a", {{"$numberDouble", "2.0"}}}},
                           {{"_id", int32(2)}, {"n", {{"$numberDouble", "-0.0"}}}}}));
  std::string id = connect_ok(server.input_json());
  // This lambda fills in the connection id and hides the fixture's method of the same name. The
  // call inside must be qualified, since the bare name would mean the lambda itself.
  auto export_to = [&](const std::string& sql, const std::string& format, const std::filesystem::path& dest,
                       std::optional<uint64_t> rows = std::nullopt) {
    return MongoBridge::export_to(id, sql, format, dest, rows);
  };
  const auto out = dir_.path() / "out";
  std::filesystem::create_directories(out);

  // No document has _id 99, so the opening and closing lines are written around nothing. The
  // export still completes, and the file is a valid empty array.
  Json done = export_to(R"({"collection":"numbers","filter":{"_id":99}})", "json", out / "none.json");
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(file_text(out / "none.json"), "[\n\n]");

  // The query's own limit plays no part; field order is the stored one.
  done = export_to(R"({"collection":"numbers","limit":1})", "json", out / "all.json");
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(file_text(out / "all.json"),
            "[\n"
            R"({"_id":{"$numberInt":"1"},"z":{"$numberInt":"1"},"a":{"$numberDouble":"2.0"}})"
            ",\n"
            R"({"_id":{"$numberInt":"2"},"n":{"$numberDouble":"-0.0"}})"
            "\n]");

  // A double is the shortest decimal that reads back as it, written out without an exponent.
  server.seed(server.db(), "floats",
              Json::array({{{"_id", int32(3)},
                            {"a", {{"$numberDouble", "0.1"}}},
                            {"b", {{"$numberDouble", "1e-7"}}},
                            {"c", {{"$numberDouble", "1e20"}}},
                            {"d", Json::array({{{"$numberDouble", "1e23"}}, {{"e", {{"$numberDouble", "-1.5e-10"}}}}})},
                            {"i", {{"$numberDouble", "-Infinity"}}}}}));
  done = export_to(R"({"collection":"floats"})", "json", out / "floats.json");
  EXPECT_EQ(done["status"], "completed") << done.dump();
  // 1e23 shows why the shortest decimal matters: the nearest double lies slightly below it, and
  // printing its exact value would give 99999999999999991611392. Whole numbers keep a ".0", so
  // 1e20 is a 1 with twenty zeros and ".0", while an infinity stays a word.
  EXPECT_EQ(file_text(out / "floats.json"),
            "[\n"
            R"({"_id":{"$numberInt":"3"},"a":{"$numberDouble":"0.1"},"b":{"$numberDouble":"0.0000001"},)"
            R"("c":{"$numberDouble":"100000000000000000000.0"},)"
            R"("d":[{"$numberDouble":"100000000000000000000000.0"},{"e":{"$numberDouble":"-0.00000000015"}}],)"
            R"("i":{"$numberDouble":"-Infinity"}})"
            "\n]");

  std::ofstream(out / "kept.json") << "old";
  // The cap of 1 is below the two stored documents, so the export stops as "limited" and the file
  // keeps its old text. Unlike the query's own limit, which was ignored above, rowLimit does bind,
  // and here it does so for a pipeline.
  done = export_to(R"({"collection":"numbers","pipeline":[]})", "json", out / "kept.json", 1);
  EXPECT_EQ(done["status"], "limited") << done.dump();
  EXPECT_EQ(done["message"], "Export reached its document limit; destination preserved.");
  EXPECT_EQ(file_text(out / "kept.json"), "old");

  EXPECT_EQ(export_to(R"({"collection":"numbers"})", "csv", out / "x.csv")["err"],
            "MongoDB full export requires Extended JSON.");
}

}  // namespace
