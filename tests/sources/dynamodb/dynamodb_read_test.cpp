// DynamoDB reads in this process against dynalite (scripts/test-services) behind the HTTPS front
// that checks every signature with aws4 and scripts AWS's failures. The regional name reaches
// the front through the HTTP client's connect-to hook.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "runtime/cancel_signal.hpp"
#include "sources/dynamodb/dynamodb.hpp"
#include "sources/dynamodb/aws_front.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using namespace tessary::engines::dynamodb;
using tessary::testing::AwsFront;
using Json = nlohmann::ordered_json;

namespace {

// The reads are addressed to the real regional name, so they depend on the hooks SetUpTestSuite
// installs; host is also one of the signed headers checked in TemporaryCredentialsAreSigned.
constexpr const char* kHost = "dynamodb.us-east-1.amazonaws.com";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// One front and one Orders table serve the whole suite. A test that writes to Orders or changes
// the front's credentials must leave what the other tests rely on: ten items under u1 and a
// working AKIDEXAMPLE.
class DynamodbRead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    front_ = new AwsFront();
    front_->install_hooks();
    // Set once here, not in SetUp: the reset before each test leaves credentials in place.
    front_->control({{"credentials", {{"AKIDEXAMPLE", {{"secret", kSecret}}}}}});
    // Clears a table left by an earlier run on the same dynalite, which CreateTable would
    // otherwise collide with. dynamo() does not look at the answer.
    dynamo("DeleteTable", {{"TableName", "Orders"}});
    dynamo("CreateTable",
           {{"TableName", "Orders"},
            {"AttributeDefinitions", {{{"AttributeName", "pk"}, {"AttributeType", "S"}},
                                      {{"AttributeName", "sk"}, {"AttributeType", "N"}},
                                      {{"AttributeName", "user"}, {"AttributeType", "S"}}}},
            {"KeySchema", {{{"AttributeName", "pk"}, {"KeyType", "HASH"}}, {{"AttributeName", "sk"}, {"KeyType", "RANGE"}}}},
            {"GlobalSecondaryIndexes",
             {{{"IndexName", "byUser"},
               {"KeySchema", {{{"AttributeName", "user"}, {"KeyType", "HASH"}}}},
               {"Projection", {{"ProjectionType", "ALL"}}},
               {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}}}},
            {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
    // u1 holds sk 1..10; n is 0 for sk 1 and 2, else 42; every item has user, the even ones a tag.
    for (int sk = 1; sk <= 10; ++sk) {
      // Numbers travel as strings in DynamoDB JSON, but sk is declared N, so items sort 1, 2, ...
      // 10 and not 1, 10, 2. The paging test depends on that order.
      Json item = {{"pk", {{"S", "u1"}}}, {"sk", {{"N", std::to_string(sk)}}}, {"user", {{"S", "alice"}}},
                   {"n", {{"N", sk <= 2 ? "0" : "42"}}}};
      // Half the items lack tag, so a result mixing both kinds has a column with no value in some
      // rows.
      if (sk % 2 == 0) item["tag"] = {{"S", "even"}};
      dynamo("PutItem", {{"TableName", "Orders"}, {"Item", item}});
    }
  }
  static void TearDownTestSuite() { delete front_; }
  // Empties the front's request log and script, so that calls() and requests() count just the
  // current test's traffic.
  void SetUp() override { front_->control({{"reset", true}}); }

  // Calls sent unsigned straight to dynalite, in order, through the front's set-up path.
  static void dynamo(const std::string& operation, const Json& body) {
    front_->control({{"setup", Json::array({{{"operation", operation}, {"body", body}}})}});
  }

  // front_ must exist before this is called, since the key id comes from it. As the default
  // argument of run(), it is evaluated afresh on each call.
  static wire::ConnectionInput connection(const std::string& settings = R"({"region":"us-east-1","tables":["Orders"]})",
                                          const std::string& secret = kSecret) {
    wire::ConnectionInput c;
    c.source = wire::Source::kDynamodb;
    c.host = kHost;
    c.port = 443;
    // The general connection fields carry DynamoDB's own JSON: database holds the region, the
    // tables in scope and an optional maxReadCapacity, and password holds the credential set.
    c.database = settings;
    c.password = Json{{"accessKeyId", front_->key("AKIDEXAMPLE")}, {"secretAccessKey", secret}}.dump();
    c.tls = true;
    c.read_only = true;
    return c;
  }

  static sources::RunOutcome run(const std::string& text, const wire::ConnectionInput& c = connection(),
                                 bool describe = false) {
    // Nothing can fire this signal from outside, so tests of cancellation make their own and call
    // run_dynamodb_query directly.
    auto signal = runtime::make_cancel_signal();
    return run_dynamodb_query(c, text, signal.watcher, describe, 60);
  }
  // Reads the error only when there is one. A run that succeeds where a failure was expected then
  // shows up as "(a result)" in the mismatch.
  static std::string sentence(const sources::RunOutcome& r) { return r ? "(a result)" : r.error().sentence; }

  // The bodies of the DynamoDB calls the front received, in order.
  static std::vector<Json> calls() {
    std::vector<Json> out;
    for (const Json& r : front_->requests()) {
      // Checking here makes each test that uses calls() also a signature test, so it does not suit
      // runs with deliberately wrong credentials.
      EXPECT_TRUE(r["signed"].get<bool>()) << r.dump();
      out.push_back(r["body"]);
    }
    return out;
  }

  static AwsFront* front_;
};
AwsFront* DynamodbRead::front_ = nullptr;

// Left without its closing brace on purpose: callers append "}" or further members and then the
// brace, as in kQuery + R"(,"limit":3})".
const std::string kQuery = R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :p",)"
                           R"("expressionAttributeValues":{":p":{"S":"u1"}})";

TEST_F(DynamodbRead, PagesFollowTheLimitAndShowTypedCells) {
  // sk 1 and 2 are filtered out after they are read: the first page of five keeps three.
  auto r = run(R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :p","filterExpression":"n > :z",)"
          R"("expressionAttributeValues":{":p":{"S":"u1"},":z":{"N":"0"}},"limit":5})");
  ASSERT_TRUE(r) << sentence(r);
  auto sent = calls();
  // Limit counts items read, before the filter. Page one reads sk 1 to 5 and keeps 3, 4 and 5;
  // page two asks for the 5 - 3 = 2 still wanted and reads 6 and 7.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["Limit"], 5);
  EXPECT_EQ(sent[1]["Limit"], 2);
  // The second page starts after the last item read, and the start key needs both the partition
  // and the sort key.
  EXPECT_EQ(sent[1]["ExclusiveStartKey"], (Json{{"pk", {{"S", "u1"}}}, {"sk", {{"N", "5"}}}}));
  EXPECT_EQ(r->rows.size(), 5u);
  EXPECT_TRUE(r->truncated);  // five kept while more may exist
  std::vector<std::string> names;
  for (const auto& c : r->columns) names.push_back(c.name + ":" + c.data_type);
  // The columns are the attributes found across the returned rows, in name order here. tag appears
  // because sk 4 and 6 have it.
  EXPECT_EQ(names, (std::vector<std::string>{"n:DynamoDB AttributeValue", "pk:DynamoDB AttributeValue",
                                             "sk:DynamoDB AttributeValue", "tag:DynamoDB AttributeValue",
                                             "user:DynamoDB AttributeValue"}));
  // A cell keeps the attribute's type wrapper, so the number 42 and the string "42" remain
  // distinct. Row 0 is sk 3 and row 1 is sk 4.
  EXPECT_EQ(r->rows[0][0], R"({"N":"42"})");
  EXPECT_EQ(r->rows[0][3], std::nullopt);  // sk 3 has no tag
  EXPECT_EQ(r->rows[1][3], R"({"S":"even"})");

  // The whole key range without a limit: complete, not truncated.
  r = run(kQuery + "}");
  ASSERT_TRUE(r) << sentence(r);
  EXPECT_EQ(r->rows.size(), 10u);
  EXPECT_FALSE(r->truncated);

  // A missing item: no columns, no rows, not truncated.
  r = run(R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"nobody"},"sk":{"N":"1"}}})");
  ASSERT_TRUE(r) << sentence(r);
  EXPECT_TRUE(r->columns.empty());
  EXPECT_FALSE(r->truncated);
}

