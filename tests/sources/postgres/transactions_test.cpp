// Transactions on the test PostgreSQL server: the prologues, the bounded statement runner,
// COMMIT or ROLLBACK by mode, and the error sentences.
#include <gtest/gtest.h>

#include "sources/postgres/pg_fixture.hpp"
#include "sources/postgres/transactions.hpp"
#include "runtime/uuid.hpp"

namespace pg = tessary::postgres;
using namespace tessary::testing;
using tessary::runtime::steady_now;

namespace {

// The failure of `r`, or an empty value when it succeeded.
template <class R>
auto err(const R& r) {
  // A success gives a default-made error, so comparing err(r) with a sentence fails cleanly when
  // the run unexpectedly succeeded. The function returns a copy, which does not depend on the life
  // of `r`.
  return r ? typename R::error_type{} : r.error();
}

// Both runners give this sentence: run_postgres_transaction as a plain string, and the manual
// runner wrapped by ManualQueryError::sentence.
const std::string kOverLimit =
    "Result exceeded its limit; changes rolled back. Narrow RETURNING before retrying.";

// A table of its own per test, so that tests never see each other's rows.
class PgTable : public ::testing::Test {
 protected:
  // The process id keeps two runs at the same time apart, and the DROP clears a table left by an
  // earlier run with the same id. The name is unquoted everywhere, so PostgreSQL folds it to lower
  // case and cuts it to its name limit in the same way each time. The longest test name here has
  // 54 characters; with "tx_", a seven-digit id and "_" that makes 65, over the usual limit of 63.
  void SetUp() override {
    name_ = "tx_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pg_exec("DROP TABLE IF EXISTS public." + name_ + "; CREATE TABLE public." + name_ +
            " (id int PRIMARY KEY, note text)");
  }
  void TearDown() override { pg_exec("DROP TABLE IF EXISTS public." + name_); }
  // The count runs on a connection of its own and therefore sees committed rows only. An insert
  // still open on the test's connection would not show up.
  std::string count() {
    auto c = pg_connect();
    return pg_scalar(*c, "SELECT count(*)::text FROM public." + name_);
  }
  std::string name_;
};

TEST(PostgresReadOnly, PrologueSetsTheTransactionUp) {
  auto c = pg_connect();
  ASSERT_TRUE(pg::begin_postgres_read_only(*c));
  EXPECT_EQ(pg_scalar(*c, "SHOW transaction_read_only"), "on");
  EXPECT_EQ(pg_scalar(*c, "SHOW statement_timeout"), "10s");
  EXPECT_EQ(pg_scalar(*c, "SHOW lock_timeout"), "2s");
  EXPECT_EQ(pg_scalar(*c, "SHOW idle_in_transaction_session_timeout"), "15s");
  EXPECT_EQ(pg_scalar(*c, "SHOW search_path"), "pg_catalog, public");
  EXPECT_EQ(pg_scalar(*c, "SHOW standard_conforming_strings"), "on");
  // Even a temporary table is refused in a read-only transaction. The resulting message carries
  // the SQLSTATE 25006 and general advice, not the server's own text. The error also aborts the
  // transaction, so a ROLLBACK is needed before the session answers again.
  auto write = c->query("CREATE TEMP TABLE t (x int)");
  ASSERT_FALSE(write);
  EXPECT_EQ(pg::postgres_error_message(write.error()),
            "PostgreSQL rejected the query (25006). Check SQL syntax, permissions, read-only "
            "restrictions or the statement timeout.");
  // The settings end with the transaction.
  ASSERT_TRUE(c->execute_batch("ROLLBACK"));
  // The value "0" means no limit. It differs from the 10s seen above, so the prologue's setting
  // did not outlive the transaction.
  EXPECT_EQ(pg_scalar(*c, "SHOW statement_timeout"), "0");
  // The length in bytes pins the exact text: a blank added to or dropped from the prologue fails
  // here and has to be confirmed by changing the number.
  EXPECT_EQ(pg::kReadOnlyPrologue.size(), 227u);
  // A run under the query time limit sends the same text with its own limit.
  EXPECT_EQ(pg::postgres_read_only_prologue(10), pg::kReadOnlyPrologue);
  EXPECT_EQ(pg::postgres_write_prologue(10), pg::kWritePrologue);
  auto limited = pg_connect();
  ASSERT_TRUE(pg::begin_postgres_read_only(*limited, 600));
  // The limit is given in seconds, and the server shows it in the largest unit that fits without a
  // remainder: 600 seconds become 10min.
  EXPECT_EQ(pg_scalar(*limited, "SHOW statement_timeout"), "10min");
  EXPECT_EQ(pg::kWritePrologue.size(), 129u);
}

