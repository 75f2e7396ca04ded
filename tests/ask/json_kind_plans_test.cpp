// Plans of the kinds queried by JSON through the one plan reader and the coverage gate: a
// search plan's analytics judged by the search checks and completed with the search result's
// count and coverage outputs, a DynamoDB plan refused with a chart or analytics, and each kind's
// names held to the captured rows.
#include <gtest/gtest.h>

#include "ask/ask_plans.hpp"
#include "wire/value.hpp"

namespace ask = tessary::ask;
using tessary::wire::Row;
using tessary::wire::Source;

namespace {

// Adds the surrounding quotes and the escapes, so a query that is itself JSON can travel as the
// string value of "sql".
std::string quoted(std::string_view s) { return tessary::wire::to_json(tessary::wire::Value::string(std::string(s))); }

// `rest` holds bare members without braces or a leading comma. With sql `{}` and rest
// `"analytics":null` the text is {"sql":"{}","explanation":"e","assumptions":[],"analytics":null}.
std::string plan_text(std::string_view sql, std::string_view rest = "") {
  std::string out = "{\"sql\":" + quoted(sql) + ",\"explanation\":\"e\",\"assumptions\":[]";
  if (!rest.empty()) out += "," + std::string(rest);
  return out + "}";
}

// One list serves all the kinds: the search fields sit under "indices", the DynamoDB key under
// "tables", and the MongoDB row under "shop" has three cells and no type. The contexts below hold
// a pointer to it, so it has to outlive them.
const std::vector<Row> kRows = {{"indices", "sales", "amount", "double"},
                                {"indices", "sales", "region", "keyword"},
                                {"indices", "sales", "order_date", "date"},
                                {"tables", "Orders", "pk", "DynamoDB S; table HASH"},
                                {"shop", "orders", "_id"}};

// Folds success and refusal into one string, so a case can expect either "ok" or the full error
// sentence.
std::string gate(std::string_view answer, Source kind) {
  auto v = tessary::wire::parse_json(answer);
  EXPECT_TRUE(v) << answer;
  auto plan = ask::validate_plan_coverage(*v, ask::CoverageContext{kind, &kRows, std::nullopt});
  return plan ? "ok" : plan.error();
}

// The aggregation names r and revenue are the output columns that the charts and currency metadata
// below refer to.
constexpr std::string_view kByRegion =
    R"({"index":"sales","aggs":{"r":{"terms":{"field":"region"},"aggs":{"revenue":{"sum":{"field":"amount"}}}}}})";

}  // namespace