// Every number the service can hold is read, and its cell holds the text the service answers
// (small magnitudes come back written out in full, longer than 128 characters).
TEST_F(DynamodbRead, NumbersAtTheServicesBoundsAreShownAsItWritesThem) {
  // A partition of its own, because the item stays in Orders and the u1 queries must still find
  // exactly ten items.
  const Json key = {{"pk", {{"S", "edges"}}}, {"sk", {{"N", "1"}}}};
  Json item = key;
  item["a"] = {{"N", "-1E-130"}};
  item["b"] = {{"N", "1E-130"}};
  item["c"] = {{"N", "9.9999999999999999999999999999999999999E+125"}};
  item["d"] = {{"N", "12345678901234567890123456789012345678"}};
  // Both steps go in one message so that their answers come back together, by position: index 1 is
  // the GetItem.
  Json answers = front_->control({{"setup", Json::array({{{"operation", "PutItem"}, {"body", {{"TableName", "Orders"}, {"Item", item}}}},
                                                         {{"operation", "GetItem"}, {"body", {{"TableName", "Orders"}, {"Key", key}}}}})}})["answers"];
  const Json stored = answers[1]["Item"];
  // stored is const, and operator[] on a const Json needs the key to be present, so stop here if
  // no item came back.
  ASSERT_TRUE(stored.is_object()) << answers.dump();
  // Written out, 1E-130 is "0.", 129 zeros and a 1, which is 132 characters; the minus sign of a
  // makes it 133.
  EXPECT_GT(stored["a"]["N"].get<std::string>().size(), 128u);  // the positional form

  auto r = run(R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"edges"},"sk":{"N":"1"}}})");
  ASSERT_TRUE(r) << sentence(r);
  ASSERT_EQ(r->rows.size(), 1u);
  std::vector<std::string> expected, shown;
  for (size_t i = 0; i < r->columns.size(); ++i) {
    // The expectation is what the service answered, not what was put, so the test does not fix a
    // number format of its own.
    expected.push_back(stored[r->columns[i].name].dump());
    shown.push_back(r->rows[0][i].value_or("NULL"));
  }
  EXPECT_EQ(shown, expected);
  // pk, sk and a to d. The loop walks the columns returned, so without this count a dropped column
  // would go unnoticed.
  EXPECT_EQ(r->columns.size(), 6u);
}

