// Redis imports through tessary-bridge against the test Redis server: dumps made from real keys
// (DUMP and PEXPIRETIME on a connection of the test's own), the review's sample and refusals,
// the restore as the server receives it (MONITOR), the keys read back, an existing key left
// untouched, and an expiry already past by the server's clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/uuid.hpp"
#include "sources/redis/redis_client.hpp"
#include "sources/redis/redis_monitor.hpp"
#include "sources/redis/redis_service.hpp"
#include "sources/text_helpers.hpp"
#include "support/engine_bridge.hpp"
#include "support/round_trip.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using tessary::sources::redis::RedisConnection;
using tessary::testing::redis::Monitor;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Database indexes of these tests; nothing else writes to them.
constexpr int kSourceDb = 10;
constexpr int kTargetDb = 11;

using tessary::testing::redis::admin;

Json entry(const std::string& key_hex, const std::string& dump_hex, const std::string& expires) {
  return {{"format", "tessary-redis-dump-v1"}, {"keyHex", key_hex}, {"dumpHex", dump_hex}, {"expiresAtMs", expires}};
}

std::string partial(const std::string& reason, int inserted, int total) {
  return reason + " " + std::to_string(inserted) + " of " + std::to_string(total) +
         " inserts were acknowledged. Earlier inserts remain. The next key may also have been inserted; verify the "
         "keys before retrying. No keys were automatically retried.";
}

class RedisImport : public tessary::testing::EngineBridge {
 protected:
  void SetUp() override {
    source_.command({"FLUSHDB"});
    target_.command({"FLUSHDB"});
    EngineBridge::SetUp();
    connection_ = connect_ok(input(kTargetDb));
  }
  // The two databases are this fixture's alone: nothing it wrote outlives a test.
  void TearDown() override {
    source_.command({"FLUSHDB"});
    target_.command({"FLUSHDB"});
  }
  static Json input(int db, bool read_only = false) {
    wire::ConnectionInput in = tessary::testing::redis::service_input(db);
    in.read_only = read_only;
    return tessary::testing::connection_json(in);
  }
  // The dump entry of a key of the source database, as DUMP and PEXPIRETIME give it.
  Json dumped(const std::string& key) {
    auto payload = source_.command({"DUMP", key});
    auto expiry = source_.command({"PEXPIRETIME", key});
    EXPECT_TRUE(payload && expiry);
    return entry(sources::lower_hex(key), sources::lower_hex(payload->text), std::to_string(expiry->integer));
  }
  Json open(const std::string& content, std::string connection = "") {
    const fs::path p = dir_.path() / "keys.json";
    std::ofstream(p, std::ios::binary) << content;
    bridge_->send_line(Json{{"dialogAnswer", p.string()}}.dump());
    return bridge_->call("redis_import_open", {{"connectionId", connection.empty() ? connection_ : connection}});
  }
  Json apply(const std::string& token) {
    return bridge_->call("redis_import_apply", {{"token", token}, {"queryId", runtime::new_uuid_v4()}});
  }

  RedisConnection source_ = admin(kSourceDb);
  RedisConnection target_ = admin(kTargetDb);
  std::string connection_;
};

