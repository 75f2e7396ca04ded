// Tree nodes are carved out of blocks owned by the thread that builds them: trees must stay whole
// when they outlive the thread, move to other threads or keep one piece of a parse, and a node
// given back must read as gone to the address sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sql/sql.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace tessary::sql {
namespace {

std::string wide_select(int items) {
  std::string sql = "SELECT ";
  for (int i = 0; i < items; ++i) {
    if (i) sql += ", ";
    sql += "coalesce(sum(t.c" + std::to_string(i) + "), " + std::to_string(i) + ") AS a" +
           std::to_string(i);
  }
  return sql + " FROM t WHERE t.k IN (1, 2, 3)";
}

std::vector<Statement> parse_ok(const std::string& sql) {
  auto parsed = parse_statements(sql, Dialect::PostgreSql);
  EXPECT_TRUE(parsed);
  return parsed ? std::move(*parsed) : std::vector<Statement>{};
}

TEST(NodeMemory, TreesOutliveTheirThreadAndAreFreedElsewhere) {
  // Several threads each build trees large enough to fill many blocks (the projection list alone
  // is larger than a block), keep one piece of each and hand the rest to another thread, which
  // destroys them while the builders go on building; the builders end first.
  const std::string sql = wide_select(1500);
  const std::string expected = print(parse_ok(sql)[0], Dialect::PostgreSql);
  constexpr int kThreads = 4;
  std::vector<std::vector<Statement>> built(kThreads);
  std::vector<Expr> kept(kThreads);
  std::vector<std::thread> builders;
  for (int i = 0; i < kThreads; ++i) {
    builders.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto trees = parse_ok(sql);
        ASSERT_EQ(trees.size(), 1u);
        kept[i] = std::get<Query>(trees[0].node).body.select->projection[7].expr;
        built[i] = std::move(trees);
      }
    });
  }
  for (auto& b : builders) b.join();

  std::vector<std::thread> destroyers;
  for (int i = 0; i < kThreads; ++i) {
    destroyers.emplace_back([&, i] {
      EXPECT_EQ(print(built[i][0], Dialect::PostgreSql), expected);
      built[i].clear();
      (void)parse_ok(wide_select(50));  // builds and frees on this thread too
    });
  }
  for (auto& d : destroyers) d.join();

  auto again = parse_ok(sql);
  const Expr& item7 = std::get<Query>(again[0].node).body.select->projection[7].expr;
  for (const Expr& e : kept) {
    EXPECT_EQ(e, item7);
    EXPECT_EQ(print(e, Dialect::PostgreSql), "coalesce(sum(t.c7), 7)");
  }
}

TEST(NodeMemory, CopiesAreIndependentOfTheTreeTheyCameFrom) {
  Expr copy;
  {
    auto trees = parse_ok(wide_select(20));
    copy = std::get<Query>(trees[0].node).body.select->projection[3].expr;
  }
  for (int i = 0; i < 20; ++i) (void)parse_ok(wide_select(200));
  EXPECT_EQ(print(copy, Dialect::PostgreSql), "coalesce(sum(t.c3), 3)");
}

#if defined(__SANITIZE_ADDRESS__)
TEST(NodeMemory, ANodeGivenBackReadsAsGoneToTheSanitizer) {
  auto parsed = parse_expression("f(a, b)", Dialect::PostgreSql);
  ASSERT_TRUE(parsed);
  Function* f = parsed->func.get();
  const void* first_arg = f->args.data();
  EXPECT_FALSE(__asan_address_is_poisoned(f));
  EXPECT_FALSE(__asan_address_is_poisoned(first_arg));
  parsed->func.reset();
  EXPECT_TRUE(__asan_address_is_poisoned(f));
  EXPECT_TRUE(__asan_address_is_poisoned(first_arg));
}
#endif

}  // namespace
}  // namespace tessary::sql