namespace {

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize
  // drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The Base64 text of the bytes boto3 reads from attribute `b` of the item (pk "binary", sk 1).
std::string boto3_binary(uint16_t port, const std::string& key_id, const std::string& table) {
  // boto3 gives a second, independent reading of the stored item. It runs in another process, out
  // of reach of the connect-to hook, and so addresses the front by localhost and port. Retries are
  // off so that a failure shows at once, and end="" keeps a newline out of the compared text.
  static const std::string kScript = R"PY(
import base64, sys
import boto3
from botocore.config import Config
port, ca, key, secret, table = sys.argv[1:6]
client = boto3.client("dynamodb", endpoint_url=f"https://localhost:{port}", verify=ca, region_name="us-east-1",
                      aws_access_key_id=key, aws_secret_access_key=secret,
                      config=Config(retries={"total_max_attempts": 1}))
item = client.get_item(TableName=table, Key={"pk": {"S": "binary"}, "sk": {"N": "1"}})["Item"]
print(base64.b64encode(item["b"]["B"]).decode(), end="")
)PY";
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  auto child = platform::ChildProcess::spawn(
      "/usr/bin/python3",
      {"-c", kScript, std::to_string(port), tessary::testing::service_env("TEST_CA_CERT"), key_id, kSecret, table},
      options);
  if (!child) throw std::runtime_error("could not start python3");
  platform::UniqueFd out = child->take_stdout();
  std::string text;
  // Drain the pipe to its end before waiting. The text is about 545,000 characters, more than a
  // pipe normally buffers, so a child waited for first would block on its write and never exit.
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  const int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("boto3 failed");
  return text;
}

}  // namespace

