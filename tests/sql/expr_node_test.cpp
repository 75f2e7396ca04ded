// An expression node and a select item keep their rarely used fields in a part made on first
// use: whether that part exists must never show in comparisons, copies or printing.
#include <gtest/gtest.h>

#include "sql/sql.hpp"

namespace tessary::sql {
namespace {

TEST(ExprExtraPart, AnEmptyPartEqualsNoneAndCopiesAreDeep) {
  auto parsed = parse_expression("CAST(a AS INT) || x COLLATE \"C\"", Dialect::PostgreSql);
  ASSERT_TRUE(parsed);
  Expr plain;
  Expr touched;
  (void)touched.extra();  // made, left empty
  EXPECT_TRUE(touched.has_extra());
  EXPECT_EQ(plain, touched);
  EXPECT_EQ(touched, plain);

  Expr copy = *parsed;
  EXPECT_EQ(copy, *parsed);
  Expr& collate = copy.args[1];
  ASSERT_EQ(collate.kind, ExprKind::Collate);
  collate.extra().name.parts[0].ident.value = "D";
  EXPECT_NE(copy, *parsed);
  EXPECT_EQ(parsed->args[1].extra().name.parts[0].ident.value, "C");
  EXPECT_EQ(print(*parsed, Dialect::PostgreSql), "CAST(a AS INT) || x COLLATE \"C\"");
}

TEST(SelectWildcardPart, AnEmptyPartEqualsNoneAndCopiesAreDeep) {
  SelectItem plain;
  SelectItem touched;
  (void)touched.wildcard();
  EXPECT_TRUE(touched.has_wildcard());
  EXPECT_FALSE(plain.has_wildcard());
  EXPECT_EQ(plain, touched);
  EXPECT_EQ(touched, plain);

  auto parsed = parse_statements("SELECT s.t.* EXCLUDE (a), b FROM s.t", Dialect::DuckDb);
  ASSERT_TRUE(parsed);
  Select& select = *std::get<Query>((*parsed)[0].node).body.select;
  ASSERT_EQ(select.projection.size(), 2u);
  EXPECT_FALSE(select.projection[1].has_wildcard());
  Select copy = select;
  EXPECT_EQ(copy, select);
  copy.projection[0].wildcard().qualifier.parts[0].ident.value = "u";
  copy.projection[0].wildcard().options.exclude.clear();
  EXPECT_NE(copy, select);
  EXPECT_EQ(print((*parsed)[0], Dialect::DuckDb), "SELECT s.t.* EXCLUDE (a), b FROM s.t");
  EXPECT_EQ(print(copy.projection[0].wildcard().qualifier), "u.t");
}

}  // namespace
}  // namespace tessary::sql
