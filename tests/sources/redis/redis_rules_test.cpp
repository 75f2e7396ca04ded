// The Redis statement rules: the read allow-list (directly and through the read-only gate), the
// guided-operation review, the key patterns, the RESP framing and the connect refusals that
// come before any traffic.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "query_analysis/query_analysis.hpp"
#include "sources/redis/redis_client.hpp"
#include "sources/redis/redis_rules.hpp"
#include "wire/connection.hpp"
#include "wire/source.hpp"

using namespace tessary;
using namespace tessary::sources::redis;
using wire::Source;

namespace {

const std::string kCommand(kUnsupportedRead);
const std::string kTooLong(kArgumentTooLong);
const std::string kDocument(kInvalidDocument);
const std::string kEditReview =
    "Use a supported single-key Redis edit with bounded arguments. Scripts, administration, "
    "blocking commands and multi-key edits are unavailable.";

std::string query(const std::string& command, const std::vector<std::string>& args) {
  std::string out = R"({"command":")" + command + R"(","args":[)";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ",\"" : "\"") + args[i] + "\"";
  return out + "]}";
}

std::string edit(const std::string& command, const std::vector<std::string>& args,
                 const std::string& extra = "") {
  std::string out = R"({"operation":"editKey","key":"k","command":")" + command + R"(","args":[)";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ",\"" : "\"") + args[i] + "\"";
  return out + "]" + extra + "}";
}

// "" means admitted.
std::string verdict(const Result<void>& r) { return r ? "" : r.error(); }

}  // namespace