// A binary attribute is bounded by its bytes, as the service's 409,600-byte item limit counts
// them, not by its longer Base64 text: a 399 KiB value the service stores reads as boto3 reads
// it; an answer holding exactly 409,600 bytes reads, and one byte more (which no item can hold)
// is refused with a sentence that says so.
TEST_F(DynamodbRead, BinaryAttributesReadUpToTheItemLimit) {
  const std::string table = "BinaryItems";
  dynamo("DeleteTable", {{"TableName", table}});
  dynamo("CreateTable",
         {{"TableName", table},
          {"AttributeDefinitions", {{{"AttributeName", "pk"}, {"AttributeType", "S"}}, {{"AttributeName", "sk"}, {"AttributeType", "N"}}}},
          {"KeySchema", {{{"AttributeName", "pk"}, {"KeyType", "HASH"}}, {{"AttributeName", "sk"}, {"KeyType", "RANGE"}}}},
          {"ProvisionedThroughput", {{"ReadCapacityUnits", 5}, {"WriteCapacityUnits", 5}}}});
  // 408,576 bytes, which leaves 1,024 under the item limit for the attribute names and the key
  // values.
  std::string bytes(399 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime, so it lines up neither with Base64's groups of
  // three nor with power-of-two buffers; a lost or shifted chunk changes the result.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  const Json key = {{"pk", {{"S", "binary"}}}, {"sk", {{"N", "1"}}}};
  Json item = key;
  item["b"] = {{"B", base64(bytes)}};
  dynamo("PutItem", {{"TableName", table}, {"Item", item}});
  // The default connection has only Orders in scope and would be refused for this table.
  const auto scoped = connection(R"({"region":"us-east-1","tables":["BinaryItems"]})");
  const std::string get = R"({"operation":"getItem","table":"BinaryItems","key":{"pk":{"S":"binary"},"sk":{"N":"1"}}})";
  auto r = run(get, scoped);
  ASSERT_TRUE(r) << sentence(r);
  ASSERT_EQ(r->rows.size(), 1u);
  // Stays empty if no column is named b, and the comparison below then fails.
  std::optional<std::string> shown;
  for (size_t i = 0; i < r->columns.size(); ++i)
    if (r->columns[i].name == "b") shown = r->rows[0][i];
  const std::string judged = boto3_binary(front_->port(), front_->key("AKIDEXAMPLE"), table);
  // First confirms that the stored value arrives intact through the front, so that a mismatch on
  // the next line points at the reader.
  EXPECT_EQ(judged, base64(bytes));
  EXPECT_EQ(shown, Json({{"B", judged}}).dump());

  // Both sizes encode to 546,136 characters: 136,534 groups, ending in "==" for 409,600 bytes and
  // "=" for 409,601. The length of the text alone cannot tell them apart, so the limit has to be
  // applied to the byte count.
  for (size_t size : {size_t{409600}, size_t{409601}}) {
    // Scripted, since the larger value could not be stored. ConsumedCapacity has to be there,
    // because an answer without it is refused for that reason.
    Json answer = {{"Item", {{"pk", {{"S", "binary"}}}, {"sk", {{"N", "1"}}}, {"b", {{"B", base64(std::string(size, 'x'))}}}}},
                   {"ConsumedCapacity", {{"TableName", table}, {"CapacityUnits", 1}}}};
    front_->control({{"reset", true}, {"script", Json::array({{{"status", 200}, {"body", answer.dump()}}})}});
    auto at = run(get, scoped);
    if (size == 409600) {
      EXPECT_TRUE(at) << sentence(at);
    } else {
      EXPECT_EQ(sentence(at), "A DynamoDB binary attribute is over the service's 409,600-byte item limit.");
    }
  }
  dynamo("DeleteTable", {{"TableName", table}});
}

TEST_F(DynamodbRead, ScopeIsCheckedBeforeAnythingIsSent) {
  // "orders" differs from the saved name only in case, so this also pins an exact, case-sensitive
  // match.
  for (const char* table : {"Other", "orders"}) {
    auto r = run(R"({"operation":"query","table":")" + std::string(table) +
                 R"(","keyConditionExpression":"pk = :p","expressionAttributeValues":{":p":{"S":"u1"}}})");
    EXPECT_EQ(sentence(r), "This table is outside the saved DynamoDB connection scope.");
    EXPECT_EQ(r.error().kind, sources::StopKind::kRefused);
  }
  auto signal = runtime::make_cancel_signal();
  // Fired before the call, so the run finds the cancellation before it has sent a request.
  signal.trigger.fire();
  auto r = run_dynamodb_query(connection(), kQuery + "}", signal.watcher, false, 60);
  EXPECT_EQ(sentence(r), "DynamoDB read cancelled before submission.");
  // Covers all three runs above, as nothing resets the log between them.
  EXPECT_TRUE(front_->requests().empty());
}

