// An ask on a DynamoDB connection through tessary-bridge, against dynalite behind the signing
// front and the in-test model server: a first plan that reads an index the captured key roles do
// not list is refused before anything reaches AWS, the one retry carries that sentence, and the
// corrected keyed read runs through the kind's own read path.
#include <gtest/gtest.h>

#include "runtime/uuid.hpp"
#include "support/scripted_ask.hpp"
#include "support/temp_dir.hpp"
#include "sources/dynamodb/aws_front.hpp"

namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kHost = "dynamodb.us-east-1.amazonaws.com";
constexpr const char* kSecret = "askSecretValue/K7MDENG+EXAMPLE";

}  // namespace

TEST(DynamodbAsk, AnUndeclaredIndexIsRetriedOnceAndNothingReachesAwsBeforeItPasses) {
  tt::ModelServer models;
  tt::AwsFront front;
  front.control({{"credentials", {{"AKIDASK", {{"secret", kSecret}}}}}});
  auto setup = [&](const std::string& operation, const Json& body) {
    front.control({{"setup", Json::array({{{"operation", operation}, {"body", body}}})}});
  };
  // The services' dynalite is shared by the binary's tests: this table is this test's alone.
  setup("DeleteTable", {{"TableName", "AskEvents"}});
  setup("CreateTable", {{"TableName", "AskEvents"},
                        {"AttributeDefinitions", {{{"AttributeName", "pk"}, {"AttributeType", "S"}}}},
                        {"KeySchema", {{{"AttributeName", "pk"}, {"KeyType", "HASH"}}}},
                        {"BillingMode", "PAY_PER_REQUEST"}});
  setup("PutItem", {{"TableName", "AskEvents"}, {"Item", {{"pk", {{"S", "b"}}}, {"count", {{"N", "42"}}}}}});
  front.control({{"reset", true}});
  auto env = front.hook_env();
  env["TESSARY_VAULT"] = "file";
  tt::TempDir dir;
  tt::BridgeProcess bridge(tt::BridgeProcess::Options{dir.path() / "home", dir.path() / "data", env});
  Json input = {{"source", "dynamodb"}, {"host", kHost}, {"port", 443},
                {"database", R"({"region":"us-east-1","tables":["AskEvents"],"maxReadCapacity":10})"}, {"user", ""},
                {"password", Json{{"accessKeyId", front.key("AKIDASK")}, {"secretAccessKey", kSecret}}.dump()}, {"tls", true},
                {"caCertificate", nullptr}, {"ssh", nullptr}, {"clientIdentity", nullptr}, {"readOnly", true},
                {"managedProfile", nullptr}};
  Json opened = bridge.call("connect_postgres", {{"input", input}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string connection = opened["ok"]["id"];
  Json schema = bridge.call("describe_postgres", {{"connectionId", connection}, {"queryId", tessary::runtime::new_uuid_v4()}});
  ASSERT_TRUE(schema.contains("ok")) << schema.dump().substr(0, 300);
  front.control({{"reset", true}});

  const std::string keyed = R"({"operation":"query","table":"AskEvents","keyConditionExpression":"pk = :p",)"
                            R"("expressionAttributeValues":{":p":{"S":"b"}}})";
  const Json first = tt::scripted_plan(R"({"operation":"query","table":"AskEvents","index":"byCount","keyConditionExpression":"pk = :p",)"
                          R"("expressionAttributeValues":{":p":{"S":"b"}}})");
  Json sent = tt::ask_with_answers(bridge, models, connection, "event b", first, tt::scripted_plan(keyed));
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();

  tt::expect_one_retry(models, first,
                       "AI proposed an index absent from the captured DynamoDB schema. Refresh or clarify the index.");
  EXPECT_EQ(sent["ok"]["sql"], keyed);
  EXPECT_TRUE(front.requests().empty());  // neither plan reached AWS

  Json read = bridge.call("execute_read_query",
                          {{"connectionId", connection}, {"queryId", tessary::runtime::new_uuid_v4()}, {"sql", keyed}});
  ASSERT_TRUE(read.contains("ok")) << read.dump().substr(0, 300);
  EXPECT_EQ(read["ok"]["rows"].size(), 1u);
  EXPECT_FALSE(front.requests().empty());
}