// The three parts build on each other. The rollback leaves the table empty, so the commit can
// insert ids 1 to 3 without breaking the primary key, and the UPDATE then finds those three rows.
TEST_F(PgTable, ModesDecideTheEnd) {
  auto insert = "INSERT INTO public." + name_ +
                " SELECT g, 'n' || g FROM generate_series(1, 3) AS g RETURNING id, note";
  {
    // A rollback still returns the rows with the count.
    {
      auto c = pg_connect();
      // The arguments after the mode are the row limit, the byte limit (2097152 is 2 × 1024 ×
      // 1024) and whether the affected rows are reported. With true the count is "3", as text;
      // with false, in the commit below, affected_rows stays empty.
      auto r = pg::run_postgres_transaction(steady_now(), *c, insert, tessary::wire::StatementMode::kRollback, 1000,
                                            2097152, true);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->rows.size(), 3u);
      EXPECT_EQ(r->returned_rows, 3u);
      EXPECT_EQ(r->affected_rows, "3");
      ASSERT_EQ(r->columns.size(), 2u);
      EXPECT_EQ(r->columns[0].name, "id");
      // Keys are made from the column's position, so they stay distinct when two columns have the
      // same name.
      EXPECT_EQ(r->columns[0].key, "c0");
      EXPECT_EQ(r->columns[0].data_type, "int4");
      EXPECT_EQ(r->columns[1].data_type, "text");
      // Counted while the test's connection is still open, so the zero shows that the run itself
      // ended the transaction without keeping the rows.
      EXPECT_EQ(count(), "0");
    }
  }
  {
    auto c = pg_connect();
    auto r = pg::run_postgres_transaction(steady_now(), *c, insert, tessary::wire::StatementMode::kCommit, 1000, 2097152, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->affected_rows);
    EXPECT_EQ(count(), "3");
  }
  {
    // An UPDATE with the count: no columns, no rows.
    auto c = pg_connect();
    auto r = pg::run_postgres_transaction(steady_now(), *c, "UPDATE public." + name_ + " SET note = 'x'",
                                          tessary::wire::StatementMode::kCommit, 1000, 2097152, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->affected_rows, "3");
    EXPECT_TRUE(r->columns.empty());
    EXPECT_TRUE(r->rows.empty());
  }
}

TEST_F(PgTable, WriteOverTheLimitIsNeverCommitted) {
  // The statement returns 1001 rows, one more than the limit of 1000 passed below. The mode is
  // commit in both runs, so the final count of zero shows that going over the limit overrides the
  // mode.
  auto insert = "INSERT INTO public." + name_ +
                " SELECT g, NULL FROM generate_series(1, 1001) AS g RETURNING id";
  {
    auto c = pg_connect();
    auto r = pg::run_postgres_transaction(steady_now(), *c, insert, tessary::wire::StatementMode::kCommit, 1000, 2097152, true);
    EXPECT_EQ(err(r), kOverLimit);
  }
  {
    auto c = pg_connect();
    // The manual runner takes no limits as arguments, yet it refuses the same 1001 rows, so its
    // bounds are set inside it.
    auto r = pg::run_postgres_manual_transaction(steady_now(), *c, insert, tessary::wire::StatementMode::kCommit, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pg::ManualQueryError::sentence(kOverLimit));
  }
  EXPECT_EQ(count(), "0");
}