TEST(RedisRules, QueryRecordForms) {
  auto nested = [](int levels) {
    // `levels` arrays deep in all, the record's own array counting as the first.
    return "[\"SCAN\"," + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "]";
  };
  struct Case {
    std::string text;
    std::optional<RedisQuery> want;
  };
  const std::vector<Case> cases = {
      {R"({"command":"SCAN"})", RedisQuery{"SCAN", {}}},
      {R"({"args":["0"],"command":"scan"})", RedisQuery{"scan", {"0"}}},
      {R"(["SCAN",["0"]])", RedisQuery{"SCAN", {"0"}}},
      {"[\"SCAN\"]\n \t\r\n", RedisQuery{"SCAN", {}}},
      {R"({"command":"SCAN","command":"SCAN"})", std::nullopt},
      {R"({"command":"SCAN","args":[0]})", std::nullopt},
      {R"({"command":"SCAN","args":"0"})", std::nullopt},
      {R"({"command":"SCAN","args":null})", std::nullopt},
      {R"({"Command":"SCAN"})", std::nullopt},
      {R"({"command":"SCAN","other":1})", std::nullopt},
      {R"({"command":"SCAN"}x)", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["SCAN",[],1])", std::nullopt},
      {R"("SCAN")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = deserialize_redis_query(c.text);
    ASSERT_EQ(q.has_value(), c.want.has_value()) << c.text;
    if (q) {
      EXPECT_EQ(q->command, c.want->command) << c.text;
      EXPECT_EQ(q->args, c.want->args) << c.text;
    }
  }
  // 127 levels read (the inner arrays then fail as args of texts, but not for their depth);
  // 128 are refused by the depth rule itself.
  EXPECT_NE(deserialize_redis_query(nested(127)).error().find("invalid type"), std::string::npos)
      << deserialize_redis_query(nested(127)).error();
  EXPECT_NE(deserialize_redis_query(nested(128)).error().find("recursion limit exceeded"), std::string::npos)
      << deserialize_redis_query(nested(128)).error();
  // The source-query reader keeps its own bound and sentence.
  EXPECT_EQ(parse_redis_query(R"({"command":"SCAN","command":"GET"})").error(), kInvalidDocument);
  EXPECT_EQ(parse_redis_query(std::string(65537, ' ')).error(), kQueryTooLong);
}

TEST(RedisRules, ReadAllowListThroughTheGate) {
  std::vector<std::string> thousand_and_one(1001, "k");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {query("get", {"k"}), ""},
      {query("GET", {}), kCommand},
      {query("GET", {"a", "b"}), kCommand},
      {R"({"command":"PING"})", ""},
      {query("LRANGE", {"l", "0", "999"}), ""},
      {query("LRANGE", {"l", "+0", "+999"}), ""},
      {query("LRANGE", {"l", "0", "1000"}), kCommand},
      {query("LRANGE", {"l", "0", "-1"}), kCommand},
      {query("LRANGE", {"l", "5", "4"}), kCommand},
      {query("ZRANGE", {"z", "0", "9", "withscores", "rev"}), ""},
      {query("ZRANGE", {"z", "0", "9", "WITHSCORES", "WITHSCORES"}), kCommand},
      {query("ZRANGE", {"z", "0", "9", "REV", "WITHSCORES", "LIMIT"}), kCommand},
      {query("ZRANGE", {"z"}), kCommand},
      {query("SCAN", {"0", "match", "user:*"}), ""},
      {query("SCAN", {"0", "COUNT", "5"}), kCommand},
      {query("SCAN", {"0", "MATCH"}), kCommand},
      {query("HSCAN", {"h", "0", "MATCH", "x"}), kCommand},
      {query("SSCAN", {"s", "12"}), ""},
      {query("SSCAN", {"s", "-1"}), kCommand},
      {query("MGET", thousand_and_one), kCommand},
      {query("MGET", {std::string(4097, 'k')}), kTooLong},
      {query("MGET", {std::string(4096, 'k')}), ""},
      {query("EVAL", {std::string(5000, 'x')}), kCommand},
      {query("KEYS", {"*"}), kCommand},
      {query("HGETALL", {"h"}), kCommand},
      {query("CONFIG", {"GET", "*"}), kCommand},
      {query("FLUSHALL", {}), kCommand},
      {query("BLPOP", {"l", "0"}), kCommand},
      {query("SET", {"k", "v"}), kCommand},
      // The long s upper-cases to S, so this is SCAN.
      {query("\xC5\xBF" "can", {}), ""},
      {query("\xC3\x9F" "can", {"s"}), ""},  // the sharp s upper-cases to SS: SSCAN
      {R"({"command":"GET","args":["k"],"db":1})", kDocument},
      {R"({"command":"GET","args":[1]})", kDocument},
      {R"({"command":"GET","args":null})", kDocument},
      {R"({"command":"GET","command":"GET"})", kDocument},
      {"{\"command\":\"PING\"}  \n", ""},
      {"{\"command\":\"PING\"} x", kDocument},
      {R"({"operation":"inspectKey","key":"k"})", ""},
      {edit("SET", {"v"}), std::string(kEditsNeedReview)},
      {R"({"operation":"inspectKey","key":""})", "Choose a key of 1\xE2\x80\x93" "4096 bytes."},
      {R"({"operation":"nothing","command":"GET","args":["k"]})", kDocument},
      // A repeated member still shows an operation, which its own review then refuses.
      {R"({"operation":"inspectKey","key":"a","key":"b"})", kDocument},
      {R"({"operation":"inspectKey","key":")" + std::string(65536, 'k') + "\"}", "Query exceeds 64 KiB."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(validate_redis_read_query(c.text)), c.want) << c.text.substr(0, 120);
    EXPECT_EQ(verdict(query_analysis::check_read_query(c.text, Source::kRedis)), c.want)
        << c.text.substr(0, 120);
  }
  std::string big = R"({"command":"GET","args":[")" + std::string(65536, 'x') + "\"]}";
  EXPECT_EQ(verdict(validate_redis_read_query(big)), "Query exceeds 64 KiB.");
}

