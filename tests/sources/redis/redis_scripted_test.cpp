// The key-space description over a scripted server: the field names of a hash come from HSCAN
// NOVALUES where the server has it (the test server, Redis 7.0, has not, so the live tests cover
// the fallback).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "sources/redis/redis_client.hpp"
#include "sources/redis/redis_rules.hpp"
#include "sources/redis/redis_source.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using namespace tessary::sources::redis;

namespace {

// Answers each command with the next scripted reply and records what was sent; a reply comes
// at most `piece` bytes at a time.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::deque<std::string> replies, std::vector<std::string>* sent,
                 std::size_t piece = std::string::npos)
      : replies_(std::move(replies)), sent_(sent), piece_(piece) {}
  std::expected<std::size_t, ClientError> read_some(char* buffer, std::size_t size) override {
    if (pending_.empty()) return std::unexpected(ClientError{ClientErrorKind::kIo, {}});
    std::size_t n = std::min({size, pending_.size(), piece_});
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    return n;
  }
  // Commands sent together each take their own scripted reply.
  std::expected<void, ClientError> write_all(std::string_view bytes) override {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      Reply r;
      EXPECT_EQ(parse_reply(bytes, pos, r), ParseStep::kDone);
      std::string line;
      for (const auto& a : r.items) line += (line.empty() ? "" : " ") + a.text;
      sent_->push_back(line);
      if (replies_.empty()) break;
      pending_ += replies_.front();
      replies_.pop_front();
    }
    if (pending_.empty()) return std::unexpected(ClientError{ClientErrorKind::kIo, {}});
    return {};
  }

 private:
  std::deque<std::string> replies_;
  std::vector<std::string>* sent_;
  std::size_t piece_;
  std::string pending_;
};

std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

}  // namespace

TEST(RedisScripted, HashFieldsFromNoValuesScan) {
  std::vector<std::string> sent;
  std::deque<std::string> replies = {
      "*2\r\n" + bulk("0") + "*3\r\n" + bulk("user:1") + bulk("user:2") + bulk("h:1"),
      "+hash\r\n",
      "*2\r\n" + bulk("0") + "*2\r\n" + bulk("name") + bulk("email"),
      "+string\r\n",
  };
  RedisConnection c(std::make_unique<ScriptedStream>(std::move(replies), &sent));
  wire::ConnectionInput in;
  in.database = "0";
  auto r = describe_redis_keys(c, in, runtime::steady_now());
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> rows;
  for (const auto& row : r->rows) rows.push_back(*row[1] + "." + *row[2] + ":" + *row[3]);
  EXPECT_EQ(rows, (std::vector<std::string>{"keys.key:text", "keys.type:text", "keys.ttl:text",
                                            "keys.next_cursor:text", "h:*.name:hash field",
                                            "h:*.email:hash field", "user:*.value:string"}));
  EXPECT_EQ(sent, (std::vector<std::string>{"SCAN 0 COUNT 500", "TYPE h:1",
                                            "HSCAN h:1 0 NOVALUES COUNT 50", "TYPE user:1"}));
}

