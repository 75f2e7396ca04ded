// An ask on a MongoDB connection through tessary-bridge, against the in-test MongoDB and model
// servers: a first plan whose pipeline joins a collection the captured schema lacks is refused
// before any command reaches the server, the one retry carries that sentence, and the corrected
// plan reads through the kind's own read path.
#include <gtest/gtest.h>

#include "runtime/uuid.hpp"
#include "sources/mongodb/mongo_server.hpp"
#include "support/scripted_ask.hpp"
#include "support/temp_dir.hpp"

namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;

namespace {

std::string lookup(const std::string& from) {
  return R"({"collection":"orders","pipeline":[{"$lookup":{"from":")" + from +
         R"(","localField":"customer","foreignField":"_id","as":"who"}}],"limit":10})";
}

}  // namespace

TEST(MongoAsk, ARefusedJoinIsRetriedOnceAndNothingReachesTheServerBeforeItPasses) {
  tt::ModelServer models;
  tt::mongo::MongoServer mongo;
  mongo.seed(mongo.db(), "orders", Json::array({{{"_id", {{"$numberInt", "1"}}}, {"customer", {{"$numberInt", "7"}}}}}));
  mongo.seed(mongo.db(), "customers", Json::array({{{"_id", {{"$numberInt", "7"}}}, {"name", "Ada"}}}));
  tt::TempDir dir;
  tt::BridgeProcess bridge(tt::BridgeProcess::Options{dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json opened = bridge.call("connect_postgres", {{"input", mongo.input_json()}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string connection = opened["ok"]["id"];
  Json schema = bridge.call("describe_postgres", {{"connectionId", connection}, {"queryId", tessary::runtime::new_uuid_v4()}});
  ASSERT_TRUE(schema.contains("ok")) << schema.dump().substr(0, 300);
  // Discovery's own commands so far; the ask must add none.
  auto reads = [&] { return mongo.commands_named("aggregate").size() + mongo.commands_named("find").size(); };
  const std::size_t discovered = reads();

  const Json first = tt::scripted_plan(lookup("users"));
  // The in-test server resolves no joins, so the corrected plan reads the orders alone.
  const std::string orders = R"({"collection":"orders","filter":{},"limit":10})";
  std::string run;
  Json sent =
      tt::ask_with_answers(bridge, models, connection, "orders with their customer", first, tt::scripted_plan(orders), &run);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();

  tt::expect_one_retry(models, first,
                       "AI proposed a collection absent from the captured schema. Refresh or clarify the collection.");
  EXPECT_EQ(sent["ok"]["sql"], orders);
  EXPECT_EQ(reads(), discovered);  // neither plan reached the server

  Json read = bridge.call("ask_execute", {{"id", run}}, std::chrono::seconds(90));
  ASSERT_TRUE(read.contains("ok")) << read.dump().substr(0, 300);
  EXPECT_EQ(read["ok"]["rows"].size(), 1u);
  EXPECT_GT(reads(), discovered);
  Json shown = bridge.call("ask_presentation", {{"id", run}});
  ASSERT_TRUE(shown.contains("ok")) << shown.dump().substr(0, 300);
  EXPECT_FALSE(shown["ok"]["queryId"].get<std::string>().empty());
}