// Plain requests are read without the strict reader's value tree; every text, plain or only
// nearly so, must come out as the strict reader and the allow-list have it.
TEST(RedisRules, PlainRequestsReadAsTheStrictReaderReadsThem) {
  const std::vector<std::string> texts = {
      R"({"command":"MGET","args":["a","b","c"]})",
      R"({"args":["k"],"command":"GET"})",
      " \r\n\t{ \"command\" : \"GET\" , \"args\" : [ \"k\" ] } \n",
      R"({"command":"PING","args":[]})",
      R"({"command":"PING"})",
      "{\"command\":\"GET\",\"args\":[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]}",
      "{\"command\":\"GET\",\"args\":[\"\xFF\"]}",        // not UTF-8
      "{\"command\":\"GET\",\"args\":[\"\xED\xA0\x80\"]}",  // a surrogate
      "{\"command\":\"GET\",\"args\":[\"\xC3\"]}",        // cut off
      "{\"command\":\"GET\",\"args\":[\"a\x01\"]}",       // a control character
      R"({"command":"G\u0045T","args":["k\"q"]})",
      R"({"comm\u0061nd":"GET","args":["k"]})",
      R"({"command":"GET","args":["k",]})",
      R"({"command":"GET",})",
      R"({"command":"GET","args":["k"],"args":["k"]})",
      R"({"command":"GET","args":[["k"]]})",
      R"({"args":["k"]})",
      R"({})",
      R"({"command":"GET","args":["k"])",
      R"({"command":"GET","args":["k"]}})",
      R"({"command":"GET","args":["k)",
      R"(["GET",["k"]])",
      R"({"command":"GET","args":["k"],"operation":"inspectKey"})",
      R"({"command":"EVAL","args":["return 1","0"]})",
      R"({"command":"GET","args":[")" + std::string(4097, 'k') + "\"]}",
      R"({"command":"MGET","args":[")" + std::string(4000, 'k') + "\"" +
          [] {
            std::string more;
            for (int i = 0; i < 16; ++i) more += ",\"" + std::string(4000, 'k') + "\"";
            return more;
          }() + "]}",
  };
  for (const auto& text : texts) {
    auto read = read_redis_read_text(text);
    auto strict = deserialize_redis_query(text);
    EXPECT_EQ(read.guided, text.find("\"operation\"") != std::string::npos) << text.substr(0, 80);
    if (read.guided) continue;
    // The array form is never plain: the strict reader judges the same request written so.
    std::string want;
    if (text.size() > kMaxRedisQueryBytes) want = std::string(kQueryTooLong);
    else if (!strict) want = kDocument;
    else want = verdict(validate_redis_read_query(nlohmann::json::array({strict->command, strict->args}).dump()));
    if (want.empty()) {
      ASSERT_TRUE(read.query.has_value()) << text.substr(0, 80) << ": " << read.query.error();
      EXPECT_EQ(read.query->command, strict->command) << text.substr(0, 80);
      EXPECT_EQ(read.query->args, strict->args) << text.substr(0, 80);
    } else {
      ASSERT_FALSE(read.query.has_value()) << text.substr(0, 80);
      EXPECT_EQ(read.query.error(), want) << text.substr(0, 80);
    }
  }
}

TEST(RedisRules, StoredQueriesAndManualAdmission) {
  EXPECT_TRUE(query_analysis::is_read_query_for_any_source(query("GET", {"k"})));
  EXPECT_TRUE(query_analysis::is_read_query_for_any_source(R"({"operation":"inspectKey","key":"k"})"));
  EXPECT_EQ(verdict(query_analysis::is_read_query_for_any_source(query("FLUSHALL", {}))),
            "Stored query must be a supported single read query.");

  using query_analysis::check_manual_statement;
  using Mode = wire::StatementMode;
  EXPECT_EQ(verdict(check_manual_statement(query("GET", {"k"}), Mode::kRollback, Source::kRedis)), "");
  EXPECT_EQ(verdict(check_manual_statement(edit("SET", {"v"}), Mode::kCommit, Source::kRedis)), "");
  EXPECT_EQ(verdict(check_manual_statement(edit("SET", {"v"}), Mode::kRollback, Source::kRedis)),
            "Redis edits apply directly and cannot be rolled back in preview.");
  EXPECT_EQ(verdict(check_manual_statement(edit("SET", {"v", "NX"}), Mode::kCommit, Source::kRedis)), kEditReview);
  EXPECT_EQ(verdict(check_manual_statement(edit("SET", {"v"}), Mode::kRead, Source::kRedis)),
            std::string(kEditsNeedReview));
  EXPECT_EQ(*query_analysis::inspect_manual_query(edit("DEL", {}), Source::kRedis),
            query_analysis::ManualReview::kReviewNontransactional);
}

