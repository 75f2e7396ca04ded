// Query assistance on the test PostgreSQL and Redis servers through tessary-bridge: the
// instructions and plan evidence of a SQL engine, and a kind without plans or change drafts.
#include <gtest/gtest.h>

#include "runtime/uuid.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "support/bridge_process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;

namespace {

// Leaves out allowChanges and the plan id. A test that needs the first adds it to the returned
// object, while the second goes beside the request and not inside it.
Json request(const std::string& connection, const std::string& purpose, const std::string& sql) {
  return {{"connectionId", connection}, {"provider", "compatible"}, {"model", "m"}, {"apiKey", ""},
          {"baseUrl", "http://127.0.0.1:9/v1"}, {"question", "orders"}, {"purpose", purpose}, {"sql", sql},
          {"scope", "draft"}, {"knowledgeRefs", Json::array()}};
}

// Opens the connection and then describes it, so the schema has been captured before any
// assistance is prepared. Redis takes the same two calls, with the source field of the input
// telling them apart. The returned id goes into each request.
std::string connect_and_describe(tt::BridgeProcess& b, const Json& input) {
  Json opened = b.call("connect_postgres", {{"input", input}}, std::chrono::seconds(90));
  EXPECT_TRUE(opened.contains("ok")) << opened.dump();
  // If opening failed, the missing id is null and its conversion to a string throws, which ends
  // the test here.
  const std::string id = opened["ok"]["id"];
  Json d = b.call("describe_postgres", {{"connectionId", id}, {"queryId", tessary::runtime::new_uuid_v4()}});
  EXPECT_TRUE(d.contains("ok")) << d.dump().substr(0, 300);
  return id;
}

// The content of the second message is JSON held in a string, so it needs a parse of its own. The
// preview must already be known to hold "ok", because reading a missing key of a const object is
// undefined.
Json user_object(const Json& preview) { return Json::parse(preview["ok"]["body"]["messages"][1]["content"].get<std::string>()); }

}  // namespace

TEST(AssistServices, PostgresInstructionsAndEstimatedPlan) {
  tt::FreshDatabase db;
  // The table is created before the connection is described, so that the captured schema contains
  // it.
  db.exec("CREATE TABLE orders (id int PRIMARY KEY, total numeric)");
  tt::TempDir dir;
  // Declared after the directory and the database, so the bridge is destroyed before either of
  // them goes away.
  tt::BridgeProcess b({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const auto in = db.input();
  const std::string id = connect_and_describe(
      b, Json{{"source", "postgres"}, {"host", in.host}, {"port", in.port}, {"database", in.database}, {"user", in.user},
              {"password", in.password}, {"tls", in.tls}, {"caCertificate", *in.ca_certificate}, {"readOnly", false}});
  Json build = b.call("query_assist_prepare", {{"request", request(id, "build", "")}});
  ASSERT_TRUE(build.contains("ok")) << build.dump();
  const std::string system = build["ok"]["body"]["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("Build exactly one read-only PostgreSQL query from the supplied schema")) << system;
  EXPECT_NE(system.find(" Use PostgreSQL syntax: double-quoted identifiers, LIMIT, date_trunc"), std::string::npos);
  EXPECT_TRUE(system.ends_with("pairs written schema.table.column; join on them."));
  Json plan = b.call("query_assist_prepare", {{"request", request(id, "performance", "SELECT id FROM orders WHERE total > 1")},
                                              {"planQueryId", tessary::runtime::new_uuid_v4()}});
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  const Json evidence = user_object(plan)["performanceEvidence"];
  // The evidence has to say that it is an estimate, so that the model cannot take its figures for
  // measured times.
  EXPECT_EQ(evidence["status"], "estimatedPlan");
  EXPECT_EQ(evidence["source"], "postgres");
  EXPECT_EQ(evidence["measuredExecution"], false);
  // The table was never filled, so these rows come from the plan and not from the query.
  EXPECT_FALSE(evidence["rows"].empty());
}

TEST(AssistServices, RedisHasNoPlanAndNoChangeDrafts) {
  tt::TempDir dir;
  tt::BridgeProcess b({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const std::string id = connect_and_describe(
      b, Json{{"source", "redis"}, {"host", "127.0.0.1"}, {"port", tt::service_port("REDIS_PORT")}, {"database", "0"},
              {"user", ""}, {"password", tt::service_env("REDIS_PASSWORD")}, {"tls", false}, {"readOnly", false}});
  const std::string get = R"({"command":"GET","args":["k"]})";
  Json plan = b.call("query_assist_prepare", {{"request", request(id, "performance", get)},
                                              {"planQueryId", tessary::runtime::new_uuid_v4()}});
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  // Having no plan does not fail the preparation. The whole object is compared, so evidence with
  // extra fields such as rows would not pass.
  EXPECT_EQ(user_object(plan)["performanceEvidence"],
            Json::parse(R"({"status":"unsupported","reason":"This connector has no query plan. Provide source-specific )"
                        R"(guidance without measured timing claims.","measuredExecution":false})"));
  // Explain proposes no SQL, yet the flag alone is enough for a refusal on this kind of
  // connection.
  Json change = request(id, "explain", get);
  change["allowChanges"] = true;
  Json refused = b.call("query_assist_prepare", {{"request", change}});
  EXPECT_EQ(refused["err"], "AI change drafts are available for SQL connections only.");
}
