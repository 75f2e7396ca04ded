// The checks a model's proposal for a JSON-queried kind passes before it may run, each timed
// beside the project's JSON reader parsing the same text alone (the floor: every check reads the
// proposal at least once). Cases: a 1 MiB search request of 1,000 aggregations (refused by its
// size), a 60 KiB search request that every check accepts, a MongoDB pipeline of 200 $lookup
// stages and a DynamoDB keyed query. Target: each check at most 2x the reader.
//   build/bench/proposal_checks_bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ai_context/ai_context.hpp"
#include "lib/connectors.hpp"
#include "sources/connector.hpp"
#include "sources/search/search.hpp"
#include "support/timing.hpp"
#include "wire/plan.hpp"
#include "wire/value.hpp"

namespace {

using tessary::wire::Row;
using tessary::wire::Source;

struct Check {
  std::string label;
  std::function<bool()> run;  // true when the check answered as expected
};

volatile bool g_sink = false;

void report(int rounds, const std::string& text, const std::vector<Check>& checks) {
  auto parse = [&] { g_sink = tessary::wire::parse_json(text).has_value(); };
  for (const auto& check : checks) {
    if (!check.run()) {
      std::printf("%-44s unexpected answer\n", check.label.c_str());
      std::exit(1);
    }
    auto rounds_ns = tessary::bench::paired_ns(rounds, [&] { g_sink = check.run(); }, parse);
    std::printf("%-44s %10.1f us   reader %10.1f us   ratio %5.2f\n", check.label.c_str(), rounds_ns.min_first() / 1e3,
                rounds_ns.min_second() / 1e3, rounds_ns.median_ratio());
  }
}

// `n` sums at one level.
std::string aggregations(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"a" + std::to_string(i) + R"(":{"sum":{"field":"amount"}})";
  return s + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  tessary::lib::register_connectors();
  namespace ctx = tessary::ai_context;
  const auto search = tessary::sources::connector_for(Source::kElasticsearch);

  // Each kind's captured rows: a mapping of 2,003 fields, two collections, one table's keys.
  std::vector<Row> rows = {{"indices", "sales", "amount", "double"},
                           {"indices", "sales", "region", "keyword"},
                           {"indices", "sales", "order_date", "date"}};
  for (int i = 0; i < 2000; ++i) rows.push_back({"indices", "sales", "f" + std::to_string(i), "keyword"});
  const std::vector<Row> collections = {{"shop", "orders", "_id"}, {"shop", "customers", "_id"}};
  const std::vector<Row> keys = {{"tables", "Orders", "pk", "DynamoDB S; table HASH"},
                                 {"tables", "Orders", "sk", "DynamoDB N; table RANGE"}};

  const std::string range =
      R"({"range":{"order_date":{"gte":"2024-01-01T00:00:00Z","lt":"2024-02-01T00:00:00Z"}}})";
  auto plan_for = [](const std::string& sql) {
    tessary::wire::Plan p;
    p.sql = sql;
    p.explanation = "e";
    tessary::wire::Analytics a;
    a.reporting_period = tessary::wire::ReportingPeriod{"2024-01-01", "2024-02-01", "UTC"};
    a.currencies = {{"revenue", "USD"}};
    p.analytics = a;
    return p;
  };
  auto search_checks = [&](const std::string& text, bool accepted) {
    const tessary::wire::Plan plan = plan_for(text);
    return std::vector<Check>{
        {"search request reader alone",
         [text, accepted] { return bool(tessary::sources::parse_search_request_checked(text)) == accepted; }},
        {"search names", [&, text, accepted] { return bool(ctx::validate_proposal_names(text, Source::kElasticsearch, rows)) == accepted; }},
        {"search analytics claims", [&, plan, accepted] { return bool(search->plan_analytics(plan)) == accepted; }},
        {"search field types", [&, plan, accepted] { return bool(search->plan_field_types(plan, rows)) == accepted; }},
        {"search chart and completion", [&, plan, accepted] {
           tessary::wire::Plan copy = plan;
           return bool(search->plan_chart(copy)) == accepted;
         }},
    };
  };

  // 1 MiB, 1,000 aggregations: refused by the request's size limit.
  std::string huge = R"({"index":"sales","query":)" + range + R"(,"aggs":)" + aggregations(1000) + "}";
  huge.insert(huge.size() - 1, std::string(1048576 - huge.size(), ' '));
  std::printf("search request of %zu bytes, 1,000 aggregations (refused)\n", huge.size());
  report(rounds, huge, search_checks(huge, false));

  // Near 60 KiB, accepted by every check: 120 term filters of 40 values on captured fields (a
  // bool clause holds at most 128), a terms breakdown with eight metrics.
  std::string filters;
  for (int i = 0; i < 120; ++i) {
    filters += std::string(i ? "," : "") + R"({"terms":{"f)" + std::to_string(i) + R"(":[)";
    for (int v = 0; v < 40; ++v) filters += std::string(v ? "," : "") + "\"value" + std::to_string(v) + "\"";
    filters += "]}}";
  }
  std::string metrics = R"({"revenue":{"sum":{"field":"amount"}})";
  for (int i = 1; i < 8; ++i) metrics += ",\"m" + std::to_string(i) + R"(":{"max":{"field":"amount"}})";
  metrics += "}";
  const std::string accepted = R"({"index":"sales","query":{"bool":{"filter":[)" + range + "," + filters +
                               R"(]}},"aggs":{"r":{"terms":{"field":"region","size":100},"aggs":)" + metrics + "}}}";
  std::printf("search request of %zu bytes (accepted)\n", accepted.size());
  report(rounds, accepted, search_checks(accepted, true));

  std::string pipeline = R"({"collection":"orders","pipeline":[)";
  for (int i = 0; i < 200; ++i) {
    pipeline += std::string(i ? "," : "") +
                R"({"$lookup":{"from":"customers","localField":"c)" + std::to_string(i) + R"(","foreignField":"_id","as":"x"}})";
  }
  pipeline += R"(],"limit":100})";
  std::printf("MongoDB pipeline of 200 stages, %zu bytes (accepted)\n", pipeline.size());
  report(rounds, pipeline,
         {{"mongodb names", [&] { return bool(ctx::validate_proposal_names(pipeline, Source::kMongodb, collections)); }}});

  const std::string query =
      R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :pk AND sk BETWEEN :a AND :b",)"
      R"("expressionAttributeValues":{":pk":{"S":"u"},":a":{"N":"1"},":b":{"N":"2"}},"limit":100})";
  std::printf("DynamoDB keyed query, %zu bytes (accepted)\n", query.size());
  report(rounds, query, {{"dynamodb names", [&] { return bool(ctx::validate_proposal_names(query, Source::kDynamodb, keys)); }}});
  return 0;
}
