// MongoDB imports through tessary-bridge against the in-test server: the review of a chosen file
// (its bounds, its form, its documents), the apply one insert at a time read back from the
// server's store with its BSON types, a second apply of the same documents, a cancel while the
// server holds an insert, and a connection replaced between review and apply.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/uuid.hpp"
#include "sources/mongodb/mongo_round_trip.hpp"
#include "sources/mongodb/mongo_server.hpp"
#include "support/engine_bridge.hpp"
#include "support/peak_memory.hpp"
#include "support/round_trip.hpp"
#include "support/temp_dir.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using tessary::testing::mongo::MongoServer;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const std::string kNotDocuments = "Choose a JSON array of documents using Extended JSON for BSON types.";
const std::string kCount = "Import between 1 and 1000 documents per reviewed batch.";

std::string partial(const std::string& reason, int inserted, int total) {
  return reason + " " + std::to_string(inserted) + " of " + std::to_string(total) +
         " inserts were acknowledged. Earlier inserts remain. The next document may also have been inserted; "
         "verify the collection before retrying. No documents were automatically retried.";
}

// A figure of /proc/<pid>/status in KiB (VmRSS, VmHWM).
long proc_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// An array of `n` documents {"n": i}.
std::string numbered(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + "}";
  return out + "]";
}

class MongoImport : public tessary::testing::EngineBridge {
 protected:
  void SetUp() override {
    // The memory case measures the bridge's own peak.
    start({{"ASAN_OPTIONS", tessary::testing::asan_options_without_quarantine()}});
    connection_ = connect(server_.input_json());
  }
  void TearDown() override { bridge_.reset(); }  // before the server it wrote to
  std::string connect(const Json& input) { return connect_ok(input); }
  fs::path file(const std::string& content, const std::string& name = "docs.json") {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // Opens with `path` as the dialog's answer.
  Json open_path(const fs::path& path, const std::string& collection = "items", std::string connection = "") {
    bridge_->send_line(Json{{"dialogAnswer", path.string()}}.dump());
    return bridge_->call("mongo_import_open",
                         {{"connectionId", connection.empty() ? connection_ : connection}, {"collection", collection}});
  }
  Json open(const std::string& content, const std::string& collection = "items") {
    return open_path(file(content), collection);
  }
  // An open refused before the dialog: no answer is queued.
  Json open_refused(const std::string& collection, std::string connection = "") {
    return bridge_->call("mongo_import_open",
                         {{"connectionId", connection.empty() ? connection_ : connection}, {"collection", collection}});
  }
  Json apply(const std::string& token, std::string query = "") {
    if (query.empty()) query = runtime::new_uuid_v4();
    return bridge_->call("mongo_import_apply", {{"token", token}, {"queryId", query}});
  }

  MongoServer server_;
  std::string connection_;
};

TEST_F(MongoImport, ReviewsTheChosenFileWithinItsBounds) {
  // Exactly 4 MiB (white space may follow the array) is reviewed; one byte more is refused.
  std::string exact = R"([{"a":1}])";
  exact.resize(4194304, ' ');
  Json r = open(exact);
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
  EXPECT_EQ(r["ok"]["bytes"], 4194304);
  EXPECT_EQ(r["ok"]["collection"], "items");
  EXPECT_EQ(r["ok"]["fileName"], "docs.json");
  ASSERT_TRUE(bridge_->call("mongo_import_discard", {{"token", r["ok"]["token"]}}).contains("ok"));
  EXPECT_EQ(open(exact + " ")["err"], "MongoDB import is limited to 4 MiB per reviewed batch.");

  // A document of exactly 1 MiB of BSON passes, one byte more does not: {"s": <n bytes>} takes
  // n + 13 bytes.
  auto one_doc = [](std::size_t n) { return R"([{"s":")" + std::string(n, 'x') + R"("}])"; };
  r = open(one_doc(1048576 - 13));
  ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
  bridge_->call("mongo_import_discard", {{"token", r["ok"]["token"]}});
  EXPECT_EQ(open(one_doc(1048576 - 12))["err"], "An import document exceeds 1 MiB.");

  struct Case {
    std::string content;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"[]", kCount},
      {numbered(1001), kCount},
      {"\xEF\xBB\xBF" + numbered(1), kNotDocuments},
      {"[1]", kNotDocuments},
      {R"([{"a":1}] x)", kNotDocuments},
      {std::string(4194304, '['), kNotDocuments},
      {"[{\"a\":\"\xC3\x28\"}]", kNotDocuments},
      {R"([{"a":18446744073709551615}])", kNotDocuments},  // 2^64 - 1: no BSON integer holds it
      {R"([{"a":{"$numberLong":"x"}}])", kNotDocuments},
      {R"([{"a\u0000b":1}])", "Invalid BSON document."},
      // The form of the whole array comes before the count and the encoding.
      {R"([{"a\u0000b":1},2])", kNotDocuments},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.content)["err"], c.sentence) << c.content.substr(0, 60);
  }

  // 2^64 is beyond every integer range: a double, written as the shortest decimal that reads
  // back as it.
  r = open(R"([{"a":18446744073709551616}])");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["sample"][0], R"({"a":{"$numberDouble":"18446744073709552000.0"}})");
  bridge_->call("mongo_import_discard", {{"token", r["ok"]["token"]}});
  // Doubles in the sample: the shortest decimal that reads back the same, with no exponent.
  r = open(R"([{"a":0.1,"b":1e-7,"c":[1e20,{"d":-2.5E+3}]}])");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["sample"][0],
            R"({"a":{"$numberDouble":"0.1"},"b":{"$numberDouble":"0.0000001"},)"
            R"("c":[{"$numberDouble":"100000000000000000000.0"},{"d":{"$numberDouble":"-2500.0"}}]})");
  bridge_->call("mongo_import_discard", {{"token", r["ok"]["token"]}});

  // Ten documents: a sample of the first three, compact canonical Extended JSON.
  r = open(R"([{"_id":{"$oid":"0123456789abcdef01234567"},"n":1},{"n":-2},{"d":{"$date":"2024-01-02T03:04:05Z"}},)"
           R"({"n":4},{"n":5},{"n":6},{"n":7},{"n":8},{"n":9},{"n":10}])");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["documents"], 10);
  EXPECT_EQ(r["ok"]["sample"].dump(),
            R"(["{\"_id\":{\"$oid\":\"0123456789abcdef01234567\"},\"n\":{\"$numberInt\":\"1\"}}",)"
            R"("{\"n\":{\"$numberLong\":\"-2\"}}","{\"d\":{\"$date\":{\"$numberLong\":\"1704164645000\"}}}"])");
  bridge_->call("mongo_import_discard", {{"token", r["ok"]["token"]}});
}

