// What a model is shown: words, table focusing, table hints and the proposal checks against the
// captured schema.
#include <gtest/gtest.h>

#include "ai_context/ai_context.hpp"
#include "knowledge/knowledge.hpp"

namespace ctx = tessary::ai_context;
using tessary::wire::Row;
using tessary::wire::Source;
using Words = std::vector<std::string>;

namespace {

// A captured column in five cells: schema, table and column vary, while type and nullability stay
// fixed because the tests do not depend on them.
Row row(std::string schema, std::string table, std::string column) {
  return {std::move(schema), std::move(table), std::move(column), std::string("text"), std::string("YES")};
}

// Makes a trusted revision that refers to one table in the public schema. Name and definition
// supply the words that matching looks at, and the version is the same for all, so tests tell
// revisions apart by id.
tessary::knowledge::Revision revision(std::string id, tessary::wire::DefinitionKind kind, std::string name,
                                      std::string text, std::string table) {
  tessary::knowledge::Revision r;
  r.id = std::move(id);
  r.version = 1;
  r.document.kind = kind;
  r.document.name = std::move(name);
  r.document.definition = std::move(text);
  r.document.status = tessary::wire::DefinitionStatus::kTrusted;
  r.document.binding = tessary::wire::Binding{};
  r.document.references.push_back({"public", std::move(table), std::nullopt});
  return r;
}

}  // namespace

TEST(AssistWords, SplittingAndVariants) {
  // A capital after a small letter starts a new word, and the words come back in lower case.
  EXPECT_EQ(ctx::identifier_words("CustomerOrders"), (Words{"customer", "orders"}));
  // Filler words and "id" are dropped, since they would match nearly any table. A single letter is
  // dropped as well.
  EXPECT_EQ(ctx::identifier_words("the id of each order"), (Words{"order"}));
  EXPECT_EQ(ctx::identifier_words("A"), Words{});
  EXPECT_EQ(ctx::identifier_words("\xC3\x89t\xC3\xA9Record"), (Words{"\xC3\xA9t\xC3\xA9", "record"}));
  // A digit before a capital also ends a word, but a run of capitals does not, so XMLReport stays
  // whole. The repeated "items" is kept.
  EXPECT_EQ(ctx::identifier_words("orderItems order2Items XMLReport"),
            (Words{"order", "items", "order2", "items", "xmlreport"}));
  // The word itself comes first, followed by what is left without "s" and without "es", and then
  // "ies" turned into "y". Forms that are not words do no harm, as they are candidates for a match
  // and not output.
  EXPECT_EQ(ctx::singular_variants("categories"), (Words{"categories", "categorie", "categori", "category"}));
  EXPECT_EQ(ctx::singular_variants("boxes"), (Words{"boxes", "boxe", "box"}));
  // The rule is mechanical and knows no exceptions, so "news" yields "new". Words ending in "ss"
  // and the three-letter "bus" are left alone, and "ties" stops at "tie" without the shorter "ti"
  // or "ty".
  EXPECT_EQ(ctx::singular_variants("news"), (Words{"news", "new"}));
  EXPECT_EQ(ctx::singular_variants("boss"), (Words{"boss"}));
  EXPECT_EQ(ctx::singular_variants("ties"), (Words{"ties", "tie"}));
  EXPECT_EQ(ctx::singular_variants("bus"), (Words{"bus"}));
}

