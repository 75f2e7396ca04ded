// The filter builder's three variants, the MySQL statements, and the MySQL reader against the
// test server.
#include <gtest/gtest.h>

#include "../sources/mysql/mysql_fixture.hpp"
#include "runtime/cancel_signal.hpp"
#include "sources/browse_support.hpp"
#include "sources/mysql/mysql_browse.hpp"
#include "table_browse/table_browse.hpp"

using namespace tessary;
using namespace tessary::table_browse;
using namespace tessary::sources;
using namespace tessary::engines::mysql;
using namespace tessary::testing;
using wire::BrowseOperator;

namespace {

PlanFilter filter(std::string column, BrowseOperator op, std::optional<std::string> value = {}) {
  PlanFilter f;
  f.column = std::move(column);
  f.op = op;
  f.value = std::move(value);
  return f;
}

TEST(BrowseWhereClause, ThreeVariants) {
  const std::vector<PlanFilter> eq_contains = {filter("id", BrowseOperator::kEq, "7"),
                                               filter("name", BrowseOperator::kContains, "ab")};
  const std::vector<PlanFilter> null_then_gt = {filter("a", BrowseOperator::kIsNull),
                                                filter("b", BrowseOperator::kGt, "3")};
  const std::vector<PlanFilter> odd_names = {filter("a`b", BrowseOperator::kNe, std::nullopt),
                                             filter("c\"d", BrowseOperator::kIsNotNull),
                                             filter("e]f", BrowseOperator::kLte, "1")};
  struct Case {
    const std::vector<PlanFilter>* filters;
    WhereVariant variant;
    std::string clause;
  } cases[] = {
      {&eq_contains, WhereVariant::kMysql,
       " WHERE `id` = ? AND LOCATE(?, CAST(`name` AS CHAR)) > 0"},
      {&eq_contains, WhereVariant::kOracle,
       " WHERE \"id\" = :1 AND INSTR(CAST(\"name\" AS VARCHAR2(4000)), :2) > 0"},
      {&eq_contains, WhereVariant::kSqlServer,
       " WHERE [id] = @P1 AND CHARINDEX(@P2, CAST([name] AS nvarchar(max))) > 0"},
      {&null_then_gt, WhereVariant::kOracle, " WHERE \"a\" IS NULL AND \"b\" > :1"},
      {&null_then_gt, WhereVariant::kSqlServer, " WHERE [a] IS NULL AND [b] > @P1"},
      {&odd_names, WhereVariant::kMysql, " WHERE `a``b` <> ? AND `c\"d` IS NOT NULL AND `e]f` <= ?"},
      {&odd_names, WhereVariant::kOracle,
       " WHERE \"a`b\" <> :1 AND \"c\"\"d\" IS NOT NULL AND \"e]f\" <= :2"},
      {&odd_names, WhereVariant::kSqlServer,
       " WHERE [a`b] <> @P1 AND [c\"d] IS NOT NULL AND [e]]f] <= @P2"},
  };
  for (const auto& c : cases) {
    auto w = build_browse_where_clause(*c.filters, c.variant);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->clause, c.clause);
  }
  EXPECT_EQ(build_browse_where_clause(eq_contains, WhereVariant::kMysql)->params,
            (std::vector<std::optional<std::string>>{"7", "ab"}));
  EXPECT_EQ(build_browse_where_clause(null_then_gt, WhereVariant::kMysql)->params,
            (std::vector<std::optional<std::string>>{"3"}));
  EXPECT_EQ(build_browse_where_clause(odd_names, WhereVariant::kMysql)->params,
            (std::vector<std::optional<std::string>>{std::nullopt, "1"}));
  auto none = build_browse_where_clause({}, WhereVariant::kSqlServer);
  EXPECT_EQ(none->clause, "");
  EXPECT_TRUE(none->params.empty());
}

