#include <gtest/gtest.h>

#include "knowledge/knowledge.hpp"

namespace kn = tessary::knowledge;

namespace {

kn::Definition revenue() {
  kn::Definition d;
  d.kind = kn::Kind::kMetric;
  d.name = "Revenue";
  d.definition = "Sum of order totals.";
  d.scope = "Orders";
  d.binding = kn::Binding{kn::Binding::Kind::kGlobal, {}, {}};
  d.status = kn::Status::kDraft;
  d.source = "Finance";
  d.references = {{"public", "orders", "total"}};
  d.sql = "SELECT sum(total) FROM orders";
  return d;
}

}  // namespace

TEST(KnowledgeDefinition, RevenueExampleLineAndHash) {
  const std::string line =
      R"({"kind":"metric","name":"Revenue","definition":"Sum of order totals.","scope":"Orders","binding":{"kind":"global"},"status":"draft","source":"Finance","owner":null,"references":[{"schema":"public","table":"orders","column":"total"}],"values":[],"sql":"SELECT sum(total) FROM orders"})";
  EXPECT_EQ(kn::serialize_definition(revenue()), line);
  EXPECT_EQ(line.size(), 283u);
  EXPECT_EQ(kn::definition_content_hash(revenue()).value(),
            "eec17ea340bfdb0e5c630a958a8984b961d7fb05b0e08f9487cb5b04fa8dddbf");
}

TEST(KnowledgeDefinition, AbsentOptionalsAndBindingStates) {
  kn::Definition d = revenue();
  d.binding.reset();
  d.references = {{"public", "orders", std::nullopt}};
  d.sql.reset();
  const std::string unbound = kn::serialize_definition(d);
  EXPECT_EQ(
      unbound,
      R"({"kind":"metric","name":"Revenue","definition":"Sum of order totals.","scope":"Orders","status":"draft","source":"Finance","owner":null,"references":[{"schema":"public","table":"orders","column":null}],"values":[],"sql":null})");
  // Null and absent read the same, and key order on input does not matter.
  auto back = kn::read_definition(
      R"({"sql":null,"values":[],"references":[{"table":"orders","schema":"public"}],"owner":null,"source":"Finance","status":"draft","scope":"Orders","definition":"Sum of order totals.","name":"Revenue","kind":"metric"})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(kn::definition_content_hash(*back).value(), kn::definition_content_hash(d).value());

  // Unbound and global are different records.
  kn::Definition global = d;
  global.binding = kn::Binding{kn::Binding::Kind::kGlobal, {}, {}};
  EXPECT_NE(kn::definition_content_hash(global).value(), kn::definition_content_hash(d).value());

  // The tree form has the same keys in the same order.
  EXPECT_EQ(tessary::wire::to_json(kn::definition_to_value(d)), unbound);
}

TEST(KnowledgeDefinition, HashFollowsTextBytesAndListOrder) {
  kn::Definition d = revenue();
  d.name = "Line\nbreak \xC3\xA9";
  EXPECT_NE(kn::serialize_definition(d).find(R"("name":"Line\nbreak )"
                                             "\xC3\xA9\""),
            std::string::npos);
  kn::Definition two = revenue();
  two.references = {{"public", "a", std::nullopt}, {"public", "b", std::nullopt}};
  kn::Definition swapped = two;
  std::swap(swapped.references[0], swapped.references[1]);
  EXPECT_NE(kn::definition_content_hash(two).value(), kn::definition_content_hash(swapped).value());
}

TEST(KnowledgeDefinition, ReaderErrors) {
  const std::string base =
      R"("name":"n","definition":"d","scope":"s","status":"draft","source":"x","references":[],"values":[])";
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kind":"metric",)" + base + R"(,"notes":"x"})",
       "unknown field `notes`, expected one of `kind`, `name`, `definition`, `scope`, `binding`, "
       "`status`, "
       "`source`, `owner`, `references`, `values`, `sql`"},
      {R"({"kind":"Metric",)" + base + "}",
       "unknown variant `Metric`, expected one of `description`, `enum`, `metric`, `join`, "
       "`glossary`"},
      {R"({"kind":"metric","kind":"metric",)" + base + "}", "duplicate field `kind`"},
      {R"({"kind":"metric",)" + base + R"(,"binding":{"connectionId":"c","kind":"connection"}})",
       "missing field `databaseKey`"},
  };
  for (const auto& c : cases) {
    auto r = kn::read_definition(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // A global binding ignores its other members.
  auto g = kn::read_definition(R"({"kind":"metric",)" + base +
                               R"(,"binding":{"kind":"global","connectionId":"c"}})");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->binding->kind, kn::Binding::Kind::kGlobal);
}