// A COMMIT the server refuses (a deferred unique violation) ends the transaction without its
// changes: the run says so with the server's own text, and the table holds none of the rows.
TEST_F(PgTable, ACommitTheServerRefusesSaysTheTransactionWasRolledBack) {
  // A deferred constraint is checked at COMMIT, not at the INSERT. The ids 1 and 2 differ, so the
  // primary key has no objection; the two equal notes let the insert succeed and the commit fail,
  // which is the case wanted here.
  pg_exec("ALTER TABLE public." + name_ + " ADD UNIQUE (note) DEFERRABLE INITIALLY DEFERRED");
  const auto insert = "INSERT INTO public." + name_ + " VALUES (1, 'same'), (2, 'same')";
  {
    auto c = pg_connect();
    auto r = pg::run_postgres_manual_transaction(steady_now(), *c, insert, tessary::wire::StatementMode::kCommit, true);
    ASSERT_FALSE(r);
    // The compared text stops at the opening quote, because the constraint name that follows is
    // derived from the table name and changes with the process id.
    EXPECT_TRUE(r.error().message.starts_with(
        "Commit failed and the transaction was rolled back: duplicate key value violates unique constraint \""))
        << r.error().message;
    EXPECT_EQ(r.error().code, "23505");
    // The failure comes from the COMMIT, so there is no place in the user's statement to point to.
    // The connection is intact, as the server did answer.
    EXPECT_FALSE(r.error().position);
    EXPECT_FALSE(r.error().connection_lost);
  }
  {
    auto c = pg_connect();
    // The same ids can be inserted again because the first run kept nothing. This runner puts the
    // same opening before the general sentence with the code, where the manual runner quotes the
    // server.
    auto r = pg::run_postgres_transaction(steady_now(), *c, insert, tessary::wire::StatementMode::kCommit, 1000, 2097152, true);
    EXPECT_EQ(err(r), "Commit failed and the transaction was rolled back: PostgreSQL rejected the query (23505). Check "
                      "SQL syntax, permissions, read-only restrictions or the statement timeout.");
  }
  EXPECT_EQ(count(), "0");
}

TEST(PostgresCollect, BoundsAndCellSizes) {
  auto c = pg_connect();
  ASSERT_TRUE(pg::begin_postgres_read_only(*c));
  struct Case {
    std::string sql;
    uint64_t max_rows, max_bytes;
    size_t rows;
    bool truncated;
    uint64_t bytes;
  };
  // The byte count is the length of the cells as text. The numbers 1 to 1000 take 9 + 180 + 2700 +
  // 4 = 2893 bytes, and the row beyond the limit is not counted. Two cells of 1048576 bytes make
  // 2097152, one over the bound of 2097151, so the second row is dropped. A NULL counts 4 bytes,
  // so three of them give 12.
  std::vector<Case> cases = {
      {"SELECT g FROM generate_series(1, 1001) AS g", 1000, 2097152, 1000, true, 2893},
      {"SELECT g FROM generate_series(1, 1000) AS g", 1000, 2097152, 1000, false, 2893},
      // The second row would pass the byte bound: one row kept.
      {"SELECT repeat('a', 1048576) FROM generate_series(1, 2)", 1000, 2097151, 1, true, 1048576},
      {"SELECT NULL::int, NULL::text, NULL::date", 1000, 2097152, 1, false, 12},
      {"SELECT 1 WHERE false", 1000, 2097152, 0, false, 0},
  };
  for (const auto& k : cases) {
    // collect_postgres_result runs inside the transaction opened above and does not end it, so the
    // cases share one session and a stopped read must not disturb the next one.
    auto r = pg::collect_postgres_result(*c, k.sql, steady_now(), k.max_rows, k.max_bytes, false);
    ASSERT_TRUE(r) << k.sql << ": " << r.error().text;
    EXPECT_EQ(r->rows.size(), k.rows) << k.sql;
    EXPECT_EQ(r->truncated, k.truncated) << k.sql;
    EXPECT_EQ(r->result_bytes, k.bytes) << k.sql;
    // The columns are known even when no row came back, as in the last case.
    EXPECT_FALSE(r->columns.empty()) << k.sql;
  }
  // The session is still usable after a bound stopped the reading.
  EXPECT_EQ(pg_scalar(*c, "SELECT 'still here'"), "still here");
  auto nulls = pg::collect_postgres_result(*c, "SELECT NULL::int AS a, 'x'::varchar AS a", steady_now(),
                                           10, 100, false);
  ASSERT_TRUE(nulls);
  // NULL is an empty optional, which keeps it apart from an empty text. Both columns here are
  // named "a", and their keys c0 and c1 tell them apart.
  EXPECT_EQ(nulls->rows[0][0], std::nullopt);
  EXPECT_EQ(nulls->rows[0][1], "x");
  EXPECT_EQ(nulls->columns[1].key, "c1");
  EXPECT_EQ(nulls->columns[1].data_type, "varchar");
  // A type outside the built-in names is looked up.
  auto looked = pg::collect_postgres_result(*c, "SELECT 'simple'::regconfig, 'public'::regnamespace",
                                            steady_now(), 10, 100, false);
  ASSERT_TRUE(looked) << looked.error().text;
  EXPECT_EQ(looked->columns[0].data_type, "regconfig");
  EXPECT_EQ(looked->columns[1].data_type, "regnamespace");
}