TEST_F(MongoImport, RefusesCollectionsConnectionsAndFilesBeforeReading) {
  const std::string doc = numbered(1);
  EXPECT_EQ(open_refused("system.profile")["err"], "Choose an ordinary collection.");
  for (const std::string& name : {std::string(), std::string(121, 'c')}) {
    EXPECT_EQ(open_refused(name)["err"], "Choose a collection and a limit between 1 and 1000.");
  }
  for (const std::string& name : {std::string("System.profile"), std::string("systemx"), std::string(120, 'c')}) {
    Json r = open(doc, name);
    EXPECT_TRUE(r.contains("ok")) << name << " " << r.dump();
    if (r.contains("ok")) bridge_->call("mongo_import_discard", {{"token", r["ok"]["token"]}});
  }

  // No answer queued: the dialog is cancelled.
  EXPECT_TRUE(bridge_->call("mongo_import_open", {{"connectionId", connection_}, {"collection", "items"}})["ok"].is_null());

  Json read_only = server_.input_json();
  read_only["readOnly"] = true;
  EXPECT_EQ(open_refused("items", connect(read_only))["err"], "Choose a writable MongoDB connection.");

  // A link, a FIFO and a folder are refused at once (the FIFO has no writer: a blocking open
  // would never return).
  const fs::path target = file(doc, "target.json");
  fs::create_symlink(target, dir_.path() / "link.json");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder.json");
  for (const char* name : {"link.json", "fifo.json", "folder.json"}) {
    EXPECT_EQ(open_path(dir_.path() / name)["err"], "Choose a regular JSON file.") << name;
  }
  EXPECT_EQ(open_path(dir_.path() / "missing.json")["err"], "Could not open the selected file.");
  EXPECT_EQ(open_path("relative.json")["err"], "Choose a local JSON file.");
}