TEST_F(DynamodbRead, BudgetsAndCapacity) {
  // Budget 1: the first page reports 1.5 units and a next key; the read stops there.
  front_->control({{"script", {{{"capacityUnits", 1.5}, {"lastEvaluatedKey", {{"pk", {{"S", "u1"}}}, {"sk", {{"N", "3"}}}}}}}}});
  auto r = run(kQuery + R"(,"limit":3})", connection(R"({"region":"us-east-1","tables":["Orders"],"maxReadCapacity":1})"));
  ASSERT_TRUE(r) << sentence(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(calls().size(), 1u);

  // Rows may well have been read, but without a capacity figure the budget cannot be kept, so the
  // run fails instead of returning them.
  front_->control({{"reset", true}, {"script", {{{"dropCapacity", true}}}}});
  EXPECT_EQ(sentence(run(kQuery + "}")),
            "DynamoDB omitted consumed capacity; completeness and the read budget cannot be established.");

  // A next key equal to the start key.
  front_->control({{"reset", true}, {"script", {{{"lastEvaluatedKey", {{"pk", {{"S", "u1"}}}, {"sk", {{"N", "2"}}}}}}}}});
  // Following such a key would fetch the same page again without end, so the run stops with an
  // error and not a truncated result.
  EXPECT_EQ(sentence(run(kQuery + R"(,"exclusiveStartKey":{"pk":{"S":"u1"},"sk":{"N":"2"}}})")),
            "DynamoDB repeated its pagination key; the result is incomplete.");
}

TEST_F(DynamodbRead, DiscoveryDescribesKeysAndIndexes) {
  // Describing takes no query text; it works from the tables in the connection's scope.
  auto r = run("", connection(), true);
  ASSERT_TRUE(r) << sentence(r);
  std::vector<std::string> rows;
  for (const auto& row : r->rows) rows.push_back(*row[0] + "|" + *row[1] + "|" + *row[2] + "|" + *row[3] + "|" + *row[4]);
  // Only key attributes are declared in a table's description, so n and tag do not appear. The
  // last cell is NO for table keys, which an item must have, and YES for user, which an item may
  // lack and then is simply absent from byUser.
  EXPECT_EQ(rows, (std::vector<std::string>{"tables|Orders|pk|DynamoDB S; table HASH|NO",
                                            "tables|Orders|sk|DynamoDB N; table RANGE|NO",
                                            "tables|Orders|user|DynamoDB S; GSI byUser HASH|YES"}));
  EXPECT_EQ(calls()[0].dump(), R"({"TableName":"Orders"})");
}

TEST_F(DynamodbRead, AwsFailuresAndBadAnswers) {
  EXPECT_EQ(sentence(run(kQuery + "}", connection(R"({"region":"us-east-1","tables":["Orders"]})", "wrong/secret"))),
            "AWS rejected these credentials or the request signature. Replace the full AWS credential set, including "
            "the session token for temporary credentials.");
  // step is what the front does with the next call, and sentence is the exact text the run must
  // end with. The error type is recognised in the body with a namespace before "#", and in the
  // header with extra text after ":" even when the body is empty.
  struct Case {
    Json step;
    std::string sentence;
  } cases[] = {
      {{{"status", 400}, {"type", "com.amazonaws.dynamodb.v20120810#ThrottlingException"}},
       "AWS throttled this DynamoDB read. No automatic retry was sent; wait before retrying."},
      {{{"status", 400}, {"typeHeader", "ValidationException:extra"}, {"body", ""}},
       "DynamoDB rejected the read. Check key names and types, index consistency rules and expression syntax."},
      {{{"status", 200}, {"body", "not json"}}, "DynamoDB JSON must be valid and must not repeat object keys."},
      {{{"status", 200}, {"body", R"({"Items":[],"Items":[]})"}}, "DynamoDB JSON must be valid and must not repeat object keys."},
      {{{"status", 200}, {"body", "[]"}}, "DynamoDB returned an invalid or incomplete response."},
      {{{"status", 200}, {"body", ""}}, "DynamoDB JSON must be valid and must not repeat object keys."},
      {{{"status", 200},
        {"body", R"({"Items":[{}],"Count":1,"ScannedCount":1,"ConsumedCapacity":{"TableName":"Orders","CapacityUnits":1}})"}},
       "DynamoDB returned an item with no projected attributes. Include a primary-key attribute in the projection to "
       "inspect it; this is not a missing item."},
      {{{"status", 200},
        {"body", R"({"Items":[],"Count":0,"ScannedCount":9,"ConsumedCapacity":{"TableName":"Orders","CapacityUnits":1}})"}},
       "DynamoDB returned an invalid or incomplete response."},
      {{{"bodyBytes", 40 * 1024 * 1024}}, "DynamoDB response exceeds its size bound."},
  };
  for (const auto& c : cases) {
    // Json::array keeps the single step a list; bare braces around one Json value can be taken as
    // a copy of that value.
    front_->control({{"reset", true}, {"script", Json::array({c.step})}});
    // The limit of 3 matters to the case with ScannedCount 9: a page cannot have scanned more
    // items than were asked for, so that answer is rejected. One step is scripted per run, so a
    // silent retry would get an ordinary answer and show as "(a result)".
    EXPECT_EQ(sentence(run(kQuery + R"(,"limit":3})")), c.sentence) << c.step.dump();
  }
}

TEST_F(DynamodbRead, TemporaryCredentialsAreSigned) {
  front_->control({{"credentials", {{"ASIATEMP", {{"secret", "temp/secret"}, {"token", "FwoGZXIvYXdzEXAMPLE"}}}}}});
  auto c = connection();
  c.password = Json{{"accessKeyId", front_->key("ASIATEMP")},
                    {"secretAccessKey", "temp/secret"},
                    {"sessionToken", "FwoGZXIvYXdzEXAMPLE"}}
                   .dump();
  auto r = run(kQuery + "}", c);
  // Put back before the assertions, because ASSERT_TRUE leaves the test on failure and the reset
  // in SetUp does not restore credentials.
  front_->control({{"credentials", {{"AKIDEXAMPLE", {{"secret", kSecret}}}}}});
  ASSERT_TRUE(r) << sentence(r);
  auto seen = front_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["token"].get<bool>());
  // Signature Version 4 lists signed headers in alphabetical order. The session token must be
  // among them, not merely sent along.
  EXPECT_EQ(seen[0]["signedHeaders"], "content-type;host;x-amz-date;x-amz-security-token;x-amz-target");
}