// A read that ends its session at the cap asks its type names before the rows; the statement
// that then runs is still the read (with and without a projection that cuts long values).
TEST(PostgresCollect, TypeNamesAskedFirstLeaveTheReadItsOwn) {
  for (const char* sql : {"SELECT 'simple'::regconfig AS c, 'x'::text AS t", "SELECT 'simple'::regconfig AS c"}) {
    auto c = pg_connect();
    // The handler does nothing; installing it is what matters, as the read below then runs on a
    // connection that has one.
    c->stop_abandoned_rows_with([] {});
    ASSERT_TRUE(pg::begin_postgres_read_only(*c));
    auto r = pg::collect_postgres_result(*c, sql, steady_now(), 10, 2097152, false, {}, /*cut_on_server=*/true);
    ASSERT_TRUE(r) << sql << ": " << r.error().text;
    ASSERT_EQ(r->rows.size(), 1u) << sql;
    // The value "simple" must come from the read itself. If the rows of the type lookup were taken
    // for the result, this cell or the column count below would differ.
    EXPECT_EQ(r->rows[0][0], "simple") << sql;
    EXPECT_EQ(r->columns[0].data_type, "regconfig") << sql;
    EXPECT_EQ(r->columns.size(), r->rows[0].size()) << sql;
  }
}

TEST(PostgresCollect, StatementsWithoutRowsAndSeveralStatements) {
  auto c = pg_connect();
  // The write prologue is needed because a read-only transaction refuses CREATE TEMP TABLE, as the
  // prologue test shows. A statement without rows gives no columns but still a count, here "0".
  ASSERT_TRUE(c->execute_batch(pg::kWritePrologue));
  auto created = pg::collect_postgres_result(*c, "CREATE TEMP TABLE t (x int)", steady_now(), 10, 100, true);
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_TRUE(created->columns.empty());
  EXPECT_EQ(created->affected_rows, "0");
  // Two statements are refused while preparing: nothing ran.
  auto two = pg::collect_postgres_result(*c, "INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)",
                                         steady_now(), 10, 100, true);
  ASSERT_FALSE(two);
  // The refusal has a server part, so the text reached the server and was not turned down by the
  // client. SQLSTATE 42601 is the code for a syntax error.
  ASSERT_TRUE(two.error().server);
  EXPECT_EQ(two.error().server->sqlstate, "42601");
}

