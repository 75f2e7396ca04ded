// An ask on Elasticsearch and OpenSearch connections through tessary-bridge, against the in-test
// search and model servers: a first plan that aggregates a field the captured mapping lacks is
// refused before anything reaches the search server, the one retry carries that sentence, and
// the corrected plan comes back with the search result's count and coverage outputs and reads
// through the kind's own read path.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/uuid.hpp"
#include "sources/search/search_server.hpp"
#include "support/scripted_ask.hpp"
#include "support/temp_dir.hpp"

namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;
using tessary::testing::search::SearchServer;

namespace {

nlohmann::json sales_fixture() {
  nlohmann::json docs = nlohmann::json::array();
  for (int i = 0; i < 6; ++i) {
    docs.push_back({{"_id", "s" + std::to_string(i)},
                    {"_source", {{"region", i % 2 ? "north" : "south"}, {"amount", 10 * i},
                                 {"order_date", "2024-01-0" + std::to_string(i + 1)}}}});
  }
  nlohmann::json props = {{"region", {{"type", "keyword"}}}, {"amount", {{"type", "double"}}},
                          {"order_date", {{"type", "date"}}}};
  return {{"indices", {{"sales-1", {{"mappings", {{"properties", props}}}, {"docs", docs}}}}}};
}

}  // namespace

TEST(SearchAsk, ARefusedPlanIsRetriedOnceAndNothingReachesTheIndexBeforeItPasses) {
  tt::ModelServer models;
  SearchServer search(sales_fixture(), false);
  tt::TempDir dir;
  tt::BridgeProcess bridge(tt::BridgeProcess::Options{dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  const std::string by_region =
      R"({"index":"sales-1","aggs":{"r":{"terms":{"field":"region"},"aggs":{"revenue":{"sum":{"field":"amount"}}}}}})";
  for (const char* source : {"elasticsearch", "opensearch"}) {
    SCOPED_TRACE(source);
    Json input = {{"source", source}, {"host", "127.0.0.1"}, {"port", search.port()},
                  {"database", R"({"indexPattern":"sales-*","auth":"basic"})"}, {"user", search.user()},
                  {"password", search.password()},
                  {"tls", false}, {"caCertificate", nullptr}, {"ssh", nullptr}, {"clientIdentity", nullptr},
                  {"readOnly", true}, {"managedProfile", nullptr}};
    Json opened = bridge.call("connect_postgres", {{"input", input}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const std::string connection = opened["ok"]["id"];
    Json schema = bridge.call("describe_postgres", {{"connectionId", connection}, {"queryId", tessary::runtime::new_uuid_v4()}});
    ASSERT_TRUE(schema.contains("ok")) << schema.dump().substr(0, 300);

    models.reset();
    search.control({});
    const Json first = tt::scripted_plan(R"({"index":"sales-1","aggs":{"cost":{"sum":{"field":"cost"}}}})");
    const Json second =
        tt::scripted_plan(by_region, {{"kind", "bar"}, {"title", "Revenue"}, {"x", "r"}, {"y", "revenue"}});
    std::string run;
    Json sent = tt::ask_with_answers(bridge, models, connection, "revenue by region", first, second, &run);
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    tt::expect_one_retry(models, first,
                         "AI proposed a field absent from this index's captured mapping. Refresh or clarify the field.");
    const Json& accepted = sent["ok"];
    EXPECT_EQ(accepted["sql"], by_region);
    EXPECT_EQ(accepted["analytics"]["supportingColumns"],
              Json::array({"revenue__matched_documents", "revenue__known_documents", "document_count",
                           "matching_documents"}));
    EXPECT_EQ(accepted["analytics"]["coverage"],
              Json::array({{{"valueColumn", "revenue"},
                            {"matchedRowsColumn", "revenue__matched_documents"},
                            {"nonNullRowsColumn", "revenue__known_documents"}}}));
    // Neither plan reached the index: preparing and checking read the captured mapping only.
    EXPECT_EQ(search.requests(), nlohmann::json::array());

    // The accepted plan runs once through the ask's own path, and its answer carries the count and
    // coverage outputs the chart check named, beside the chart's bucket and metric.
    Json read = bridge.call("ask_execute", {{"id", run}}, std::chrono::seconds(90));
    ASSERT_TRUE(read.contains("ok")) << read.dump().substr(0, 300);
    EXPECT_EQ(read["ok"]["rows"].size(), 2u);
    std::vector<std::string> columns;
    for (const auto& c : read["ok"]["columns"]) columns.push_back(c["name"]);
    for (const char* name : {"r", "revenue", "revenue__matched_documents", "revenue__known_documents"}) {
      EXPECT_NE(std::find(columns.begin(), columns.end(), name), columns.end()) << name;
    }
    EXPECT_FALSE(search.requests().empty());
    Json shown = bridge.call("ask_presentation", {{"id", run}});
    ASSERT_TRUE(shown.contains("ok")) << shown.dump().substr(0, 300);
    EXPECT_EQ(shown["ok"]["chart"]["spec"]["kind"], "bar");
    EXPECT_EQ(shown["ok"]["chart"]["points"].size(), 2u);
    EXPECT_TRUE(bridge.call("disconnect_postgres", {{"connectionId", connection}}).contains("ok"));
  }
}
