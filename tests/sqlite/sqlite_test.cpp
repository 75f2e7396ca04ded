/*
 * Runs the SQLite wrapper against real databases: values in and out, error codes, transactions,
 * stopping a long statement and waiting for a lock. Most tests use a fresh in-memory database,
 * which vanishes with its connection, so no test sees another's tables. The lock test needs two
 * connections to the same data and therefore uses a file in a temporary folder.
 */
#include "sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"

namespace sq = tessary::sqlite;
using namespace sq::open_flags;

namespace {

sq::Database memory_db() {
  auto db = sq::Database::open(":memory:", kReadWrite | kCreate | kMemory);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

}  // namespace

TEST(Sqlite, BindStepAndReadEveryType) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?1,?2,?3,?4,?5)");
  ASSERT_TRUE(ins);
  std::string with_nul("a\0b", 3);
  // The nullptr in fourth place is only a placeholder that the blob bind replaces; the fifth stays
  // NULL. Parameters count from 1, as in ?4, while the columns read back count from 0.
  ASSERT_TRUE(ins->bind_all(int64_t{-7}, 2.5, std::string_view(with_nul), nullptr, nullptr));
  ASSERT_TRUE(ins->bind_blob(4, std::string("\x01\x00\x02", 3)));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db.changes(), 1);

  auto sel = db.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(sel);
  // A step gives true when a row is ready and false once the rows are used up; an error is a
  // separate outcome.
  ASSERT_EQ(sel->step().value(), true);
  EXPECT_EQ(sel->column_int64(0), -7);
  EXPECT_DOUBLE_EQ(sel->column_double(1), 2.5);
  EXPECT_EQ(sel->column_text(2), with_nul);
  EXPECT_EQ(sel->column_blob(3), std::string("\x01\x00\x02", 3));
  EXPECT_EQ(sel->column_type(4), sq::Type::kNull);
  EXPECT_EQ(sel->column_optional_text(4), std::nullopt);
  EXPECT_EQ(sel->column_decltype(0), "INTEGER");
  EXPECT_EQ(sel->column_name(2), "s");
  EXPECT_EQ(sel->step().value(), false);
  // A reset statement runs again from the start.
  ASSERT_TRUE(sel->reset());
  EXPECT_EQ(sel->step().value(), true);
}

TEST(Sqlite, ErrorsCarryExtendedCodes) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE)"));
  ASSERT_TRUE(db.exec("INSERT INTO t(v) VALUES ('x')"));
  auto st = db.exec("INSERT INTO t(v) VALUES ('x')");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().primary(), sq::kConstraint);
  // The extended code holds the primary one in its low byte: 2067 = 8 * 256 + 19, and 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(st.error().code, 2067);  // SQLITE_CONSTRAINT_UNIQUE
  EXPECT_NE(st.error().message.find("UNIQUE"), std::string::npos);

  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), 1);
  // Exactly one statement per prepare; a trailing comment or blank is fine.
  EXPECT_FALSE(db.prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(db.prepare("SELECT 1; -- done\n"));
  // run() refuses a statement that returns rows.
  auto sel = db.prepare("SELECT 1");
  EXPECT_FALSE(sel->run());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
  {
    auto tx = sq::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    EXPECT_FALSE(db.autocommit());
  }
  EXPECT_TRUE(db.autocommit());
  {
    auto tx = sq::Transaction::begin(db, sq::Transaction::Mode::kImmediate);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto c = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(c->step().value());
  // Row 1 went away when its transaction left scope without a commit; had it stayed, the text
  // would hold both values.
  EXPECT_EQ(c->column_text(0), "2");
}

TEST(Sqlite, InterruptAndProgressHandlerStopALongStatement) {
  auto db = memory_db();
  const char* forever =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  std::atomic<int> calls{0};
  // Called about every 1000 virtual machine instructions; returning true stops the statement.
  // Calls 1 to 5 let it go on, the sixth ends it.
  db.set_progress_handler(1000, [&] { return ++calls > 5; });
  auto st = db.prepare(forever);
  auto r = st->step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary(), sq::kInterrupt);
  // The counter is already past 5, so a handler left in place would stop the second statement
  // before the interrupt could be tested.
  db.set_progress_handler(0, {});

  auto st2 = db.prepare(forever);
  // An interrupt while no statement runs does nothing, so it is repeated until the step ends.
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    while (!ended) {
      db.interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r2 = st2->step();
  ended = true;
  stopper.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().primary(), sq::kInterrupt);
}

TEST(Sqlite, BusyTimeoutWaitsForAnotherConnection) {
  tessary::testing::TempDir dir;
  std::string path = (dir / "busy.sqlite").string();
  auto a = sq::Database::open(path, kReadWrite | kCreate);
  auto b = sq::Database::open(path, kReadWrite | kCreate);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->exec("CREATE TABLE t(v)"));
  // IMMEDIATE takes the write lock at once, without any write, so the insert on the other
  // connection has to wait.
  ASSERT_TRUE(a->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(b->busy_timeout(50));
  auto t0 = std::chrono::steady_clock::now();
  auto st = b->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().primary(), sq::kBusy);
  // The bound is a little under the 50 ms timeout to leave room for timer rounding; an immediate
  // busy error would still fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
  ASSERT_TRUE(a->exec("COMMIT"));
  EXPECT_TRUE(b->exec("INSERT INTO t VALUES (1)"));
  // A missing file without the create flag fails to open.
  EXPECT_FALSE(sq::Database::open((dir / "missing.sqlite").string(), kReadWrite));
}