TEST(PostgresErrors, ManualErrorsAndSentences) {
  auto c = pg_connect();
  std::string sql = "SELECT * FROM";
  auto r = pg::run_postgres_manual_transaction(steady_now(), *c, "SELEC 1", tessary::wire::StatementMode::kRead, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "42601");
  // Positions start at 1, so 1 is the S of SELEC. The JSON below has no key for connection_lost,
  // which is false here.
  EXPECT_EQ(r.error().position, 1u);
  EXPECT_EQ(r.error().message, "syntax error at or near \"SELEC\"");
  EXPECT_FALSE(r.error().connection_lost);
  EXPECT_EQ(pg::write_manual_query_error_json(r.error()),
            R"({"message":"syntax error at or near \"SELEC\"","code":"42601","position":1})");

  auto c2 = pg_connect();
  // Unlike the manual runner, this one does not pass on the server's text: the name of the missing
  // table does not appear in the answer, just the code 42P01.
  auto missing = pg::run_postgres_transaction(steady_now(), *c2, "SELECT * FROM no_such_table_x",
                                              tessary::wire::StatementMode::kRead, 1000, 2097152, false);
  EXPECT_EQ(err(missing),
            "PostgreSQL rejected the query (42P01). Check SQL syntax, permissions, read-only "
            "restrictions or the statement timeout.");

  // A failing write prologue is reported without the client's error.
  auto c3 = pg_connect();
  // After interrupt() the connection cannot be used, and both runs below fail on it. The commit
  // mode reports that the transaction did not start, the read mode that the connection was
  // interrupted, so the sentence depends on the mode.
  c3->interrupt();
  auto gone = pg::run_postgres_manual_transaction(steady_now(), *c3, "SELECT 1", tessary::wire::StatementMode::kCommit, false);
  EXPECT_EQ(err(gone).message,
            "Transaction could not be started; verify the connection and permissions.");
  auto gone_read = pg::run_postgres_transaction(steady_now(), *c3, "SELECT 1", tessary::wire::StatementMode::kRead, 1, 1, false);
  EXPECT_EQ(err(gone_read), "Database connection interrupted or query could not complete.");
}

TEST(PostgresErrors, PositionRules) {
  // Message, detail and hint are fixed at "m", "d" and "h", so the cases vary in the positions and
  // the code alone.
  auto server = [](std::optional<uint32_t> pos, std::optional<uint32_t> internal = std::nullopt,
                   std::string code = "42601") {
    pg::PgError e;
    e.server = pg::PgServerError{code, "m", "d", "h", pos, internal, std::nullopt};
    return e;
  };
  // A position may point one past the last character, where an unexpected end of input is
  // reported: 11 is kept for ten characters, and 12 is dropped. Zero is dropped because positions
  // start at 1.
  std::string ten = "SELECT 1+x";  // ten characters
  // This text tells characters from bytes. Counted in bytes, 12 would be one past the end and
  // valid; it must be dropped, because the text has ten characters.
  std::string multi = "SELECT 'é'";  // ten characters, eleven bytes
  struct Case {
    pg::PgError error;
    std::string sql;
    std::optional<uint32_t> position;
  };
  // The fourth case has an internal position alone. That number refers to a query run inside the
  // server, not to the user's text, so it must not become the position.
  std::vector<Case> cases = {
      {server(11), ten, 11},
      {server(12), ten, std::nullopt},
      {server(0), ten, std::nullopt},
      {server(std::nullopt, 3), ten, std::nullopt},
      {server(11), multi, 11},
      {server(12), multi, std::nullopt},
  };
  for (auto& k : cases) {
    auto m = pg::postgres_manual_query_error(k.error, k.sql);
    EXPECT_EQ(m.position, k.position) << k.sql << " " << k.error.server->statement_position.value_or(0);
    // A dropped position does not cost the rest: detail and hint are passed on in each case.
    EXPECT_EQ(m.detail, "d");
    EXPECT_EQ(m.hint, "h");
  }
  // Class 08 holds the connection errors, so the code alone marks the connection as lost even
  // though the server sent it. An error with neither a server part nor the closed flag, the last
  // check, does not.
  EXPECT_TRUE(pg::postgres_manual_query_error(server(1, std::nullopt, "08006"), ten).connection_lost);
  pg::PgError closed;
  closed.connection_closed = true;
  auto lost = pg::postgres_manual_query_error(closed, ten);
  EXPECT_TRUE(lost.connection_lost);
  EXPECT_EQ(lost.message, "Database connection interrupted or query could not complete.");
  EXPECT_FALSE(lost.code);
  EXPECT_FALSE(pg::postgres_manual_query_error(pg::PgError{}, ten).connection_lost);
}

}  // namespace