TEST(RedisRules, EditReview) {
  std::vector<std::string> many(1001, "m");
  const std::string hex64(64, 'a');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {edit("set", {"v"}), ""},
      {edit("SET", {"v", "keepttl"}), ""},
      {edit("SET", {"v", "NX"}), kEditReview},
      {edit("SET", {"v", "EX", "10"}), kEditReview},
      {edit("DEL", {}), ""},
      {edit("DEL", {"other"}), kEditReview},
      {edit("HSET", {"f", "v", "g"}), kEditReview},
      {edit("HSET", {"f", "v", "g", "w"}), ""},
      {edit("ZADD", {"1.5", "a", "2", "b"}), ""},
      {edit("ZADD", {"NX", "1", "a"}), kEditReview},
      {edit("ZADD", {"inf", "a"}), kEditReview},
      {edit("ZADD", {"1e400", "a"}), kEditReview},
      // A nonzero score Redis would keep as 0 is refused; a subnormal one and zero itself are kept.
      {edit("ZADD", {"1e-400", "a"}), kEditReview},
      {edit("INCRBYFLOAT", {"-1e-400"}), kEditReview},
      {edit("ZADD", {"5e-324", "a"}), ""},
      {edit("ZADD", {"0e-400", "a"}), ""},
      {edit("ZADD", {"-0.0", "a"}), ""},
      {edit("ZINCRBY", {"-.5", "a"}), ""},
      {edit("LPOP", {"0"}), kEditReview},
      {edit("LPOP", {"1001"}), kEditReview},
      {edit("LPOP", {"1000"}), ""},
      {edit("LPOP", {"+5"}), ""},
      {edit("RPOP", {}), ""},
      {edit("LSET", {"-1", "x"}), ""},
      {edit("LSET", {"1.0", "x"}), kEditReview},
      {edit("INCRBY", {"9223372036854775807"}), ""},
      {edit("INCRBY", {"9223372036854775808"}), kEditReview},
      {edit("DECRBY", {"-9223372036854775808"}), ""},
      {edit("SADD", many), kEditReview},
      {edit("SADD", {std::string(4097, 'm')}), kEditReview},
      {edit("SADD", {""}), ""},
      {edit("EVAL", {"return 1"}), kEditReview},
      {edit("SET", {"v"}, ",\"snapshot\":\"" + hex64 + "\""), ""},
      {edit("SET", {"v"}, ",\"snapshot\":\"" + std::string(64, 'A') + "\""), ""},
      {edit("SET", {"v"}, ",\"snapshot\":\"" + std::string(63, 'a') + "\""),
       "Reload the key to obtain a valid edit snapshot."},
      {edit("SET", {"v"}, ",\"snapshot\":\"" + std::string(63, 'a') + "g\""),
       "Reload the key to obtain a valid edit snapshot."},
      {edit("SET", {"v"}, ",\"snapshot\":null"), ""},
      {edit("SET", {"v"}, ",\"snapshot\":5"), kDocument},
      {R"({"operation":"EditKey","key":"k","command":"SET","args":["v"]})", kDocument},
      {R"({"operation":"inspectKey","key":"k","command":"GET"})", kDocument},
      {"{\"operation\":\"inspectKey\",\"key\":\"" + std::string(4096, 'k') + "\"}", ""},
      {"{\"operation\":\"inspectKey\",\"key\":\"" + std::string(4097, 'k') + "\"}",
       "Choose a key of 1\xE2\x80\x93" "4096 bytes."},
  };
  for (const auto& c : cases) {
    auto r = plan_redis_edit(c.text);
    EXPECT_EQ(r ? "" : r.error(), c.want) << c.text.substr(0, 120);
  }
  auto planned = plan_redis_edit(edit("set", {"v"}, ",\"snapshot\":null"));
  ASSERT_TRUE(planned);
  const auto& e = std::get<EditKey>(*planned);
  EXPECT_EQ(e.command, "set");
  EXPECT_FALSE(e.snapshot.has_value());
}

