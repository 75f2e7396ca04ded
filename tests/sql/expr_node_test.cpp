// An expression node keeps its rarely used fields in a part made on first use: whether that
// part exists must never show in comparisons, copies or printing.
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

}  // namespace
}  // namespace tessary::sql