TEST(AssistFocus, BudgetRankingAndRequiredTables) {
  // The two rows of orders are deliberately apart, which shows that a table is taken as a whole
  // while its rows keep their places. Four rows make three tables, the number that total reports.
  std::vector<Row> rows = {row("public", "customers", "name"), row("public", "orders", "customer_id"),
                           row("public", "invoices", "total"), row("public", "orders", "placed_at")};
  // Everything fits: all rows in input order.
  auto all = ctx::focus_relevant_tables(rows, {}, "nothing matches", {}, {}, {}, 1 << 20);
  EXPECT_EQ(all.rows, rows);
  EXPECT_EQ(all.chosen, 3u);
  EXPECT_EQ(all.total, 3u);
  // A required table is kept at budget 0; nothing else fits.
  auto required = ctx::focus_relevant_tables(rows, {"public.invoices"}, "orders", {}, {}, {}, 0);
  // The question names orders, but with no budget even the best match is left out and the required
  // table stays.
  EXPECT_EQ(required.rows, (std::vector<Row>{rows[2]}));
  EXPECT_EQ(required.chosen, 1u);
  EXPECT_EQ(required.total, 3u);
  // The best match comes first to the budget; the result keeps first-appearance order, and a
  // table related to the match gets half its score.
  auto size = [](const Row& r) {
    // Mirrors how the budget is counted: the length of the row as JSON plus one for its separator.
    // The 1 in the budgets below stands for the opening bracket. For the first orders row this
    // gives 46 + 1 = 47 and for the second 44 + 1 = 45.
    auto cells = tessary::wire::Value::array();
    for (const auto& c : r) cells.push_back(tessary::wire::Value::string(*c));
    return tessary::wire::to_json(cells).size() + 1;
  };
  // The budget is exactly 1 + 47 + 45 = 93, so both rows of orders fit with nothing to spare.
  auto ranked = ctx::focus_relevant_tables(rows, {}, "orders per month", {}, {}, {}, 1 + size(rows[1]) + size(rows[3]));
  ASSERT_EQ(ranked.chosen, 1u);
  EXPECT_EQ(ranked.rows, (std::vector<Row>{rows[1], rows[3]}));
  std::vector<ctx::RelationshipEnds> fk = {{"public", "orders", "public", "customers"}};
  auto related = ctx::focus_relevant_tables(rows, {}, "orders per month", {}, {}, fk,
                                           1 + size(rows[0]) + size(rows[1]) + size(rows[3]));
  // The customers row comes first because the output follows the input order, although orders was
  // ranked above it.
  EXPECT_EQ(related.rows, (std::vector<Row>{rows[0], rows[1], rows[3]}));
  // The customers and invoices rows both cost 43, so either one fits beside orders. That is why
  // the count is checked here and not which table won.
  auto unrelated = ctx::focus_relevant_tables(rows, {}, "orders per month", {}, {}, {},
                                             1 + size(rows[0]) + size(rows[1]) + size(rows[3]));
  EXPECT_EQ(unrelated.chosen, 2u);  // without the relationship, customers and invoices tie
  // Knowledge that names the question ranks its table above the others.
  std::vector<tessary::knowledge::Revision> knowledge = {
      revision("k1", tessary::wire::DefinitionKind::kMetric, "Revenue", "sum of totals", "invoices")};
  // No table name contains "revenue". The invoices table wins through the metric that refers to
  // it, and that metric is returned with the rows.
  auto known = ctx::focus_relevant_tables(rows, {}, "revenue", knowledge, {}, {}, 1 + size(rows[2]));
  EXPECT_EQ(known.rows, (std::vector<Row>{rows[2]}));
  ASSERT_EQ(known.knowledge.size(), 1u);
  EXPECT_EQ(known.knowledge[0].id, "k1");
  // No rows and a budget of 0.
  auto none = ctx::focus_relevant_tables({}, {}, "x", {}, {}, {}, 0);
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.rows.empty());
}