TEST_F(DynamodbRead, CancelledWhileAPageIsHeld) {
  front_->control({{"script", {{{"holdMs", 30000}}}}});
  auto signal = runtime::make_cancel_signal();
  // The run blocks its thread, so it needs another one; std::launch::async forces that, where the
  // default policy may put the call off until get(). signal is declared first so that it outlives
  // pending, whose destructor waits for the run.
  auto pending = std::async(std::launch::async, [&] {
    return run_dynamodb_query(connection(), kQuery + "}", signal.watcher, false, 60);
  });
  // Waits up to 3000 * 10 ms = 30 s for the request to reach the front. Firing earlier could end
  // the run with the "before submission" sentence instead.
  for (int i = 0; i < 3000 && front_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(front_->requests().empty());
  signal.trigger.fire();
  // Answered while the front still holds the page (30 s).
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  EXPECT_EQ(sentence(r), "DynamoDB read cancelled locally. AWS has no cancellation API for this read and may still "
                         "finish the request and charge read capacity.");
  EXPECT_EQ(r.error().kind, sources::StopKind::kCancelled);
  // The local wait has ended, but whether the service stopped working on the request is unknown,
  // and the outcome has to say so.
  EXPECT_EQ(r.error().termination_confirmed, false);
  // Cancelling neither retried the read nor sent a further call.
  EXPECT_EQ(front_->requests().size(), 1u);
}

}  // namespace