TEST(RedisScripted, ReplyShapesBecomeRows) {
  struct Case {
    std::string text;
    std::string reply;
    std::string sent;
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    bool truncated;
  } cases[] = {
      // An odd page ends in a NULL value; a cursor other than 0 marks the page truncated.
      {R"({"command":"hscan","args":["h"]})",
       "*2\r\n" + bulk("7") + "*3\r\n" + bulk("f1") + bulk("v1") + bulk("f\xFF"),
       "HSCAN h 0 COUNT 100", {"field", "value", "next_cursor"},
       {{"f1", "v1", "7"}, {"f\xEF\xBF\xBD", std::nullopt, "7"}}, true},
      // An empty page with more to come still shows its cursor.
      {R"({"command":"SSCAN","args":["s","5"]})", "*2\r\n" + bulk("9") + "*0\r\n",
       "SSCAN s 5 COUNT 100", {"member", "next_cursor"}, {{std::nullopt, "9"}}, true},
      // Nested arrays show as JSON text; integers and NULLs keep their forms.
      {R"({"command":"MGET","args":["a","b"]})",
       "*3\r\n*2\r\n" + bulk("x") + ":5\r\n$-1\r\n:-3\r\n", "MGET a b", {"value"},
       {{R"(["x","5"])"}, {std::nullopt}, {"-3"}}, false},
      {R"({"command":"GET","args":["missing"]})", "$-1\r\n", "GET missing", {"value"},
       {{std::nullopt}}, false},
      {R"({"command":"zrange","args":["z","0","9","rev"]})", "*2\r\n" + bulk("b") + bulk("a"),
       "ZRANGE z 0 9 rev", {"value"}, {{"b"}, {"a"}}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    RedisConnection conn(std::make_unique<ScriptedStream>(std::deque<std::string>{c.reply}, &sent));
    auto r = read_on_connection(conn, c.text, runtime::steady_now());
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(sent, std::vector<std::string>{c.sent}) << c.text;
    std::vector<std::string> names;
    for (const auto& col : r->columns) names.push_back(col.name);
    EXPECT_EQ(names, c.columns) << c.text;
    EXPECT_EQ(r->rows, c.rows) << c.text;
    EXPECT_EQ(r->truncated, c.truncated) << c.text;
  }
}

// Value rows are made from each element as its bytes arrive: the rows are the same whether the
// reply comes whole or a byte at a time, and a reply that breaks after some elements answers
// its failure, never the rows before the break.
TEST(RedisScripted, ValueRowsAreTheSameHoweverTheReplyArrives) {
  const std::string cannot_reach =
      redis_error_message(ClientError{ClientErrorKind::kIo, {}});
  const std::string command_failed =
      redis_error_message(ClientError{ClientErrorKind::kProtocol, {}});
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  struct Case {
    std::string reply;
    Rows rows;             // when the read answers rows
    std::string sentence;  // when it fails
  } cases[] = {
      {"*6\r\n" + bulk("plain") + "$-1\r\n:42\r\n*2\r\n" + bulk("in") + "*1\r\n" + bulk("deep") +
           "-ERR inner failure\r\n" + bulk("bad\xC3"),
       {{"plain"}, {std::nullopt}, {"42"}, {R"(["in","[\"deep\"]"])"}, {"error ERR"},
        {"bad\xEF\xBF\xBD"}},
       {}},
      {"*0\r\n", {}, {}},
      {"*-1\r\n", {{std::nullopt}}, {}},
      {"+PONG\r\n", {{"PONG"}}, {}},
      // The stream ends inside the third element.
      {"*3\r\n" + bulk("a") + bulk("b") + "$5\r\nab", {}, cannot_reach},
      // A frame that is not RESP after two good elements.
      {"*3\r\n" + bulk("a") + bulk("b") + "?x\r\n", {}, command_failed},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::string::npos, std::size_t{1}, std::size_t{7}}) {
      std::vector<std::string> sent;
      RedisConnection conn(
          std::make_unique<ScriptedStream>(std::deque<std::string>{c.reply}, &sent, piece));
      auto r = read_on_connection(conn, R"({"command":"MGET","args":["k"]})", runtime::steady_now());
      if (!c.sentence.empty()) {
        ASSERT_FALSE(r) << c.reply << " in pieces of " << piece;
        EXPECT_EQ(r.error(), c.sentence) << c.reply;
        continue;
      }
      ASSERT_TRUE(r) << c.reply << ": " << r.error();
      EXPECT_EQ(r->rows, c.rows) << c.reply << " in pieces of " << piece;
      EXPECT_FALSE(r->truncated) << c.reply;
      ASSERT_EQ(r->columns.size(), 1u);
      EXPECT_EQ(r->columns[0].name, "value");
    }
  }
}

