/*
 * Checks the rules for a knowledge definition without a database. Each case in the table starts
 * from the same accepted glossary, applies a change and compares the result with the expected
 * error. Where a case breaks two rules, the expected error also fixes which one is checked first.
 * A separate test covers what a metric's stored query may be.
 */
#include <gtest/gtest.h>

#include <functional>

#include "knowledge/knowledge.hpp"

namespace kn = tessary::knowledge;

namespace {

// The base for every case. It must stay valid by itself, or the cases would fail for reasons other
// than their own change.
kn::Definition glossary() {
  kn::Definition d;
  d.kind = kn::Kind::kGlossary;
  d.name = "Churn";
  d.definition = "Customers lost in a month.";
  d.scope = "Sales";
  d.status = kn::Status::kTrusted;
  d.source = "Team";
  return d;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A reference without its third part stands for a whole table; the enum cases depend on this
// difference from a column.
kn::SchemaReference table(std::string t) { return {"public", std::move(t), std::nullopt}; }
kn::SchemaReference column(std::string c) { return {"public", "orders", std::move(c)}; }

}  // namespace

TEST(KnowledgeValidation, RulesInOrder) {
  const std::string ok;
  // Two digits repeated 32 times give the 64 hex digits of an acceptable key.
  const std::string key64 = repeat("ab", 32);
  auto bound = [](std::string id, std::string key) {
    // Captures by copy, since the parameters are gone by the time the returned function runs.
    return [=](kn::Definition& d) {
      d.binding = kn::Binding{kn::Binding::Kind::kConnection, id, key};
    };
  };
  struct Case {
    const char* what;
    std::function<void(kn::Definition&)> change;
    std::string_view error;  // empty: accepted
  };
  // Lengths are counted in bytes: 40 characters of three bytes make 120 and exceed the 100 allowed
  // for a name. Blank means Unicode white space too, but a leading space beside real text is
  // accepted. Texts holding a NUL are built with an explicit length, as the plain constructor
  // would stop at it. The key with g still has 64 characters, so only the digit is wrong.
  const Case cases[] = {
      {"plain glossary", [](auto&) {}, ok},
      {"name of 100 bytes", [](auto& d) { d.name = std::string(100, 'n'); }, ok},
      {"name of 101 bytes", [](auto& d) { d.name = std::string(101, 'n'); }, kn::kRequiredTexts},
      {"40 three-byte characters", [](auto& d) { d.name = repeat("\xE2\x82\xAC", 40); },
       kn::kRequiredTexts},
      {"spaces only", [](auto& d) { d.name = "   "; }, kn::kRequiredTexts},
      {"no-break spaces only", [](auto& d) { d.name = "\xC2\xA0\xE3\x80\x80"; },
       kn::kRequiredTexts},
      {"leading space kept", [](auto& d) { d.name = " Churn"; }, ok},
      {"NUL in scope", [](auto& d) { d.scope = std::string("a\0b", 3); }, kn::kRequiredTexts},
      {"empty owner", [](auto& d) { d.owner = ""; }, kn::kRequiredTexts},
      {"owner of 256", [](auto& d) { d.owner = std::string(256, 'o'); }, ok},
      {"definition of 16,385", [](auto& d) { d.definition = std::string(16385, 'd'); },
       kn::kRequiredTexts},
      {"global binding",
       [](auto& d) {
         d.binding = kn::Binding{kn::Binding::Kind::kGlobal, {}, {}};
       },
       ok},
      {"upper-case key", bound("c", repeat("AB", 32)), ok},
      {"key of 63", bound("c", key64.substr(1)), kn::kInvalidBinding},
      {"key of 65", bound("c", key64 + "a"), kn::kInvalidBinding},
      {"key with g", bound("c", "g" + key64.substr(1)), kn::kInvalidBinding},
      {"blank connection id", bound(" ", key64), kn::kInvalidBinding},
      {"binding before texts",
       [&](auto& d) {
         // The name is wrong as well, so the binding error shows that the binding is checked
         // before the texts.
         d.name.clear();
         d.binding = kn::Binding{kn::Binding::Kind::kConnection, "c", "x"};
       },
       kn::kInvalidBinding},
      {"33 references", [](auto& d) { d.references.assign(33, table("t")); },
       kn::kInvalidReferences},
      {"NUL in a reference", [](auto& d) { d.references = {table(std::string("t\0", 2))}; },
       kn::kInvalidReferences},
      {"101 values",
       [](auto& d) {
         // The values are all distinct, so the count is at fault. A glossary may hold no values at
         // all, so the count is checked before the rules of the kind.
         for (int i = 0; i < 101; ++i) d.values.push_back({std::to_string(i), "m"});
       },
       kn::kInvalidReferences},
      {"description without reference",
       [](auto& d) {
         d.kind = kn::Kind::kDescription;
         // The values are not allowed here either; the missing reference is reported first. The
         // next case adds the reference and gets the error for the values.
         d.values = {{"a", "b"}};
       },
       kn::kDescriptionNeedsReference},
      {"description with values",
       [](auto& d) {
         d.kind = kn::Kind::kDescription;
         d.references = {table("t")};
         d.values = {{"a", "b"}};
       },
       kn::kOnlyEnumValues},
      {"join with one",
       [](auto& d) {
         d.kind = kn::Kind::kJoin;
         d.references = {table("a")};
       },
       kn::kJoinNeedsTwo},
      {"join with sql",
       [](auto& d) {
         d.kind = kn::Kind::kJoin;
         // Two references satisfy the join's own rule, which leaves the query as the only fault.
         d.references = {table("a"), column("b")};
         d.sql = "SELECT 1";
       },
       kn::kOnlyMetricSql},
      {"enum on a table",
       [](auto& d) {
         d.kind = kn::Kind::kEnum;
         d.references = {table("t")};
         d.values = {{"A", "a"}};
       },
       kn::kEnumShape},
      {"enum with two references",
       [](auto& d) {
         d.kind = kn::Kind::kEnum;
         d.references = {column("a"), column("b")};
         d.values = {{"A", "a"}};
       },
       kn::kEnumShape},
      {"enum without values",
       [](auto& d) {
         d.kind = kn::Kind::kEnum;
         d.references = {column("a")};
       },
       kn::kEnumShape},
      {"enum with sql",
       [](auto& d) {
         d.kind = kn::Kind::kEnum;
         d.references = {column("a")};
         // The shape is complete, with one column and one value, so the refusal comes from the
         // query alone.
         d.values = {{"A", "a"}};
         d.sql = "SELECT 1";
       },
       kn::kOnlyMetricSql},
      {"enum duplicate",
       [](auto& d) {
         d.kind = kn::Kind::kEnum;
         d.references = {column("a")};
         // Uniqueness looks at the value only: the two entries differ in meaning, x and y, and
         // still clash.
         d.values = {{"A", "x"}, {"A", "y"}};
       },
       kn::kEnumValuesUnique},
      {"enum case and space differ",
       [](auto& d) {
         d.kind = kn::Kind::kEnum;
         d.references = {column("a")};
         // Values are compared exactly, so "A", "a" and "A " are three different ones; folding
         // case or trimming would refuse this.
         d.values = {{"A", "x"}, {"a", "y"}, {"A ", "z"}};
       },
       ok},
      {"glossary with values",
       [](auto& d) {
         d.values = {{"a", "b"}};
       },
       kn::kOnlyEnumValues},
      {"glossary with sql", [](auto& d) { d.sql = "SELECT 1"; }, kn::kOnlyMetricSql},
      {"metric without sql", [](auto& d) { d.kind = kn::Kind::kMetric; }, ok},
      {"metric with a read",
       [](auto& d) {
         d.kind = kn::Kind::kMetric;
         d.sql = "SELECT count(*) FROM orders";
       },
       ok},
  };
  for (const auto& c : cases) {
    // A fresh definition for each case keeps one case's change from reaching the next.
    kn::Definition d = glossary();
    c.change(d);
    auto r = kn::validate_knowledge_definition(d);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the expectation fails, so it is not read from a
      // successful result.
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

TEST(KnowledgeValidation, MetricQueryMustBeOneRead) {
  kn::Definition d = glossary();
  d.kind = kn::Kind::kMetric;
  // A single statement, but it writes. The second query below has two statements that each read,
  // so both halves of the rule are covered.
  d.sql = "DELETE FROM orders";
  auto r = kn::validate_knowledge_definition(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Stored query must be a supported single read query.");
  d.sql = "SELECT 1; SELECT 2";
  EXPECT_FALSE(kn::validate_knowledge_definition(d));
}