TEST_F(MongoImport, AppliesOneInsertAtATimeKeepingTypes) {
  const std::string docs =
      R"([{"_id":{"$oid":"0123456789abcdef01234567"},"a":5,"b":-5,"c":3000000000,"d":5.0},)"
      R"({"_id":2,"z":-0},{"_id":3},{"_id":4},{"_id":5}])";
  Json review = open(docs);
  ASSERT_TRUE(review.contains("ok")) << review.dump();
  server_.reset();
  Json r = apply(review["ok"]["token"]);
  EXPECT_EQ(r["ok"].dump(), R"({"inserted":5,"total":5,"complete":true,"message":"Inserted 5 documents."})");
  EXPECT_EQ(apply(review["ok"]["token"])["err"], "Import review was already used or expired.");

  const Json inserts = server_.commands_named("insert");
  ASSERT_EQ(inserts.size(), 5u);
  for (const auto& c : inserts) EXPECT_EQ(c["body"]["documents"].size(), 1u) << c.dump();
  const Json stored = server_.store(server_.db(), "items");
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0].dump(),
            R"({"_id":{"$oid":"0123456789abcdef01234567"},"a":{"$numberInt":"5"},"b":{"$numberLong":"-5"},)"
            R"("c":{"$numberLong":"3000000000"},"d":{"$numberDouble":"5.0"}})");
  EXPECT_EQ(stored[1]["z"].dump(), R"({"$numberDouble":"-0.0"})");

  // The same documents again: the first _id is refused, nothing is retried.
  review = open(docs);
  ASSERT_TRUE(review.contains("ok"));
  server_.reset();
  r = apply(review["ok"]["token"]);
  EXPECT_EQ(r["ok"]["inserted"], 0);
  EXPECT_EQ(r["ok"]["complete"], false);
  EXPECT_EQ(r["ok"]["message"], partial("MongoDB rejected or could not acknowledge an insert.", 0, 5));
  EXPECT_EQ(server_.commands_named("insert").size(), 1u);
  EXPECT_EQ(server_.store(server_.db(), "items").size(), 5u);
}

TEST_F(MongoImport, AFourMiBBatchStaysWithinItsMemory) {
  std::string docs = "[";
  for (int i = 0; i < 1000; ++i) {
    docs += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + R"(,"body":")" + std::string(4150, 'x') + "\"}";
  }
  docs += "]";
  ASSERT_LE(docs.size(), 4194304u);
  ASSERT_GT(docs.size(), 4100000u);
  const long before = proc_kib(bridge_->pid(), "VmRSS");
  Json review = open(docs);
  ASSERT_TRUE(review.contains("ok"));
  Json r = apply(review["ok"]["token"]);
  EXPECT_EQ(r["ok"]["inserted"], 1000);
  // The peak of the whole process, review and apply included, against what it held before.
  EXPECT_LT(proc_kib(bridge_->pid(), "VmHWM") - before, 64 * 1024 * tessary::testing::kPeakSlackFactor);
}

TEST_F(MongoImport, CancelWhileTheServerHoldsAnInsert) {
  Json review = open(numbered(10));
  ASSERT_TRUE(review.contains("ok"));
  const std::string query = runtime::new_uuid_v4();
  server_.hold("insert", 3);
  const int id = bridge_->send("mongo_import_apply", {{"token", review["ok"]["token"]}, {"queryId", query}});
  for (auto give_up = std::chrono::steady_clock::now() + 30s;
       server_.status()["held"] != 1 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_.status()["held"], 1);
  // The import is a running query of its connection: the cancel finds it.
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", query}}).contains("ok"));
  Json r = bridge_->reply(id);
  server_.release();
  EXPECT_EQ(r["ok"].dump(), Json({{"inserted", 3}, {"total", 10}, {"complete", false},
                                  {"message", partial("Import cancelled.", 3, 10)}})
                                .dump());
}