// Value rows are written from the reply's bytes where they lie or, when an element comes in
// pieces, from its gathered bytes; either way an empty value stays apart from a missing one,
// text that is not UTF-8 is repaired and measured after the repair, and the caps hold.
TEST(RedisScripted, ValueRowsKeepTheirCapsHoweverTheReplyArrives) {
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  constexpr std::size_t kCap = 2 * 1024 * 1024;
  const std::string half(kCap / 2, 'h');
  const std::string nearly(kCap - 2, 'n');
  std::string thousand_and_one = "*1001\r\n";
  for (int i = 0; i < 1001; ++i) thousand_and_one += bulk(std::to_string(i));
  Rows thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back({std::to_string(i)});
  struct Case {
    std::string name;
    std::string reply;
    Rows rows;
    bool truncated;
  } cases[] = {
      {"empty beside missing", "*4\r\n$0\r\n\r\n$-1\r\n" + bulk("") + bulk("\xFF"),
       {{""}, {std::nullopt}, {""}, {"\xEF\xBF\xBD"}}, false},
      {"the row cap", thousand_and_one, thousand, true},
      {"exactly the byte cap", "*2\r\n" + bulk(half) + bulk(half), {{half}, {half}}, false},
      {"a byte beyond it", "*3\r\n" + bulk(half) + bulk(half) + bulk("x"), {{half}, {half}}, true},
      // One invalid byte fits the two bytes left, its three-byte repair does not.
      {"a repair beyond it", "*2\r\n" + bulk(nearly) + bulk("\xFF"), {{nearly}}, true},
      // ... and fills the cap, so that a NULL (4 bytes) no longer fits.
      {"a repair within it", "*3\r\n" + bulk(nearly.substr(1)) + bulk("\xFF") + "$-1\r\n",
       {{nearly.substr(1)}, {"\xEF\xBF\xBD"}}, true},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::string::npos, std::size_t{5}, std::size_t{4096}}) {
      if (piece == 5 && c.reply.size() > 100000) continue;
      std::vector<std::string> sent;
      RedisConnection conn(std::make_unique<ScriptedStream>(std::deque<std::string>{c.reply}, &sent, piece));
      auto r = read_on_connection(conn, R"({"command":"MGET","args":["k"]})", runtime::steady_now());
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->rows, c.rows) << c.name << " in pieces of " << piece;
      EXPECT_EQ(r->returned_rows, c.rows.size()) << c.name;
      EXPECT_EQ(r->truncated, c.truncated) << c.name << " in pieces of " << piece;
    }
  }
}

// A text the read rules refuse never reaches the server, whatever the rule that refuses it.
TEST(RedisScripted, RefusedReadsSendNothing) {
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"command":"KEYS","args":["*"]})", kUnsupportedRead},
      {R"({"command":"GET","command":"GET"})", kInvalidDocument},
      {R"({"operation":"inspectKey","key":"k"})", kInvalidDocument},
      {R"({"operation":"editKey","key":"k","command":"SET","args":["v"]})", kEditsNeedReview},
  };
  for (const auto& [text, sentence] : cases) {
    std::vector<std::string> sent;
    RedisConnection conn(std::make_unique<ScriptedStream>(std::deque<std::string>{}, &sent));
    auto r = read_on_connection(conn, text, runtime::steady_now());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), sentence) << text;
    EXPECT_TRUE(sent.empty()) << text;
  }
}

// Commands sent together answer in order, a server's refusal in its own slot; once the stream
// fails, that failure stands for the commands whose replies never came.
TEST(RedisScripted, PipelinedCommandsAnswerInOrder) {
  std::vector<std::string> sent;
  std::deque<std::string> replies = {"+string\r\n", "-WRONGTYPE no\r\n", ":-1\r\n"};
  RedisConnection c(std::make_unique<ScriptedStream>(std::move(replies), &sent));
  auto r = c.pipeline({{"TYPE", "a"}, {"TTL", "a"}, {"TTL", "b"}, {"TYPE", "c"}});
  EXPECT_EQ(sent, (std::vector<std::string>{"TYPE a", "TTL a", "TTL b", "TYPE c"}));
  ASSERT_EQ(r.size(), 4u);
  ASSERT_TRUE(r[0]);
  EXPECT_EQ(r[0]->text, "string");
  ASSERT_FALSE(r[1]);
  EXPECT_EQ(r[1].error().kind, ClientErrorKind::kServer);
  EXPECT_EQ(r[1].error().code, "WRONGTYPE");
  ASSERT_TRUE(r[2]);
  EXPECT_EQ(r[2]->integer, -1);
  ASSERT_FALSE(r[3]);
  EXPECT_EQ(r[3].error().kind, ClientErrorKind::kIo);
  EXPECT_TRUE(c.pipeline({}).empty());
}