// Covers how revisions are chosen by words, by focused tables and by pins. The pin used below has
// version 7 while the revision has version 1, so a pin excludes by id whatever its version.
TEST(AssistFocus, KnowledgeMatchRules) {
  using K = tessary::wire::DefinitionKind;
  std::vector<tessary::knowledge::Revision> list = {
      revision("m", K::kMetric, "Churn", "lost customers", "customers"),
      revision("d", K::kDescription, "People", "who buys", "customers"),
  };
  std::vector<Row> hints = {row("public", "customers", "name")};
  // The metric shares no word with the question: not taken even though its table is focused;
  // the description is, through its focused table whose name hits the question.
  auto refs = ctx::match_knowledge_by_words(list, "customers", hints, {});
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].id, "d");
  // A pinned identifier never repeats.
  EXPECT_TRUE(ctx::match_knowledge_by_words(list, "customers", hints, {{"d", 7}}).empty());
  // A ninth qualifying revision is never taken.
  std::vector<tessary::knowledge::Revision> nine;
  // Each of the nine is named like the question and so qualifies without any focused table, which
  // leaves the cap of eight as the reason one is missing.
  for (int i = 0; i < 9; ++i) nine.push_back(revision("g" + std::to_string(i), K::kGlossary, "orders", "", "orders"));
  EXPECT_EQ(ctx::match_knowledge_by_words(nine, "orders", {}, {}).size(), 8u);
}

TEST(AssistHints, FieldHintsAndDescriptions) {
  // The rows of orders are interrupted by another table to show that they are gathered into one
  // hint at its first appearance. The last row has no column cell at all.
  std::vector<Row> rows = {row("public", "orders", "id"), row("public", "orders", "customer_name"),
                           row("public", "x", "a"), row("public", "orders", "total"), {std::string("public"), std::string("bare")}};
  using K = tessary::wire::DefinitionKind;
  std::vector<tessary::knowledge::Revision> list = {revision("m", K::kMetric, "Margin", "m", "orders"),
                                                    revision("d", K::kDescription, "Orders", std::string(200, 'o'), "orders")};
  auto hints = ctx::build_table_hints(rows, list, "customer revenue");
  ASSERT_EQ(hints.size(), 3u);
  EXPECT_EQ(hints[0].id, "public.orders");
  // The field sharing the word "customer" with the question moves to the front, and the others
  // keep their input order.
  EXPECT_EQ(hints[0].field_hints, (Words{"customer_name", "id", "total"}));
  // The definition is cut from 200 to 160 characters, not counting the name before it. The metric
  // refers to the same table but is no description, so it is not listed.
  EXPECT_EQ(hints[0].descriptions, (Words{"Orders: " + std::string(160, 'o')}));
  EXPECT_EQ(hints[1].id, "public.x");
  EXPECT_TRUE(hints[2].field_hints.empty());
  EXPECT_EQ(tessary::wire::to_json(ctx::table_hint_value(hints[2])), R"({"id":"public.bare","fieldHints":[],"descriptions":[]})");
}

TEST(AssistProposals, NamesHeldToTheCapturedSchema) {
  // The schema is not public, so a bare "orders" in a proposal has to be found by its table name.
  std::vector<Row> rows = {row("sales", "orders", "amount"), row("sales", "orders", "id")};
  struct Case {
    std::string sql;
    std::string error;
    Source kind = Source::kPostgres;
  };
  const std::string table = "AI proposed a table outside the captured schema: ";
  // Names match regardless of case, and aliases and CTE names count as known. An unknown name is
  // quoted in the message up to 128 characters: "x." and 126 of the 300 letters. Blank text has no
  // names to check, and the Redis command passes although nothing captured mentions its key.
  const std::vector<Case> cases = {
      {"SELECT o.Amount AS total FROM Sales.Orders o ORDER BY total", ""},
      {"WITH r AS (SELECT id FROM orders) SELECT id FROM r", ""},
      {"SELECT amount FROM customers", table + "customers. Refresh the schema or clarify the selected tables."},
      {"SELECT price FROM orders",
       "AI proposed a column or alias absent from the captured schema and query outputs: price. Refresh the schema or "
       "clarify the field."},
      {"SELECT * FROM x." + std::string(300, 'y'), table + "x." + std::string(126, 'y') +
                                                         ". Refresh the schema or clarify the selected tables."},
      {"   ", ""},
      {"{\"command\":\"GET\",\"args\":[\"k\"]}", "", Source::kRedis},
      {"{\"collection\":\"orders\"}", "", Source::kMongodb},
      {"{\"collection\":\"people\"}", "AI proposed a collection absent from the captured schema. Refresh or clarify the collection.",
       Source::kMongodb},
  };
  for (const auto& c : cases) {
    auto r = ctx::validate_proposal_names(c.sql, c.kind, rows);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.sql.substr(0, 60);
  }
}

