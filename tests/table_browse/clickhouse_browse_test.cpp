// The ClickHouse browse reader against the 18.16 server of the test services: filter literals,
// the extra row that tells whether another page follows (also for a page of 1,000), the count
// and the warning every ClickHouse page carries.
#include <gtest/gtest.h>

#include "runtime/cancel_signal.hpp"
#include "runtime/uuid.hpp"
#include "sources/clickhouse/clickhouse_browse.hpp"
#include "sources/clickhouse/clickhouse_server.hpp"
#include "table_browse/table_browse.hpp"

using namespace tessary;
using namespace tessary::table_browse;
using tessary::testing::clickhouse::admin;
using tessary::testing::clickhouse::server_input;

namespace {

Result<BrowseResponse> browse_clickhouse(const wire::ConnectionInput& in, const BrowsePlan& plan,
                                         const runtime::CancelWatcher& watcher) {
  return engines::clickhouse::ClickhouseBrowse().browse(sources::BrowseRead{in, plan, watcher, nullptr});
}

const std::string kWarning =
    "ClickHouse sorting and primary keys do not guarantee unique rows; counts and pages are separate reads.";

struct Database {
  std::string name = "tessary_h1_browse_" + runtime::new_uuid_v4().substr(0, 8);
  Database() {
    EXPECT_TRUE(admin("CREATE DATABASE " + name));
    EXPECT_TRUE(admin("CREATE TABLE " + name + ".t (id UInt32, name String) ENGINE = MergeTree ORDER BY id"));
    EXPECT_TRUE(admin("INSERT INTO " + name + ".t SELECT number, concat('n', toString(number)) FROM system.numbers LIMIT 25"));
    EXPECT_TRUE(admin("INSERT INTO " + name + ".t VALUES (100, 'O\\'Brien')"));
    EXPECT_TRUE(admin("CREATE TABLE " + name + ".wide (id UInt32) ENGINE = MergeTree ORDER BY id"));
    EXPECT_TRUE(admin("INSERT INTO " + name + ".wide SELECT number FROM system.numbers LIMIT 1001"));
  }
  ~Database() { (void)admin("DROP DATABASE " + name); }
};

BrowsePlan plan(const std::string& db, const std::string& table, std::uint64_t limit) {
  BrowsePlan p;
  p.schema = db;
  p.table = table;
  p.columns = {{"id", "UInt32", false}};
  if (table == "t") p.columns.push_back({"name", "String", false});
  p.order = {{"id", wire::BrowseDirection::kAsc}};
  p.limit = limit;
  p.stable_order = true;
  return p;
}

TEST(ClickHouseBrowse, FiltersPagesCountsAndWarning) {
  Database db;
  const auto in = server_input();
  auto watcher = runtime::make_cancel_signal().watcher;

  auto by_name = plan(db.name, "t", 50);
  by_name.filters.push_back({"name", "String", false, wire::BrowseOperator::kEq, "O'Brien"});
  by_name.count = true;
  auto found = browse_clickhouse(in, by_name, watcher);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->result.rows.size(), 1u);
  EXPECT_EQ(found->result.rows[0][1], "O'Brien");
  EXPECT_EQ(found->total_rows, "1");
  EXPECT_NE(found->sql.find("WHERE \"name\" = CAST('O\\'Brien', 'String')"), std::string::npos) << found->sql;
  EXPECT_EQ(found->warning, kWarning);

  auto contains = plan(db.name, "t", 50);
  contains.filters.push_back({"id", "UInt32", false, wire::BrowseOperator::kContains, "2"});
  auto digits = browse_clickhouse(in, contains, watcher);
  ASSERT_TRUE(digits) << digits.error();
  EXPECT_EQ(digits->result.rows.size(), 7u);  // 2, 12 and 20 to 24
  EXPECT_EQ(digits->total_rows, std::nullopt);

  auto first = browse_clickhouse(in, plan(db.name, "t", 20), watcher);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->result.returned_rows, 20u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->next_offset, 20u);
  EXPECT_TRUE(first->sql.ends_with(" ORDER BY \"id\" ASC LIMIT 21 OFFSET 0")) << first->sql;
  ASSERT_TRUE(first->warning);
  EXPECT_TRUE(first->warning->ends_with(" " + kWarning));

  auto thousand = browse_clickhouse(in, plan(db.name, "wide", 1000), watcher);
  ASSERT_TRUE(thousand) << thousand.error();
  EXPECT_EQ(thousand->result.returned_rows, 1000u);
  EXPECT_TRUE(thousand->has_more);
  EXPECT_EQ(thousand->next_offset, 1000u);
}

}  // namespace
