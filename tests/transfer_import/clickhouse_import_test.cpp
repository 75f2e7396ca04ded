// ClickHouse import targets against the current-engine test server: the description and the
// writes through tessary-bridge (hostile values and names byte for byte, the NULL token, a
// refused value that leaves the acknowledged rows, a cancel during a held insert that kills it by
// its query id), and in process a table changed before the writer's describe, a record of
// another width, and texts their column's type cannot hold exactly (refused by the server's
// accurate cast, or before sending where that cast would still roll them over or cut them).
#include <gtest/gtest.h>

#include <thread>

#include "runtime/uuid.hpp"
#include "sources/clickhouse/current_engine.hpp"
#include "sources/connector.hpp"
#include "support/engine_bridge.hpp"
#include "support/round_trip.hpp"
#include "transfer_import/import_bridge.hpp"
#include "transfer_import/rows_fixture.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;
using tt::clickhouse::CurrentEngine;
using tt::mappings;

namespace {

CurrentEngine*& engine_slot() {
  static CurrentEngine* slot = nullptr;
  return slot;
}

class StopEngine : public ::testing::Environment {
 public:
  void TearDown() override {
    delete engine_slot();
    engine_slot() = nullptr;
  }
};
[[maybe_unused]] const auto* const stop_engine = ::testing::AddGlobalTestEnvironment(new StopEngine);

CurrentEngine& engine() {
  CurrentEngine*& slot = engine_slot();
  if (!slot) {
    slot = new CurrentEngine();
    slot->admin("CREATE DATABASE imports");
  }
  return *slot;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

constexpr std::string_view kAcknowledged =
    " row inserts were acknowledged and remain applied. The next insert may also have applied. ClickHouse "
    "imports are not transactional; verify the table before retrying. No rows were automatically retried.";

class ClickhouseImport : public tt::ImportBridge {
 protected:
  void SetUp() override {
    tt::ImportBridge::SetUp();
    engine().control({{"killDelayMs", 0}, {"killEmpty", false}, {"failures", Json::array()}, {"hold", ""}});
  }
  std::string connect_engine(bool read_only = false) {
    wire::ConnectionInput in = engine().input("imports");
    in.read_only = read_only;
    return connect(tt::connection_json(in));
  }
  std::string table(const std::string& stem) { return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(n_++); }
  int n_ = 0;
};

TEST_F(ClickhouseImport, DescribesOrdinaryTables) {
  const std::string mt = table("mt"), log = table("log"), mem = table("mem"), view = table("v"), mv = table("mv");
  engine().admin("CREATE TABLE imports." + mt +
                 " (id UInt32, tag LowCardinality(Nullable(String)), a UInt32 ALIAS id + 1, m UInt32 MATERIALIZED "
                 "id * 2, d String DEFAULT 'x') ENGINE = MergeTree ORDER BY id");
  engine().admin("CREATE TABLE imports." + log + " (id UInt32) ENGINE = Log");
  engine().admin("CREATE TABLE imports." + mem + " (id UInt32) ENGINE = Memory");
  engine().admin("CREATE VIEW imports." + view + " AS SELECT id FROM imports." + mt);
  engine().admin("CREATE MATERIALIZED VIEW imports." + mv + " ENGINE = Memory AS SELECT id FROM imports." + mt);
  const std::string id = connect_engine();

  answer(file("ok.csv", "id\n1\n"));
  Json ok = open(id, "imports", mt);
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["eligible"], true);
  EXPECT_EQ(ok["ok"]["acknowledgedRowsRemain"], true);
  EXPECT_EQ(ok["ok"]["columns"].dump(),
            R"j([{"name":"id","dataType":"UInt32","nullable":false,"generated":false,"identity":false},)j"
            R"j({"name":"tag","dataType":"LowCardinality(Nullable(String))","nullable":true,"generated":false,"identity":false},)j"
            R"j({"name":"a","dataType":"UInt32","nullable":false,"generated":true,"identity":false,"defaultExpression":"id + 1"},)j"
            R"j({"name":"m","dataType":"UInt32","nullable":false,"generated":true,"identity":false,"defaultExpression":"id * 2"},)j"
            R"j({"name":"d","dataType":"String","nullable":false,"generated":false,"identity":false,"defaultExpression":"'x'"}])j");
  EXPECT_TRUE(bridge_->call("transfer_import_discard", {{"token", ok["ok"]["token"]}}).contains("ok"));
  for (const auto& t : {log, mem}) {
    answer(file("ok.csv", "id\n1\n"));
    Json r = open(id, "imports", t);
    EXPECT_EQ(r["ok"]["eligible"], true) << t << r.dump();
    EXPECT_TRUE(bridge_->call("transfer_import_discard", {{"token", r["ok"]["token"]}}).contains("ok"));
  }
  for (const auto& t : {view, mv}) {
    Json r = open(id, "imports", t);
    EXPECT_EQ(r["ok"]["reason"], "Choose an ordinary ClickHouse table.") << t << r.dump();
  }
  const std::string read_only = connect_engine(true);
  for (const auto& t : {mt, mv}) EXPECT_EQ(open(read_only, "imports", t)["ok"]["reason"], "Connection is read-only.");

  std::string wide = "(c0 UInt8";
  for (int i = 1; i < 1025; ++i) wide += ", c" + std::to_string(i) + " UInt8";
  const std::string too_wide = table("wide");
  engine().admin("CREATE TABLE imports." + too_wide + " " + wide + ") ENGINE = Memory");
  EXPECT_EQ(open(id, "imports", too_wide)["err"], "Column metadata exceeds its bound.");
}

TEST_F(ClickhouseImport, WritesRowByRowAndKeepsWhatWasAcknowledged) {
  const std::string t = table("t");
  engine().admin("CREATE TABLE imports." + t + " (id UInt32, `a\"b\\c` Nullable(String), n Nullable(UInt32)) ENGINE = MergeTree ORDER BY id");
  const std::string id = connect_engine();
  const Json maps = mappings({{0, "id"}, {1, "a\"b\\c"}, {2, "n"}});
  const std::string nul_value("x\0y", 3);
  const std::string content = "id,v,n\n1,it's\\,1\n2,\"'); DROP TABLE " + t + "; --\",NULL\n3,\"line\nfeed\"," +
                              "3\n4," + nul_value + ",4\n";
  const std::string job = start_job(open_file(id, t, content, "imports"), maps, "NULL");
  EXPECT_EQ(wait_final(job).dump(), R"({"jobId":")" + job + R"(","status":"completed","rows":"4"})");
  EXPECT_EQ(trim(engine().admin("SELECT arrayStringConcat(groupArray(hex(`a\"b\\c`)), ',') FROM (SELECT * FROM imports." +
                                t + " ORDER BY id)")),
            hex("it's\\") + "," + hex("'); DROP TABLE " + t + "; --") + "," + hex("line\nfeed") + "," + hex(nul_value));
  EXPECT_EQ(trim(engine().admin("SELECT arrayStringConcat(groupArray(toString(isNull(n))), ',') FROM (SELECT * FROM imports." +
                                t + " ORDER BY id)")),
            "0,1,0,0");

  // A text the column type refuses, in record 5: the three rows before it stay.
  const std::string u = table("u");
  engine().admin("CREATE TABLE imports." + u + " (id UInt32) ENGINE = MergeTree ORDER BY id");
  Json s = wait_final(start_job(open_file(id, u, "id\n1\n2\n3\nfour\n5\n", "imports"), mappings({{0, "id"}})));
  EXPECT_EQ(s["status"], "unknown") << s.dump();
  EXPECT_EQ(s["rows"], "3");
  EXPECT_EQ(s["message"], "Row 5, column id: UInt32 cannot hold the value exactly. 3" + std::string(kAcknowledged));
  EXPECT_EQ(trim(engine().admin("SELECT count() FROM imports." + u)), "3");

  // A cancel while the 40th insert is held on the server: it is killed by its query id.
  const std::string w = table("w");
  engine().admin("CREATE TABLE imports." + w + " (id UInt32, v String) ENGINE = MergeTree ORDER BY id");
  std::string rows = "id,v\n";
  for (int i = 1; i <= 60; ++i) rows += std::to_string(i) + ",v" + (i == 40 ? std::string("hold-40") : "") + "\n";
  engine().control({{"hold", "'vhold-40'"}});
  const std::string held = start_job(open_file(id, w, rows, "imports"), mappings({{0, "id"}, {1, "v"}}));
  std::string query_id;
  for (int i = 0; i < 1500 && query_id.empty(); ++i) {
    for (const auto& r : engine().requests()) {
      const std::string body = r["body"];
      if (body.find("'vhold-40'") == std::string::npos) continue;
      const std::string url = r["url"];
      const auto at = url.find("query_id=");
      if (at != std::string::npos) query_id = url.substr(at + 9, url.find('&', at) - at - 9);
    }
    if (query_id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(query_id.empty());
  EXPECT_TRUE(bridge_->call("transfer_import_cancel", {{"jobId", held}}).contains("ok"));
  s = wait_final(held);
  EXPECT_EQ(s["status"], "unknown") << s.dump();
  EXPECT_TRUE(s["rows"] == "39" || s["rows"] == "40") << s.dump();
  bool killed = false;
  for (const auto& r : engine().requests()) {
    killed = killed || r["body"] == "KILL QUERY WHERE query_id = '" + query_id + "' SYNC FORMAT JSONCompact";
  }
  EXPECT_TRUE(killed);
  EXPECT_TRUE(no_copy_left());
}

TEST(ClickhouseImportWriter, ChangedSchemaAndWidthEndUnknownWithTheCount) {
  const wire::ConnectionInput in = engine().input("imports");
  const std::string t = "writer_" + std::to_string(::getpid());
  engine().admin("CREATE TABLE imports." + t + " (id UInt32, v String) ENGINE = MergeTree ORDER BY id");
  const auto slot = sources::connector_for(wire::Source::kClickhouse)->import_target;
  ASSERT_TRUE(slot && slot->keeps_acknowledged_rows());
  auto target = slot->describe({in, "imports", t});
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  const std::vector<sources::ImportMapping> maps = {{0, target->columns[0]}, {1, target->columns[1]}};

  // A record of another width stops there; the rows before it stay.
  {
    tt::ImportRows rows(tt::ImportRows::Records{{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}});
    rows.fail_at(4, {"Row 6 has 2 fields; expected 3.", 6, true});
    auto signal = runtime::make_cancel_signal();
    const auto outcome = slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
    EXPECT_EQ(outcome.end, sources::ImportEnd::kUnknown);
    EXPECT_EQ(outcome.rows, 4u);
    EXPECT_EQ(outcome.message, "Row 6 has a different number of fields. 4" + std::string(kAcknowledged));
    EXPECT_EQ(trim(engine().admin("SELECT count() FROM imports." + t)), "4");
  }
  // The table changed after the job was started, before the writer's own describe.
  engine().admin("ALTER TABLE imports." + t + " ADD COLUMN extra UInt8");
  {
    tt::ImportRows rows(tt::ImportRows::Records{{"5", "e"}});
    auto signal = runtime::make_cancel_signal();
    const auto outcome = slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
    EXPECT_EQ(outcome.end, sources::ImportEnd::kUnknown);
    EXPECT_EQ(outcome.rows, 0u);
    EXPECT_EQ(outcome.message, "Target schema changed; select the file again. 0" + std::string(kAcknowledged));
  }
}

TEST(ClickhouseImportWriter, ATextItsTypeCannotHoldExactlyStopsThereNamingItsRowAndColumn) {
  const wire::ConnectionInput in = engine().input("imports");
  const std::string t = "exact_" + std::to_string(::getpid());
  engine().admin("CREATE TABLE imports." + t +
                 " (id UInt32, i8 Int8, n8 Nullable(Int8), n32 Nullable(Int32), f Nullable(Float64), d Date, "
                 "nd Nullable(Date), dec Decimal(10, 2), dt DateTime64(3), f32 Float32, a8 Array(Int8), "
                 "t Tuple(n Int16, s String), nested Array(Array(Nullable(UInt8)))) ENGINE = MergeTree ORDER BY id");
  const auto slot = sources::connector_for(wire::Source::kClickhouse)->import_target;
  auto target = slot->describe({in, "imports", t});
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  std::vector<sources::ImportMapping> maps;
  for (std::size_t i = 0; i < target->columns.size(); ++i) maps.push_back({i, target->columns[i]});
  auto good = [](int id) -> std::vector<std::optional<std::string>> {
    return {std::to_string(id), "-128", "127", "5", "0.5", "2024-02-29", "2149-06-06", "-1.230",
            "2024-01-01 23:59:59.120", "3.4e38", "[1,-128]", "(-32768,'a,b')", "[[255,NULL],[]]"};
  };
  auto inserts = [] {
    int n = 0;
    for (const auto& r : engine().requests()) n += r["body"].get<std::string>().starts_with("INSERT INTO");
    return n;
  };

  // The server refuses what its accurate cast cannot take (never wrapped into range or made
  // NULL); dates and decimals that it would still roll over, clamp or cut, numbers beyond a
  // float's range (infinite once parsed) and elements of composites that their own type cannot
  // hold (the server's parser wraps them) are refused before their insert is sent.
  struct Case {
    std::size_t column;
    std::string value;
    bool sent;
  };
  const std::vector<Case> cases = {
      {1, "300", true},           {2, "300", true},          {2, "-129", true},
      {3, "12abc", true},         {4, "notanumber", true},   {5, "2024-02-30", false},
      {6, "2024-13-01", false},   {5, "1969-12-31", false},  {7, "1.239", false},
      {7, "1.5e-3", false},       {8, "2024-01-01 24:00:00", false},
      {8, "2024-01-01 10:00:00.1234", false},
      {4, "1e400", false},        {9, "3.5e38", false},      {10, "[1,300]", false},
      {10, "[-129]", false},      {11, "(32768,'x')", false}, {12, "[[256]]", false},
      {12, "[[-1,NULL]]", false},
  };
  int id = 1;
  for (const auto& c : cases) {
    auto bad = good(id + 1);
    bad[c.column] = c.value;
    tt::ImportRows rows(tt::ImportRows::Records{good(id), bad});
    id += 2;
    const int before = inserts();
    auto signal = runtime::make_cancel_signal();
    const auto outcome = slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
    EXPECT_EQ(outcome.end, sources::ImportEnd::kUnknown) << c.value;
    EXPECT_EQ(outcome.rows, 1u) << c.value;
    EXPECT_EQ(outcome.message, "Row 3, column " + target->columns[c.column].name + ": " +
                                   target->columns[c.column].data_type + " cannot hold the value exactly. 1" +
                                   std::string(kAcknowledged));
    EXPECT_EQ(inserts() - before, c.sent ? 2 : 1) << c.value;
  }
  // Only the good records are in the table, each value as it was written.
  EXPECT_EQ(trim(engine().admin("SELECT count(), countIf(id % 2 = 0) FROM imports." + t)),
            std::to_string(cases.size()) + "\t0");
  EXPECT_EQ(trim(engine().admin("SELECT i8, n8, n32, f, d, nd, dec, dt, f32, a8, t, nested FROM imports." + t +
                                " WHERE id = 1")),
            "-128\t127\t5\t0.5\t2024-02-29\t2149-06-06\t-1.23\t2024-01-01 23:59:59.120\t3.4e38\t[1,-128]\t"
            "(-32768,'a,b')\t[[255,NULL],[]]");
}

}  // namespace

namespace clickhouse_limits {

// The number of bytes of the row's INSERT request bodies that held `marker`.
std::size_t statement_size(const std::string& marker) {
  for (const auto& r : engine().requests()) {
    const std::string body = r["body"].get<std::string>();
    if (body.starts_with("INSERT INTO") && body.find(marker) != std::string::npos) return body.size();
  }
  return 0;
}

}  // namespace clickhouse_limits

// A record whose INSERT would pass ClickHouse's 64 KiB statement limit ends the import there (the
// rows before it acknowledged, the outcome unknown with the count) with a sentence that names the
// row, its longest value's column and the limit: a statement of exactly 65,536 bytes is sent and
// stored whole, one byte more is not sent, nor is a value of 66,000 characters or one near the
// 8 MiB record limit.
TEST(ClickhouseImportWriter, ARowPastTheStatementLimitStopsNamingItsRowAndColumn) {
  using namespace clickhouse_limits;
  const wire::ConnectionInput in = engine().input("imports");
  const std::string t = "limit_" + std::to_string(::getpid());
  engine().admin("CREATE TABLE imports." + t + " (id UInt32, v String) ENGINE = MergeTree ORDER BY id");
  const auto slot = sources::connector_for(wire::Source::kClickhouse)->import_target;
  auto target = slot->describe({in, "imports", t});
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  const std::vector<sources::ImportMapping> maps = {{0, target->columns[0]}, {1, target->columns[1]}};
  auto write = [&](tt::ImportRows::Records records) {
    tt::ImportRows rows(std::move(records));
    auto signal = runtime::make_cancel_signal();
    return slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
  };
  // The size of a one-letter row's statement gives the size of every row with a longer letter run.
  ASSERT_EQ(write({{"1", "q"}}).end, sources::ImportEnd::kCompleted);
  const std::size_t one = statement_size("'q'");
  ASSERT_GT(one, 0u);
  const std::string at_limit(65536 - (one - 1), 'x');
  EXPECT_EQ(write({{"2", at_limit}}).end, sources::ImportEnd::kCompleted);
  EXPECT_EQ(statement_size(at_limit), 65536u);
  EXPECT_EQ(trim(engine().admin("SELECT length(v) FROM imports." + t + " WHERE id = 2")), std::to_string(at_limit.size()));

  const std::string sentence = "Row 3, column v: the value makes the row longer than the 64 KiB limit of one ClickHouse import row. 1";
  for (const std::size_t length : {at_limit.size() + 1, std::size_t{66000}, std::size_t{8 * 1024 * 1024 - 64}}) {
    const auto outcome = write({{"10", "before"}, {std::to_string(length), std::string(length, 'y')}});
    EXPECT_EQ(outcome.end, sources::ImportEnd::kUnknown) << length;
    EXPECT_EQ(outcome.rows, 1u) << length;
    EXPECT_EQ(outcome.message, sentence + std::string(kAcknowledged)) << length;
    EXPECT_EQ(trim(engine().admin("SELECT count() FROM imports." + t + " WHERE id = " + std::to_string(length))), "0");
  }
}

// Map values are built from their keys and values (ClickHouse casts no text to a Map) and read
// back over HTTP as the same maps: empty, one and several entries, escaped and non-ASCII keys,
// NULL values, arrays and maps as values, low-cardinality keys; an element its type cannot hold
// is still refused naming the row and column.
TEST(ClickhouseImportWriter, MapValuesImportExactly) {
  const wire::ConnectionInput in = engine().input("imports");
  const std::string t = "maps_" + std::to_string(::getpid());
  engine().admin("CREATE TABLE imports." + t +
                 " (id UInt32, m Map(String, UInt8), n Map(LowCardinality(String), Nullable(Float64)), "
                 "a Map(String, Array(Nullable(Int16))), o Map(String, Map(String, UInt8))) ENGINE = MergeTree ORDER BY id");
  const auto slot = sources::connector_for(wire::Source::kClickhouse)->import_target;
  auto target = slot->describe({in, "imports", t});
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  std::vector<sources::ImportMapping> maps;
  for (std::size_t i = 0; i < target->columns.size(); ++i) maps.push_back({i, target->columns[i]});
  // Each value as the server writes it back (toString), so the text read back must equal it.
  const tt::ImportRows::Records records = {
      {"1", "{}", "{}", "{}", "{}"},
      {"2", "{'a':1}", "{'n':NULL}", "{'x':[1,NULL,-32768]}", "{'o':{'i':2}}"},
      {"3", "{'a':1,'b':255,'a':0}", "{'f':0.1,'g':-1e-300}", "{'e':[]}", "{'p':{},'q':{'r':0,'s':255}}"},
      {"4", "{'it\\'s':0,'back\\\\slash':7}", "{'😀 é':1.5}", "{'':[32767]}", "{'':{'':1}}"},
  };
  tt::ImportRows rows(records);
  auto signal = runtime::make_cancel_signal();
  const auto outcome = slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
  EXPECT_EQ(outcome.end, sources::ImportEnd::kCompleted) << outcome.message;
  EXPECT_EQ(outcome.rows, 4u);
  for (const auto& r : records) {
    for (std::size_t c = 1; c < r.size(); ++c) {
      EXPECT_EQ(trim(engine().admin("SELECT hex(toString(" + target->columns[c].name + ")) FROM imports." + t + " WHERE id = " + *r[0])),
                hex(*r[c]))
          << target->columns[c].name << " = " << *r[c];
    }
  }
  for (const char* bad : {"{'a':256}", "{'a':NULL}", "{'a':-1}"}) {
    tt::ImportRows one(tt::ImportRows::Records{{"9", bad, "{}", "{}", "{}"}});
    auto s = runtime::make_cancel_signal();
    const auto refused = slot->write(tt::import_request(in, *target, maps, one, s.watcher));
    EXPECT_EQ(refused.message, "Row 2, column m: Map(String, UInt8) cannot hold the value exactly. 0" + std::string(kAcknowledged)) << bad;
  }
}

// The hard values of tests/support/round_trip_values.json imported one by one, each into a column
// of its kind, and read back over HTTP: what a column holds is the value as given (a Float64 the
// same double), and what it cannot hold (an integer past Int64, a number that overflows or
// underflows a Float64, a date outside Date32) or a row past the statement limit is refused
// naming the row and the column, with nothing stored.
TEST(ClickhouseImportWriter, HardValuesRoundTripOrAreRefusedNamingRowAndColumn) {
  const wire::ConnectionInput in = engine().input("imports");
  const std::string t = "hard_" + std::to_string(::getpid());
  engine().admin("CREATE TABLE imports." + t +
                 " (id UInt32, text String, integer Int64, real Float64, decimal Decimal(38, 0), date Date32, "
                 "json String) ENGINE = MergeTree ORDER BY id");
  const auto slot = sources::connector_for(wire::Source::kClickhouse)->import_target;
  auto target = slot->describe({in, "imports", t});
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  int id = 0;
  for (std::size_t column = 1; column < target->columns.size(); ++column) {
    const auto& col = target->columns[column];
    const std::vector<sources::ImportMapping> maps = {{0, target->columns[0]}, {1, col}};
    for (const auto& v : tt::round_trip_values(col.name)) {
      ++id;
      tt::ImportRows rows(tt::ImportRows::Records{{std::to_string(id), v.text}});
      auto signal = runtime::make_cancel_signal();
      const auto outcome = slot->write(tt::import_request(in, *target, maps, rows, signal.watcher));
      const std::string read = trim(engine().admin("SELECT hex(toString(" + col.name + ")) FROM imports." + t + " WHERE id = " + std::to_string(id)));
      // A row whose statement passes 64 KiB, and a date before or after Date32's range, are values
      // this engine's column or statement cannot take, though another engine's can.
      const bool too_long = v.text.size() > 65000;
      const bool date_out = col.name == "date" && (v.text < "1900" || v.text > "2299");
      if (!v.fits || too_long || date_out) {
        EXPECT_EQ(outcome.message, "Row 2, column " + col.name + ": " +
                                       (too_long ? std::string("the value makes the row longer than the 64 KiB limit of one ClickHouse import row.")
                                                 : col.data_type + " cannot hold the value exactly.") +
                                       " 0" + std::string(kAcknowledged))
            << col.name << ", " << v.name;
        EXPECT_EQ(read, "") << col.name << ", " << v.name;
        continue;
      }
      EXPECT_EQ(outcome.end, sources::ImportEnd::kCompleted) << col.name << ", " << v.name << ": " << outcome.message;
      if (col.name == "real") {
        std::string text;
        for (std::size_t i = 0; i + 1 < read.size(); i += 2) text += static_cast<char>(std::stoi(read.substr(i, 2), nullptr, 16));
        const double want = std::strtod(v.text.c_str(), nullptr), got = std::strtod(text.c_str(), nullptr);
        EXPECT_TRUE(got == want && std::signbit(got) == std::signbit(want)) << v.name << ": " << text;
      } else {
        EXPECT_EQ(read, hex(v.text)) << col.name << ", " << v.name;
      }
    }
  }
}
