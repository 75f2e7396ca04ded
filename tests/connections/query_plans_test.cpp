// Query plans against the test PostgreSQL server and a SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <thread>

#include "sources/postgres/fresh_database.hpp"
#include "connections/query_plans.hpp"
#include "connections/registry.hpp"
#include "sources/postgres/silent_server.hpp"
#include "query_analysis/query_analysis.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "support/temp_dir.hpp"

namespace pg = tessary::postgres;
namespace cn = tessary::connections;
using namespace tessary::testing;
using namespace std::chrono_literals;
using tessary::wire::Source;

namespace {

struct Registered {
  std::shared_ptr<cn::ConnectionRegistry> registry = cn::ConnectionRegistry::create(nullptr);
  std::string id = tessary::runtime::new_uuid_v4();
  explicit Registered(tessary::wire::ConnectionInput input) {
    auto live = std::make_shared<const cn::LiveConnection>(cn::LiveConnection{std::move(input)});
    EXPECT_TRUE(registry->insert_live_connection(id, live));
  }
  tessary::Result<tessary::wire::QueryResult> explain(
      const std::string& sql, const std::string& qid = tessary::runtime::new_uuid_v4()) {
    return cn::explain_query(*registry, id, qid, sql);
  }
};

tessary::wire::ConnectionInput kind_input(Source kind, std::string database = "db") {
  tessary::wire::ConnectionInput in;
  in.source = kind;
  in.host = "127.0.0.1";
  in.port = 1;
  in.database = std::move(database);
  return in;
}

}  // namespace

TEST(QueryPlans, PostgresPlanOfAnUpdateLeavesTheTableAlone) {
  FreshDatabase db;
  db.exec("CREATE TABLE items (id int PRIMARY KEY, v int); INSERT INTO items VALUES (1, 10)");
  Registered open(db.input());
  const std::string qid = tessary::runtime::new_uuid_v4();
  auto r = open.explain("UPDATE items SET v = v + 1 WHERE id = 1", qid);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rows.size(), 1u);
  ASSERT_EQ(r->columns.size(), 1u);
  EXPECT_EQ(r->columns[0].name, "QUERY PLAN");
  ASSERT_TRUE(r->rows[0][0]);
  const std::string& plan = *r->rows[0][0];
  EXPECT_EQ(plan.front(), '[');
  EXPECT_NE(plan.find("\"Node Type\": \"ModifyTable\""), std::string::npos) << plan;
  EXPECT_FALSE(r->truncated);
  EXPECT_FALSE(r->affected_rows);
  auto c = pg_connect(db.input());
  EXPECT_EQ(pg_scalar(*c, "SELECT v FROM items WHERE id = 1"), "10");
  // The plan's registration ended with it: its id can be used again.
  EXPECT_TRUE(open.registry->begin_tracked_query(open.id, qid));

  struct Refused {
    const char* sql;
    const char* sentence;
  } refused[] = {
      {"SELECT 1; SELECT 2", "Plan one statement at a time."},
      {"CREATE TABLE t2 (x int)", "Query plans support SELECT, INSERT, UPDATE and DELETE."},
  };
  for (const auto& f : refused) {
    auto e = open.explain(f.sql);
    ASSERT_FALSE(e) << f.sql;
    EXPECT_EQ(e.error(), f.sentence);
  }
}

// A plan whose table another session holds locked waits on the server: a cancel ends it at
// once; left alone, the transaction's lock limit fails it.
TEST(QueryPlans, PostgresPlanCancelledOrFailingWhileWaiting) {
  FreshDatabase db;
  db.exec("CREATE TABLE locked (x int)");
  auto holder = pg_connect(db.input());
  ASSERT_TRUE(holder->execute_batch("BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE"));
  Registered open(db.input());

  std::string qid = tessary::runtime::new_uuid_v4();
  auto admin = pg_connect(db.admin_input());
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = "
      "'active' AND query LIKE 'EXPLAIN%'";
  auto running = std::async(std::launch::async, [&] { return open.explain("SELECT * FROM locked", qid); });
  // Cancelled while the plan waits for the lock (left alone, the lock limit would fail it
  // after 2 seconds with another sentence).
  for (int i = 0; i < 3000 && pg_scalar(*admin, waiting) != "1"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(*open.registry->cancel_tracked_query(qid));
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Query plan cancelled.");

  auto failed = open.explain("SELECT * FROM locked");
  ASSERT_FALSE(failed);
  // The lock limit of the read-only transaction, as the statement's own sentence.
  EXPECT_NE(failed.error().find("55P03"), std::string::npos) << failed.error();

  // No plan session stays behind on the server (a closed session leaves the view shortly after).
  const std::string plans =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE "
      "'EXPLAIN%'";
  for (int i = 0; i < 3000 && pg_scalar(*admin, plans) != "0"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pg_scalar(*admin, plans), "0");
}

TEST(QueryPlans, PostgresSessionThatNeverOpens) {
  SilentServer silent;
  auto in = pg_input();
  in.host = "127.0.0.1";
  in.port = silent.port();
  Registered open(in);

  // Cancelled while connecting.
  std::string qid = tessary::runtime::new_uuid_v4();
  auto running = std::async(std::launch::async, [&] { return open.explain("SELECT 1", qid); });
  // Once the silent server sees the plan's connection, the plan is registered and connecting.
  EXPECT_TRUE(silent.accept_one());
  EXPECT_TRUE(*open.registry->cancel_tracked_query(qid));
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Query plan cancelled during connection.");

  // The connect limit, on a clock twenty times faster than real time.
  tessary::runtime::test_clock::set_speed(20);
  auto timed = open.explain("SELECT 1");
  tessary::runtime::test_clock::set_speed(1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), "Query plan connection timed out.");
}

TEST(QueryPlans, SqlitePlanSendsExplainQueryPlan) {
  TempDir dir;
  std::string path = (dir / "plan.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b TEXT)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  Registered open(kind_input(Source::kSqlite, path));
  auto r = open.explain("SELECT a FROM t WHERE b = 'x' -- as typed");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& c : r->columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "parent", "notused", "detail"}));
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][3], std::optional<std::string>("SCAN t"));

  auto write = open.explain("DELETE FROM t");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), tessary::query_analysis::check_read_query("DELETE FROM t", Source::kSqlite).error());
}

TEST(QueryPlans, OtherKinds) {
  struct Case {
    Source kind;
    const char* sql;
    const char* sentence;
  } cases[] = {
      {Source::kSnowflake, "SELECT 1", "Query plans are not yet supported for Snowflake."},
      {Source::kRedshift, "SELECT 1", "Query plans are not yet supported for Amazon Redshift."},
      // The ClickHouse plan reader checks the text with the connector's own rules.
      {Source::kClickhouse, "SELECT 1 AS format", "ClickHouse SQL must not include FORMAT or SETTINGS."},
      {Source::kSqlserver, "SELECT 1", "Host, port, database and user are required."},
      {Source::kMysql, "SELECT 1", "Host, port, database and user are required."},
  };
  for (const auto& c : cases) {
    Registered open(kind_input(c.kind));
    auto r = open.explain(c.sql);
    ASSERT_FALSE(r) << c.sentence;
    EXPECT_EQ(r.error(), c.sentence);
  }
  // A write is refused by the read-only gate before any kind is asked.
  for (Source k : {Source::kSnowflake, Source::kMysql}) {
    Registered open(kind_input(k));
    auto r = open.explain("UPDATE t SET a = 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tessary::query_analysis::check_read_query("UPDATE t SET a = 1", k).error());
  }
}