TEST(MysqlBrowseStatements, PageAndCount) {
  BrowsePlan plan;
  plan.schema = "sh`op";
  plan.table = "items";
  plan.columns = {{"id", "int", false}, {"na`me", "varchar", true}};
  plan.filters = {filter("id", BrowseOperator::kEq, "7")};
  plan.order = {{"id", wire::BrowseDirection::kDesc}};
  plan.limit = 25;
  plan.offset = 50;
  auto st = build_mysql_browse_statements(plan);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->page_sql,
            "SELECT `id`, `na``me` FROM `sh``op`.`items` WHERE `id` = ? ORDER BY `id` DESC LIMIT "
            "26 OFFSET 50");
  EXPECT_EQ(st->count_sql, "SELECT COUNT(*) FROM `sh``op`.`items` WHERE `id` = ?");
}

TEST(MysqlBrowse, PageCountAndFilters) {
  auto in = mysql_input();
  const std::string table = unique_name("br`owse");
  const std::string quoted = "`" + std::string("br``owse") + table.substr(7) + "`";
  mysql_exec(in, "CREATE TABLE " + quoted + " (id INT PRIMARY KEY, name VARCHAR(20), t TIME)");
  mysql_exec(in, "INSERT INTO " + quoted +
                     " VALUES (1, 'xaby', '76:00:00'), (2, 'ab', NULL), (3, 'zz', NULL), (7, 'cab', '-26:00:00')");
  BrowsePlan plan;
  plan.schema = in.database;
  plan.table = table;
  plan.columns = {{"id", "int", false}, {"name", "varchar", true}, {"t", "time", true}};
  plan.filters = {filter("name", BrowseOperator::kContains, "ab")};
  plan.order = {{"id", wire::BrowseDirection::kAsc}};
  plan.limit = 2;
  plan.offset = 0;
  plan.count = true;
  auto pair = runtime::make_cancel_signal();
  auto page = run_browse(in.source, in, plan, pair.watcher);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->result.rows, (std::vector<wire::Row>{{"1", "xaby", "76:00:00"}, {"2", "ab", std::nullopt}}));
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->total_rows, "3");
  EXPECT_NE(page->sql.find("LIMIT 3 OFFSET 0"), std::string::npos) << page->sql;

  plan.offset = 2;
  plan.filters = {filter("id", BrowseOperator::kEq, "7")};
  auto last = run_browse(in.source, in, plan, pair.watcher);
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->result.rows.size(), 0u);
  EXPECT_EQ(last->total_rows, "1");

  plan.table = "no_such_table_here";
  auto missing = run_browse(in.source, in, plan, pair.watcher);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("MySQL/MariaDB (1146)")) << missing.error();
  mysql_exec(in, "DROP TABLE " + quoted);
}

// A first row past the page's 2 MiB leaves the page empty and says so, on both kinds.
TEST(MysqlBrowse, AFirstRowPastTheByteBoundMarksThePageTruncated) {
  auto in = mysql_input();
  const std::string table = unique_name("wide");
  mysql_exec(in, "CREATE TABLE " + table + " (id INT PRIMARY KEY, body LONGTEXT)");
  mysql_exec(in, "INSERT INTO " + table + " VALUES (1, REPEAT('x', 3145728)), (2, 'short')");
  BrowsePlan plan;
  plan.schema = in.database;
  plan.table = table;
  plan.columns = {{"id", "int", false}, {"body", "longtext", true}};
  plan.order = {{"id", wire::BrowseDirection::kAsc}};
  plan.limit = 10;
  plan.stable_order = true;
  for (auto kind : {wire::Source::kMysql, wire::Source::kMariadb}) {
    in.source = kind;
    auto pair = runtime::make_cancel_signal();
    auto page = run_browse(in.source, in, plan, pair.watcher);
    ASSERT_TRUE(page) << page.error();
    EXPECT_TRUE(page->result.rows.empty());
    EXPECT_TRUE(page->result.truncated);
    EXPECT_EQ(page->result.result_bytes, 0u);
    EXPECT_TRUE(page->has_more);
    EXPECT_FALSE(page->next_offset);
  }
  mysql_exec(in, "DROP TABLE " + table);
}

}  // namespace