TEST_F(RedisImport, ReviewShowsTheEntriesAndRefusesBadDumps) {
  const Json good = entry("6b31", "00", "-1");
  Json r = open(Json::array({good, entry("6b32", "00", "+5")}).dump());
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["documents"], 2);
  EXPECT_FALSE(r["ok"].contains("collection"));
  EXPECT_EQ(r["ok"]["sample"].dump(), R"(["Key hex: 6b31 · expiry: -1","Key hex: 6b32 · expiry: +5"])");
  EXPECT_TRUE(bridge_->call("redis_import_discard", {{"token", r["ok"]["token"]}}).contains("ok"));
  EXPECT_TRUE(bridge_->call("redis_import_discard", {{"token", r["ok"]["token"]}}).contains("ok"));
  EXPECT_EQ(apply(r["ok"]["token"])["err"], "Import review was already used or expired.");

  const std::string kNotDump = "Choose a Tessary Redis dump JSON array.";
  Json fifth = good;
  fifth["extra"] = "x";
  Json numeric = good;
  numeric["expiresAtMs"] = 5;
  auto with = [&](const char* member, const std::string& value) {
    Json e = good;
    e[member] = value;
    return Json::array({e}).dump();
  };
  struct Case {
    std::string content;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {Json::array({fifth}).dump(), kNotDump},
      {Json::array({numeric}).dump(), kNotDump},
      {"\xEF\xBB\xBF" + Json::array({good}).dump(), kNotDump},
      {"[]", "Import between 1 and 1000 keys per reviewed batch."},
      {Json::array({entry("AB", "00", "-1"), entry("ab", "00", "-1")}).dump(), "Transfer contains duplicate keys."},
      {Json::array({entry("", "00", "-1"), entry("", "00", "-1")}).dump(), "Transfer contains duplicate keys."},
      {with("expiresAtMs", "0"), "Expiry must be -1 or a positive timestamp in milliseconds."},
      {with("expiresAtMs", "-2"), "Expiry must be -1 or a positive timestamp in milliseconds."},
      {with("expiresAtMs", ""), "Invalid absolute expiry."},
      {with("expiresAtMs", "-"), "Invalid absolute expiry."},
      {with("expiresAtMs", "9223372036854775808"), "Invalid absolute expiry."},
      {with("format", "TESSARY-REDIS-DUMP-V1"), "Unsupported Redis transfer entry."},
      {with("dumpHex", ""), "Unsupported Redis transfer entry."},
      {with("keyHex", std::string(8193, 'a')), "Unsupported Redis transfer entry."},
      {with("keyHex", "+1"), "Invalid hexadecimal transfer data."},
      {with("dumpHex", "abc"), "Invalid hexadecimal transfer data."},
      // The second entry decides though the first is good.
      {Json::array({good, entry("6b32", "0g", "-1")}).dump(), "Invalid hexadecimal transfer data."},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.content)["err"], c.sentence) << c.content.substr(0, 80);
  std::string big = Json::array({good}).dump();
  big.resize(4194305, ' ');
  EXPECT_EQ(open(big)["err"], "Redis import is limited to 4 MiB per reviewed batch.");
  big.resize(4194304);
  EXPECT_TRUE(open(big).contains("ok"));
  // The longest key: 4,096 bytes.
  EXPECT_TRUE(open(with("keyHex", std::string(8192, 'a'))).contains("ok"));

  EXPECT_EQ(open(Json::array({good}).dump(), [&] {
              Json ro = bridge_->call("connect_postgres", {{"input", input(kTargetDb, true)}});
              return ro["ok"].value("id", "");
            }())["err"],
            "Choose a writable Redis connection.");
}

TEST_F(RedisImport, RestoresEachKeyWithoutReplacing) {
  ASSERT_TRUE(source_.command({"SET", "imp:plain", "one"}));
  ASSERT_TRUE(source_.command({"RPUSH", "imp:list", "a", "b", "c"}));
  ASSERT_TRUE(source_.command({"HSET", "imp:hash", "f", "v"}));
  ASSERT_TRUE(source_.command({"PEXPIRE", "imp:hash", "3600000"}));
  const Json dump = Json::array({dumped("imp:plain"), dumped("imp:list"), dumped("imp:hash")});
  const std::string expires = dump[2]["expiresAtMs"];
  ASSERT_NE(expires, "-1");

  Json review = open(dump.dump());
  ASSERT_TRUE(review.contains("ok")) << review.dump();
  Monitor monitor;
  Json r = apply(review["ok"]["token"]);
  EXPECT_EQ(r["ok"].dump(), R"({"inserted":3,"total":3,"complete":true,"message":"Inserted 3 keys."})");
  EXPECT_TRUE(monitor.saw(R"("RESTORE" "imp:hash" ")" + expires + "\""));
  const std::string seen = monitor.text();
  // No expiry: time-to-live 0 and no ABSTTL; an expiry: TIME first, then the expiry and ABSTTL.
  const auto plain = seen.find(R"("RESTORE" "imp:plain" "0" )");
  const auto hash = seen.find(R"("RESTORE" "imp:hash" ")" + expires + "\"");
  ASSERT_NE(plain, std::string::npos);
  ASSERT_NE(hash, std::string::npos);
  EXPECT_EQ(seen.substr(plain, seen.find('\n', plain) - plain).find("ABSTTL"), std::string::npos);
  EXPECT_NE(seen.substr(hash, seen.find('\n', hash) - hash).find("\"ABSTTL\""), std::string::npos);
  EXPECT_NE(seen.rfind("\"TIME\"", hash), std::string::npos);
  EXPECT_EQ(seen.find("REPLACE"), std::string::npos);

  EXPECT_EQ(target_.command({"GET", "imp:plain"})->text, "one");
  EXPECT_EQ(target_.command({"LRANGE", "imp:list", "0", "-1"})->items.size(), 3u);
  EXPECT_EQ(target_.command({"HGET", "imp:hash", "f"})->text, "v");
  EXPECT_EQ(std::to_string(target_.command({"PEXPIRETIME", "imp:hash"})->integer), expires);

  // The same dump again: the first key exists, the batch stops there and the key keeps its value.
  ASSERT_TRUE(target_.command({"SET", "imp:plain", "changed"}));
  review = open(dump.dump());
  ASSERT_TRUE(review.contains("ok"));
  r = apply(review["ok"]["token"]);
  EXPECT_EQ(r["ok"]["inserted"], 0);
  EXPECT_EQ(r["ok"]["complete"], false);
  EXPECT_EQ(r["ok"]["message"],
            partial("Redis rejected or could not acknowledge a restore. Existing keys are never replaced; the dump "
                    "must be compatible with this Redis version.",
                    0, 3));
  EXPECT_EQ(target_.command({"GET", "imp:plain"})->text, "changed");
}