TEST(JsonKindPlans, SearchPlansAreCheckedAndCompleted) {
  // Both search engines must give the same completed plan from the same answer.
  for (Source kind : {Source::kElasticsearch, Source::kOpensearch}) {
    auto v = tessary::wire::parse_json(
        plan_text(kByRegion, R"("visualization":{"kind":"bar","title":"t","x":"r","y":"revenue"},)"
                             R"("analytics":{"currencies":[{"column":"revenue","currency":"EUR"}],"coverage":[],)"
                             R"("countColumns":["x"],"supportingColumns":["y"]})"));
    auto plan = ask::validate_plan_coverage(*v, ask::CoverageContext{kind, &kRows, std::nullopt});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_TRUE(plan->analytics);
    // The model's own "y" and "x" are gone from the two lists. What replaces them is derived from
    // the query: two names built on the metric alias revenue, then the bucket count and the
    // whole-query count. The comparison covers the order too.
    EXPECT_EQ(plan->analytics->supporting_columns,
              (std::vector<std::string>{"revenue__matched_documents", "revenue__known_documents", "document_count",
                                        "matching_documents"}));
    EXPECT_EQ(plan->analytics->count_columns,
              (std::vector<std::string>{"revenue__matched_documents", "revenue__known_documents", "document_count",
                                        "matching_documents"}));
    // The answer gave an empty coverage list, so this entry was added by the check, one for the
    // single metric revenue.
    ASSERT_EQ(plan->analytics->coverage.size(), 1u);
    EXPECT_EQ(plan->analytics->coverage[0].non_null_rows_column, "revenue__known_documents");
    // Completing the analytics must leave the query text as the model wrote it.
    EXPECT_EQ(plan->sql, std::string(kByRegion));
  }
  struct Case {
    std::string answer;
    std::string error;
  };
  // The mapping in kRows decides several of these: region is a keyword and cannot be summed, cost
  // is not mapped at all. Counting region is allowed, but the count n cannot carry a currency,
  // even with the well-formed code USD. A lower-case usd is refused on a metric that could carry
  // one. The chart over r may not plot matching_documents, because that total would be the same
  // for every region.
  const std::vector<Case> cases = {
      // The search checks speak before the SQL rules would (which refuse ratios on JSON kinds
      // with another sentence).
      {plan_text(kByRegion, R"("analytics":{"ratios":["revenue"]})"), "Ratio metadata is supported for SQL results only."},
      {plan_text(kByRegion, R"("analytics":{"currencies":[{"column":"revenue","currency":"usd"}]})"),
       "Search currency metadata requires one numeric metric alias and a three-letter ISO currency."},
      {plan_text(kByRegion, R"("visualization":{"kind":"bar","title":"t","x":"r","y":"matching_documents"})"),
       "A breakdown chart must use per-bucket document_count; matching_documents is the whole query total."},
      {plan_text(R"({"index":"sales","aggs":{"m":{"sum":{"field":"region"}}}})"),
       "Search numeric metrics require a mapped numeric field. Refresh or clarify the metric."},
      {plan_text(R"({"index":"sales","aggs":{"m":{"sum":{"field":"cost"}}}})"),
       "AI proposed a field absent from this index's captured mapping. Refresh or clarify the field."},
      {plan_text(R"({"index":"sales","aggs":{"n":{"value_count":{"field":"region"}}}})",
                 R"("analytics":{"currencies":[{"column":"n","currency":"USD"}]})"),
       "Search currency metadata requires one numeric metric alias and a three-letter ISO currency."},
  };
  // gate runs the complete check, so the sentence compared is the first refusal it meets.
  for (const auto& c : cases) EXPECT_EQ(gate(c.answer, Source::kElasticsearch), c.error) << c.answer;
}

TEST(JsonKindPlans, DynamodbAndMongodbPlans) {
  const std::string get = R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"a"}}})";
  // A chart and analytics share one refusal, compared in full.
  const std::string refusal =
      "DynamoDB item reads return typed attribute values; chart and aggregate analytics are unavailable. Return null "
      "visualization and analytics.";
  struct Case {
    Source kind;
    std::string answer;
    std::string error;
  };
  // For DynamoDB it is presence that counts: null members pass, while a plain table chart or an
  // empty analytics object is refused. Names are looked up in kRows, where Orders exists and Users
  // does not. For MongoDB the top-level collection is not enough: the $lookup case starts from the
  // known orders and is still refused, because its "from" names users.
  const std::vector<Case> cases = {
      {Source::kDynamodb, plan_text(get, R"("visualization":null,"analytics":null)"), "ok"},
      {Source::kDynamodb, plan_text(get, R"("visualization":{"kind":"table","title":"t","x":null,"y":null})"), refusal},
      {Source::kDynamodb, plan_text(get, R"("visualization":null,"analytics":{})"), refusal},
      {Source::kDynamodb, plan_text(R"({"operation":"getItem","table":"Users","key":{"pk":{"S":"a"}}})"),
       "AI proposed a table absent from the captured DynamoDB schema. Refresh or clarify the table."},
      {Source::kMongodb, plan_text(R"({"collection":"orders","limit":10})"), "ok"},
      {Source::kMongodb,
       plan_text(R"({"collection":"orders","pipeline":[{"$lookup":{"from":"users","localField":"u","foreignField":"_id","as":"x"}}],"limit":10})"),
       "AI proposed a collection absent from the captured schema. Refresh or clarify the collection."},
  };
  // The same gate takes both kinds; the source in the context is what selects the rules.
  for (const auto& c : cases) EXPECT_EQ(gate(c.answer, c.kind), c.error) << c.answer;
}