TEST(AssistProposals, EachKindQueriedByJsonChecksItsOwnNames) {
  // One list serves all kinds, with a row each for a DynamoDB table, a search index and a MongoDB
  // collection. The rows have different lengths, so the checks cannot rely on a type cell being
  // there.
  const std::vector<Row> rows = {{"tables", "Orders", "pk", "DynamoDB S; table HASH"},
                                 {"indices", "sales", "amount", "double"},
                                 {"shop", "orders", "_id"}};
  struct Case {
    Source kind;
    std::string proposal;
    std::string error;
  };
  // Each refused row breaks one name. In the last, the main collection is captured and the unknown
  // one sits in the "from" of a lookup stage, so checking the top level alone would miss it.
  const std::vector<Case> cases = {
      {Source::kDynamodb,
       R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"a"}}})", ""},
      {Source::kDynamodb, R"({"operation":"getItem","table":"Users","key":{"pk":{"S":"a"}}})",
       "AI proposed a table absent from the captured DynamoDB schema. Refresh or clarify the table."},
      {Source::kElasticsearch, R"({"index":"sales","aggs":{"t":{"sum":{"field":"amount"}}}})", ""},
      {Source::kOpensearch, R"({"index":"sales","aggs":{"t":{"sum":{"field":"price"}}}})",
       "AI proposed a field absent from this index's captured mapping. Refresh or clarify the field."},
      {Source::kMongodb,
       R"({"collection":"orders","pipeline":[{"$lookup":{"from":"users","localField":"u","foreignField":"_id","as":"x"}}]})",
       "AI proposed a collection absent from the captured schema. Refresh or clarify the collection."},
  };
  for (const auto& c : cases) {
    auto r = ctx::validate_proposal_names(c.proposal, c.kind, rows);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.proposal;
  }
}

TEST(AssistProposals, CatalogScope) {
  const std::optional<std::string> scope = R"({"catalog":"main","schema":"sales"})";
  // PostgreSQL needs no catalog scope, so the text is returned untouched even without one. Blank
  // SQL passes for Trino too, before the missing scope matters.
  auto same = ctx::validate_proposal_scope("SELECT * FROM anything", Source::kPostgres, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "SELECT * FROM anything");
  EXPECT_TRUE(ctx::validate_proposal_scope("  ", Source::kTrino, std::nullopt));
  struct Case {
    std::optional<std::string> scope;
    std::string error;
  };
  // An absent scope, a missing schema and an unusable catalog are told apart. Text that is not
  // JSON is reported like a catalog of the wrong type.
  for (const auto& c : std::vector<Case>{{std::nullopt, "Selected catalog scope is unavailable."},
                                         {R"({"catalog":"main"})", "Selected schema scope is invalid."},
                                         {R"({"catalog":1,"schema":"s"})", "Selected catalog scope is invalid."},
                                         {"not json", "Selected catalog scope is invalid."}}) {
    auto r = ctx::validate_proposal_scope("SELECT 1", Source::kTrino, c.scope);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // A name within the selected catalog and schema is accepted and loses its catalog:
  // main.sales.orders becomes sales.orders. Callers must therefore use the returned SQL. The
  // checks search for fragments so that they do not depend on how the rest is formatted.
  auto relative = ctx::validate_proposal_scope("SELECT id FROM main.sales.orders", Source::kTrino, scope);
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_NE(relative->find("sales.orders"), std::string::npos);
  EXPECT_EQ(relative->find("main."), std::string::npos);
}