TEST(RedisRules, KeyPatterns) {
  struct Case {
    std::string key, pattern;
  } cases[] = {
      {"user:1", "user:*"},
      {"user:10", "user:*"},
      {"order:2024:items", "order:*:items"},
      {"session:3f2504e0-4f89-11d3-9a0c-0305e82c3301", "session:*"},
      {"cache:deadbeef", "cache:deadbeef"},
      {"cache:abc1234", "cache:abc1234"},
      {"cache:abcd1234", "cache:*"},
      {"mail:someone@example.com:inbox", "mail:*:inbox"},
      {":::", ":::"},
      {"a::1", "a::*"},
      {"12345", "*"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(redis_key_pattern(c.key), c.pattern) << c.key;
}

TEST(RedisRules, ZrangeOptionsAndMatchKeyword) {
  EXPECT_EQ(check_zrange_options({"rev"}), ZrangeOptions::kWithoutScores);
  EXPECT_EQ(check_zrange_options({"REV", "withscores"}), ZrangeOptions::kWithScores);
  EXPECT_EQ(check_zrange_options({"rev", "REV"}), ZrangeOptions::kInvalid);
  EXPECT_EQ(check_zrange_options({}), ZrangeOptions::kInvalid);
  EXPECT_EQ(check_zrange_options({"BYSCORE"}), ZrangeOptions::kInvalid);
  EXPECT_TRUE(is_match_keyword("mAtCh"));
  EXPECT_FALSE(is_match_keyword("MATCH "));
}

TEST(RedisRules, Utf8Helpers) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  // Past a first block of ASCII, taken over whole or mended from the first broken byte on.
  const std::string ascii(20, 'k');
  EXPECT_EQ(utf8_lossy(ascii + "\xC3\xA9"), ascii + "\xC3\xA9");
  EXPECT_EQ(take_utf8_lossy(ascii + "\xC3\xA9"), ascii + "\xC3\xA9");
  EXPECT_EQ(take_utf8_lossy(ascii + "\xFF\xC3\xA9\xE2\x82"),
            ascii + "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");
  EXPECT_FALSE(is_valid_utf8(ascii + "\x80"));
}

// ---- RESP framing and errors ----------------------------------------------------------------

TEST(RedisClient, ParsesRepliesAndRefusesBrokenFrames) {
  std::string buf = "*3\r\n$3\r\nabc\r\n:-7\r\n*2\r\n$-1\r\n+OK\r\n";
  std::size_t pos = 0;
  Reply r;
  ASSERT_EQ(parse_reply(buf, pos, r), ParseStep::kDone);
  EXPECT_EQ(pos, buf.size());
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].text, "abc");
  EXPECT_EQ(r.items[1].integer, -7);
  EXPECT_EQ(r.items[2].items[0].kind, Reply::Kind::kNil);
  EXPECT_EQ(r.items[2].items[1].kind, Reply::Kind::kStatus);

  for (std::size_t cut = 0; cut < buf.size(); ++cut) {
    std::size_t p = 0;
    Reply part;
    EXPECT_EQ(parse_reply(std::string_view(buf).substr(0, cut), p, part), ParseStep::kIncomplete);
    EXPECT_EQ(p, 0u);
  }
  for (std::string bad : {"$3\r\nabcd\r\n", "?x\r\n", ":1x\r\n", "$-2\r\n", "*-5\r\n",
                          "$999999999999\r\n"}) {
    std::size_t p = 0;
    EXPECT_EQ(parse_reply(bad, p, r), ParseStep::kBad) << bad;
  }
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "*1\r\n";
  std::size_t p = 0;
  EXPECT_EQ(parse_reply(deep + ":1\r\n", p, r), ParseStep::kBad);

  EXPECT_EQ(encode_command({"GET", "a b\r\nFLUSHALL"}), "*2\r\n$3\r\nGET\r\n$13\r\na b\r\nFLUSHALL\r\n");
}

TEST(RedisClient, ErrorSentences) {
  const std::string general =
      "Redis command failed. Check host, selected database, key type, ACL permissions and TLS "
      "trust.";
  EXPECT_EQ(redis_error_message({ClientErrorKind::kAuth, {}}),
            "Redis login denied. Check username/password and ACL permissions.");
  EXPECT_EQ(redis_error_message({ClientErrorKind::kIo, {}}),
            "Redis could not be reached. Check the host and port, that the server is running, and "
            "TLS settings.");
  EXPECT_EQ(redis_error_message({ClientErrorKind::kServer, "WRONGTYPE"}).substr(0, 48),
            "This key holds a different type (WRONGTYPE). Che");
  for (std::string code : {"ERR", "NOPERM", "EXECABORT", "CROSSSLOT"}) {
    EXPECT_EQ(redis_error_message({ClientErrorKind::kServer, code}), general) << code;
  }
  EXPECT_EQ(redis_error_message({ClientErrorKind::kProtocol, {}}), general);
}

TEST(RedisClient, ConnectRefusesBadSettingsBeforeAnyTraffic) {
  // Port 1 on this machine answers nothing; a refusal here proves no connection was tried.
  wire::ConnectionInput in;
  in.source = Source::kRedis;
  in.host = "127.0.0.1";
  in.port = 1;
  const std::string db_sentence =
      "Redis database must be an index between 0 and 15 (or the configured server limit).";
  for (std::string db : {"0x1", " 1", "1 ", "", "+", "-", "9223372036854775808", "1.0"}) {
    in.database = db;
    auto c = connect_redis(in, nullptr);
    ASSERT_FALSE(c) << db;
    EXPECT_EQ(c.error(), db_sentence) << db;
  }
  in.database = "0";
  in.ca_certificate = "-----BEGIN CERTIFICATE-----";
  auto c = connect_redis(in, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(),
            "Redis private CA certificates must be installed in system trust for this connector.");
  in.ca_certificate = " \n\t";
  c = connect_redis(in, nullptr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(),
            "Redis could not be reached. Check the host and port, that the server is running, and "
            "TLS settings.");
}