TEST_F(MongoImport, ApplyRefusesAReplacedConnectionAndAnEarlyCancel) {
  Json review = open(numbered(2));
  ASSERT_TRUE(review.contains("ok"));
  // Read-only on and off again: the same identifier now names another live connection.
  Json saved = bridge_->call("save_postgres_connection", {{"name", "docs"}, {"connectionId", connection_}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  for (bool read_only : {true, false}) {
    ASSERT_TRUE(bridge_->call("set_saved_connection_read_only", {{"savedId", saved["ok"]["id"]}, {"readOnly", read_only}})
                    .contains("ok"));
  }
  EXPECT_EQ(apply(review["ok"]["token"])["err"], "Connection changed. Select the file again.");
  EXPECT_EQ(apply(review["ok"]["token"])["err"], "Import review was already used or expired.");

  // A cancel that arrives before the apply registers: nothing is inserted.
  review = open(numbered(4));
  ASSERT_TRUE(review.contains("ok"));
  const std::string query = runtime::new_uuid_v4();
  bridge_->call("cancel_read_query", {{"queryId", query}});
  server_.reset();
  Json r = apply(review["ok"]["token"], query);
  EXPECT_EQ(r["ok"]["message"], partial("Import cancelled.", 0, 4));
  EXPECT_TRUE(server_.commands_named("insert").empty());
}

namespace mongo_round_trip {

// The sentence of a value the review refuses with this engine's own words ("" for the parser's).
std::string refusal(const std::string& kind, const tessary::testing::RoundTripValue& v) {
  if (kind == "decimal") return "Document 1, field v: a Decimal128 holds 34 significant digits, so the value would be stored as NaN.";
  if (v.text == "1e-400") return "Document 1, field v: a nonzero number too small for a double, which would be stored as 0.";
  return "";
}

}  // namespace mongo_round_trip

// The hard values of tests/support/round_trip_values.json imported, each in a document of its own,
// and read back by Debian's pymongo: texts (NUL, 100,000 UTF-16 units) and embedded documents as
// given, integers as 64-bit integers at their limits, doubles as the same double (-0.0 with its
// sign); an integer past 64 bits, a number past a double's range or below it, and a decimal of
// more digits than a Decimal128 holds are refused at review, so nothing is stored.
TEST_F(MongoImport, HardValuesRoundTripThroughPymongo) {
  namespace tt = tessary::testing;
  using mongo_round_trip::refusal;
  using tt::mongo::field_json;
  tt::write_file(dir_.path() / "ca.pem", server_.ca_pem());
  int id = 0;
  for (const char* kind : {"text", "integer", "real", "decimal", "date", "json"}) {
    for (const auto& v : tt::round_trip_values(kind)) {
      ++id;
      const std::string where = std::string(kind) + ", " + v.name;
      Json review = open(R"([{"_id":)" + std::to_string(id) + R"(,"v":)" + field_json(kind, v) + "}]", "rt");
      if (!tt::mongo::field_holds(kind, v)) {
        EXPECT_TRUE(review.contains("err")) << where << ": " << review.dump().substr(0, 200);
        if (const std::string sentence = refusal(kind, v); !sentence.empty()) {
          EXPECT_EQ(review.value("err", ""), sentence) << where;
        }
        continue;
      }
      ASSERT_TRUE(review.contains("ok")) << where << ": " << review.dump().substr(0, 300);
      Json applied = apply(review["ok"]["token"]);
      EXPECT_EQ(applied["ok"]["complete"], true) << where << ": " << applied.dump().substr(0, 300);
      const Json docs = tt::pymongo_documents(server_.port(), server_.input().user, server_.input().password,
                                              (dir_.path() / "ca.pem").string(), server_.db(), "rt");
      ASSERT_FALSE(docs.empty()) << where;
      const Json canonical = Json::parse(docs.back()[0].get<std::string>())["v"];
      const Json relaxed = Json::parse(docs.back()[1].get<std::string>())["v"];
      EXPECT_TRUE(tt::mongo::field_is(canonical, relaxed, kind, v)) << where << ": " << canonical.dump().substr(0, 200);
    }
  }
  // Only the documents of the values held are in the collection.
  const Json docs = tt::pymongo_documents(server_.port(), server_.input().user, server_.input().password,
                                          (dir_.path() / "ca.pem").string(), server_.db(), "rt");
  int held = 0;
  for (const char* kind : {"text", "integer", "real", "decimal", "date", "json"}) {
    for (const auto& v : tt::round_trip_values(kind)) held += tt::mongo::field_holds(kind, v);
  }
  EXPECT_EQ(static_cast<int>(docs.size()), held);
}

}  // namespace