TEST_F(RedisImport, AnExpiryPastOnTheServerStopsTheImport) {
  ASSERT_TRUE(source_.command({"SET", "imp:a", "1"}));
  ASSERT_TRUE(source_.command({"SET", "imp:b", "2"}));
  // One millisecond past the epoch: long gone by any server's clock.
  Json dump = Json::array({dumped("imp:a"), dumped("imp:b")});
  dump[0]["keyHex"] = "";  // the empty key
  dump[1]["expiresAtMs"] = "1";
  Json review = open(dump.dump());
  ASSERT_TRUE(review.contains("ok")) << review.dump();
  Json r = apply(review["ok"]["token"]);
  EXPECT_EQ(r["ok"]["inserted"], 1);
  EXPECT_EQ(r["ok"]["message"],
            partial("A transfer key has already expired; import stopped without restoring it.", 1, 2));
  EXPECT_EQ(target_.command({"GET", ""})->text, "1");
  EXPECT_EQ(target_.command({"EXISTS", "imp:b"})->integer, 0);
}

// The hard values of tests/support/round_trip_values.json, each the string of a key of its own,
// dumped from the source database, imported into the target one and read back by redis-cli
// byte for byte (NUL, 100,000 UTF-16 units, line breaks); numbers are strings here and so held
// as given.
TEST_F(RedisImport, HardValuesRoundTripThroughRedisCli) {
  namespace tt = tessary::testing;
  Json entries = Json::array();
  std::vector<std::pair<std::string, std::string>> keys;
  for (const char* kind : {"text", "integer", "real", "decimal", "date", "json"}) {
    for (const auto& v : tt::round_trip_values(kind)) {
      const std::string key = "rt:" + std::string(kind) + ":" + v.name;
      ASSERT_TRUE(source_.command({"SET", key, v.text})) << key;
      entries.push_back(dumped(key));
      keys.emplace_back(key, v.text);
    }
  }
  Json review = open(entries.dump());
  ASSERT_TRUE(review.contains("ok")) << review.dump().substr(0, 300);
  Json applied = apply(review["ok"]["token"]);
  EXPECT_EQ(applied["ok"]["complete"], true) << applied.dump().substr(0, 300);
  const wire::ConnectionInput in = tt::redis::service_input(kTargetDb);
  for (const auto& [key, text] : keys) {
    std::string got = tt::run_client("redis-cli", {"-h", in.host, "-p", std::to_string(in.port), "--no-auth-warning", "-a",
                                                   in.password, "-n", std::to_string(kTargetDb), "--raw", "GET", key});
    ASSERT_FALSE(got.empty()) << key;
    got.pop_back();  // the line feed redis-cli ends its answer with
    EXPECT_EQ(got.size(), text.size()) << key;
    EXPECT_TRUE(got == text) << key;
  }
}

}  // namespace
