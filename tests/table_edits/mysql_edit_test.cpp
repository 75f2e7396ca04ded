// MySQL and MariaDB staged editing against the test MariaDB server: contexts (InnoDB tables
// only), previews, and the apply's outcomes with originals taken from browse pages, rows changed
// or locked by other sessions, a reconnect between statements and a deadline that passes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/interrupt.hpp"
#include "sources/mysql/mysql_edit.hpp"
#include "sources/mysql/mysql_fixture.hpp"
#include "table_browse/table_browse.hpp"
#include "table_edits/edit_requests.hpp"
#include "table_edits/table_edits.hpp"
#include "table_metadata/live_registry.hpp"

using namespace tessary;
using namespace tessary::table_edits;
namespace tt = tessary::testing;
using namespace tessary::testing::edits;
using wire::TableEditKind;

namespace {

// The same sentence is expected in three forms: as the reason of a context, as the error of a
// preview and as the message of a failed apply.
const std::string kNotInnodb = "Atomic staged editing requires an ordinary InnoDB table.";

// Quotes an identifier for MySQL by doubling each backtick inside it: ed`its becomes `ed``its`.
// Without the doubling, the inner backtick would end the name early.
std::string q(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

// Names of this test run's tables and views, dropped at the end (views first).
struct Scratch {
  // The tests fill this struct by position, as Scratch s{in, {}}, so the order of the two fields
  // matters. The connection input is a copy, which the destructor uses to reach the server.
  wire::ConnectionInput in;
  std::vector<std::string> drops;
  // The drop is recorded before the caller creates the table. IF EXISTS keeps it valid when a test
  // stops between the two steps.
  std::string table(const std::string& stem) {
    std::string name = tt::unique_name(stem);
    drops.push_back("DROP TABLE IF EXISTS " + q(name));
    return name;
  }
  // Ask for a view's name after the names of the tables it reads: the drops run in reverse order,
  // so the view then goes first.
  std::string view(const std::string& stem) {
    std::string name = tt::unique_name(stem);
    drops.push_back("DROP VIEW IF EXISTS " + q(name));
    return name;
  }
  ~Scratch() {
    // Each drop has its own try block, so one failure does not keep the rest from running. No
    // exception may leave the destructor, because that would end the test process.
    for (auto it = drops.rbegin(); it != drops.rend(); ++it) {
      try {
        tt::mysql_exec(in, *it);
      } catch (...) {
      }
    }
  }
};

// Copies the fields of the apply request except its confirmation, so a preview and an apply in a
// test describe the same changes.
wire::TableEditRequest preview_request(const wire::TableEditApplyRequest& a) {
  return {a.connection_id, a.schema, a.table, a.changes, a.partial_original, a.relation_oid};
}

// Row `i` of a browse page as a staged original.
wire::RowValues browse_row(const wire::QueryResult& page, std::size_t i) {
  // Takes every column of the page, not just the edited one, because the apply compares the whole
  // original with the stored row. A null cell becomes a null value, and an index outside the page
  // throws.
  wire::RowValues r;
  for (std::size_t c = 0; c < page.columns.size(); ++c) {
    const auto& cell = page.rows.at(i).at(c);
    r.entries.push_back({page.columns[c].name, cell ? wire::Value::string(*cell) : wire::Value()});
  }
  return r;
}

// The message is put into the JSON without escaping, so it must not contain quotes or backslashes.
std::string failed(const std::string& message) {
  return R"j({"status":"failed","affectedRows":"0","message":")j" + message + "\"}";
}

// Puts the clock back to normal speed on every way out of the scope, including the early return of
// a failed ASSERT, so that later tests do not run on a fast clock.
struct ClockSpeed {
  explicit ClockSpeed(double factor) { runtime::test_clock::set_speed(factor); }
  ~ClockSpeed() { runtime::test_clock::set_speed(1); }
};

// Clears the hook when the scope ends, also after a failed ASSERT. The installed lambda holds
// references to the test's locals and must not outlive them.
struct HookReset {
  ~HookReset() { engines::mysql::test_hooks::set_before_mysql_statement(nullptr); }
};

// Polls `condition` for up to 30 seconds.
template <class Condition>
bool eventually(Condition condition) {
  // 1500 rounds of 20 ms make the 30 seconds, plus the time the condition itself takes. The sleep
  // runs in real time, whatever speed the test clock has.
  for (int i = 0; i < 1500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(MysqlEditContext, OnlyInnodbTablesAreEditable) {
  auto in = tt::mysql_input();
  Scratch s{in, {}};
  const std::string items = s.table("items");
  const std::string legacy = s.table("legacy");
  const std::string loose = s.table("loose");
  const std::string blobs = s.table("blobs");
  const std::string items_v = s.view("items_v");
  // The table has two usable keys, the primary key on id and the non-null unique key on code, so
  // the expected keyColumns shows that the primary key wins.
  tt::mysql_exec(in, "CREATE TABLE " + q(items) +
                         " (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, code VARCHAR(8) NOT NULL, "
                         "note VARCHAR(20) DEFAULT 'x', UNIQUE KEY (code)) ENGINE=InnoDB");
  // MyISAM has no transactions, so a batch on it could not be rolled back. The table has a primary
  // key and plain types, which leaves the storage engine as the reason for the refusal.
  tt::mysql_exec(in, "CREATE TABLE " + q(legacy) + " (id INT PRIMARY KEY, v INT) ENGINE=MyISAM");
  tt::mysql_exec(in, "INSERT INTO " + q(legacy) + " VALUES (1, 1)");
  // A UNIQUE column that allows NULL can hold several NULL rows, so u does not identify a row.
  tt::mysql_exec(in, "CREATE TABLE " + q(loose) + " (u INT UNIQUE, v INT) ENGINE=InnoDB");
  tt::mysql_exec(in, "CREATE TABLE " + q(blobs) + " (id INT PRIMARY KEY, b BLOB) ENGINE=InnoDB");
  tt::mysql_exec(in, "CREATE VIEW " + q(items_v) + " AS SELECT * FROM " + q(items));
  tt::LiveRegistry live;
  auto id = live.add(in, {});
  const std::string db = in.database;

  auto items_context = table_edit_context(*live.registry, {id, db, items});
  ASSERT_TRUE(items_context) << items_context.error();
  EXPECT_EQ(edit_context_to_json(*items_context),
            R"j({"eligible":true,"columns":[{"name":"id","dataType":"int(11)","nullable":false,"generated":false,"identity":true},)j"
            R"j({"name":"code","dataType":"varchar(8)","nullable":false,"generated":false,"identity":false},)j"
            R"j({"name":"note","dataType":"varchar(20)","nullable":true,"generated":false,"identity":false,"defaultExpression":"'x'"}],"keyColumns":["id"]})j");

  // Both kinds reach the same engine.
  auto as_mysql = in;
  // The same server is registered a second time under the MySQL kind, which gives a second
  // connection id for the legacy case below.
  as_mysql.source = wire::Source::kMysql;
  auto mysql_id = live.add(as_mysql, {});
  struct Case {
    std::string connection;
    std::string table;
    std::string reason;
  } cases[] = {
      {id, legacy, kNotInnodb},
      {mysql_id, legacy, kNotInnodb},
      {id, items_v, kNotInnodb},  // a view has no engine
      {id, loose, "The table has no usable non-null primary or unique key."},
      {id, blobs, "Column b has an unsupported type blob; use SQL for this table."},
  };
  for (const auto& c : cases) {
    // Refusals come back as a successful context with a reason, so the call itself has to succeed
    // here. The unknown table after the loop is an error instead.
    auto context = table_edit_context(*live.registry, {c.connection, db, c.table});
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->reason, c.reason) << c.table;
  }
  EXPECT_EQ(table_edit_context(*live.registry, {id, db, "no_such_table_here"}).error(),
            "Table no longer exists or is not accessible. Refresh the schema.");

  // The preview names every column with the NULL-safe comparison; the apply on MyISAM is refused.
  auto update = apply_request(id, db, items,
                              {change(TableEditKind::kUpdate, row({{"id", "1"}, {"code", "a"}, {"note", std::nullopt}}),
                                      row({{"note", "y"}}))});
  // No row was inserted into items, yet the preview returns its statement: it does not depend on
  // finding the original row.
  auto preview = table_edit_preview(*live.registry, preview_request(update));
  ASSERT_TRUE(preview) << preview.error();
  // note is NULL in the original, and with a plain = the comparison would yield NULL and match no
  // row; <=> treats two NULLs as equal.
  EXPECT_EQ(preview->statements[0].sql, "UPDATE " + q(db) + "." + q(items) +
                                            " SET `note` = ? WHERE `id` <=> ? AND `code` <=> ? AND `note` <=> ?");
  // Parameters follow the placeholders: first the new value "y" for SET, then the original's cells
  // 1, a and NULL for WHERE.
  EXPECT_EQ(preview->statements[0].parameters,
            (std::vector<std::optional<std::string>>{"y", "1", "a", std::nullopt}));
  auto myisam = apply_request(id, db, legacy,
                              {change(TableEditKind::kUpdate, row({{"id", "1"}, {"v", "1"}}), row({{"v", "2"}}))});
  EXPECT_EQ(table_edit_preview(*live.registry, preview_request(myisam)).error(), kNotInnodb);
  // The preview reports the refusal as an error, the apply as an outcome with status failed. The
  // original given here matches the stored row, so it is the engine check that stops the update,
  // and v stays 1.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, myisam)), failed(kNotInnodb));
  EXPECT_EQ(tt::mysql_scalar(in, "SELECT v FROM " + q(legacy)), "1");
}

TEST(MysqlEditApply, BrowseOriginalsSameValuesAndChangedRows) {
  auto in = tt::mysql_input();
  Scratch s{in, {}};
  const std::string t = s.table("ed`its");  // a backtick in the name, doubled wherever it is quoted
  // The column types are ones whose text form is easy to get wrong on the way from a browse page
  // to a comparison: fixed decimals, microseconds, and TIME values that are negative or longer
  // than a day.
  tt::mysql_exec(in, "CREATE TABLE " + q(t) +
                         " (id INT PRIMARY KEY, d DECIMAL(10,2) NULL, at DATETIME(6) NULL, span TIME NULL, "
                         "ratio FLOAT NULL, note VARCHAR(20) NULL) ENGINE=InnoDB");
  tt::mysql_exec(in, "INSERT INTO " + q(t) +
                         " VALUES (1, 12.50, '2024-01-31 08:05:09.000500', '76:00:00', 0.1, NULL),"
                         " (2, NULL, '2024-02-29 00:00:00', '-26:00:00', NULL, 'b'), (3, -0.01, NULL, NULL, 2.5, 'c')");
  tt::LiveRegistry live;
  auto id = live.add(in, {});
  const std::string db = in.database;
  // Reads the table as the browser does, to get originals in the form a user would stage. Ordering
  // by id makes index 0 the lowest id. A failed browse throws, because the lambda has to return a
  // page.
  auto page = [&] {
    table_browse::BrowsePlan plan;
    plan.schema = db;
    plan.table = t;
    plan.columns = {{"id", "int", false}, {"d", "decimal", true}, {"at", "datetime", true},
                    {"span", "time", true}, {"ratio", "float", true}, {"note", "varchar", true}};
    plan.order = {{"id", wire::BrowseDirection::kAsc}};
    plan.limit = 10;
    auto signal = runtime::make_cancel_signal();
    auto r = table_browse::run_browse(in.source, in, plan, signal.watcher);
    if (!r) throw std::runtime_error(r.error());
    return r->result;
  };
  auto set_note = [](const wire::QueryResult& p, std::size_t i, const char* note) {
    return change(TableEditKind::kUpdate, browse_row(p, i), row({{"note", note}}));
  };
  // GROUP_CONCAT skips NULLs, so without IFNULL a row with no note would vanish from the list
  // instead of showing as "-".
  auto notes = [&] { return tt::mysql_scalar(in, "SELECT GROUP_CONCAT(IFNULL(note, '-') ORDER BY id) FROM " + q(t)); };

  auto rows = page();
  ASSERT_EQ(rows.rows.size(), 3u);
  // A FLOAT cell (0.1 is no exact float) still finds its row.
  EXPECT_EQ(rows.rows[0], (wire::Row{"1", "12.50", "2024-01-31 08:05:09.000500", "76:00:00", "0.1", std::nullopt}));
  // The three originals together cover filled cells of each type and NULL in each nullable column,
  // and all three rows must be found.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, db, t, {set_note(rows, 0, "one"), set_note(rows, 1, "two"),
                                                                               set_note(rows, 2, "three")}))),
            R"j({"status":"applied","affectedRows":"3"})j");
  EXPECT_EQ(notes(), "one,two,three");

  // Writing the values a row already holds still finds, and counts, that row.
  rows = page();
  // By default MySQL counts changed rows, not matched ones, so setting "two" to "two" would count
  // 0 and look like a missing row. The expected 1 rules that out.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, db, t, {set_note(rows, 1, "two")}))),
            R"j({"status":"applied","affectedRows":"1"})j");

  // Row 3 changed elsewhere: a conflict at its index, and the update of row 1 is not kept.
  tt::mysql_exec(in, "UPDATE " + q(t) + " SET d = 0 WHERE id = 3");
  // changeIndex 1 is the position in this batch of two, not the row's index 2 on the page.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, db, t, {set_note(rows, 0, "uno"), set_note(rows, 2, "tres")}))),
            R"j({"status":"conflict","affectedRows":"0","message":"The row changed since it was loaded; refresh before applying edits.","changeIndex":1})j");
  EXPECT_EQ(notes(), "one,two,three");

  // Row 2 deleted elsewhere: its delete conflicts, and the insert before it is not kept.
  tt::mysql_exec(in, "DELETE FROM " + q(t) + " WHERE id = 2");
  auto insert = change(TableEditKind::kInsert, std::nullopt, row({{"id", "4"}, {"note", "four"}}));
  // rows still comes from the page read before the deletion, so its index 1 is the missing row 2.
  // A row that is gone gets a different message from one that changed.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, db, t, {insert, change(TableEditKind::kDelete, browse_row(rows, 1), row({}))}))),
            R"j({"status":"conflict","affectedRows":"0","message":"The original row no longer exists or cannot be identified uniquely.","changeIndex":1})j");
  EXPECT_EQ(notes(), "one,three");

  rows = page();
  // The same insert of id 4 is sent again. Had the conflicting batch kept it, this one would fail
  // on a duplicate key. Index 0 is row 1, so rows 3 and 4 remain.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, apply_request(id, db, t, {insert, change(TableEditKind::kDelete, browse_row(rows, 0), row({}))}))),
            R"j({"status":"applied","affectedRows":"2"})j");
  EXPECT_EQ(notes(), "three,four");
}

TEST(MysqlEditApply, LockedRowReconnectAndDeadline) {
  auto in = tt::mysql_input();
  Scratch s{in, {}};
  const std::string t = s.table("locks");
  tt::mysql_exec(in, "CREATE TABLE " + q(t) + " (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=InnoDB");
  tt::mysql_exec(in, "INSERT INTO " + q(t) + " VALUES (1, 'a'), (2, 'b')");
  tt::LiveRegistry live;
  auto id = live.add(in, {});
  const std::string db = in.database;
  auto upd = [](const char* key, const char* from, const char* to) {
    return change(TableEditKind::kUpdate, row({{"id", key}, {"v", from}}), row({{"v", to}}));
  };
  auto values = [&] { return tt::mysql_scalar(in, "SELECT GROUP_CONCAT(v ORDER BY id) FROM " + q(t)); };
  // This batch is sent three times below and expects "a" and "b" as originals, so each failed
  // attempt must leave both rows as they were.
  const auto both = apply_request(id, db, t, {upd("1", "a", "A"), upd("2", "b", "B")});

  // Another session holds row 2 past the 2-second lock wait.
  auto holder = mysql::open_mysql_session(in);
  ASSERT_TRUE(holder) << holder.error();
  // The explicit transaction keeps the row lock after the SELECT ends; under autocommit, FOR
  // UPDATE would release it at once. Row 1 stays free, so just the second change is blocked.
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "START TRANSACTION"));
  ASSERT_TRUE(mysql::mysql_query_rows(*holder, "SELECT v FROM " + q(t) + " WHERE id = 2 FOR UPDATE", {}, 10, 1024));
  // InnoDB by default undoes only the statement that timed out, not the transaction, so the engine
  // has to roll back the batch itself. The check of the values afterwards covers this.
  EXPECT_EQ(outcome(table_edit_apply(*live.registry, both)),
            failed("MySQL/MariaDB (1205): Query exceeded the lock wait timeout. Retry when the blocking transaction finishes."));
  // Releases row 2, so that the next attempts stop because of the reconnect and not because of
  // this lock.
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "ROLLBACK"));
  EXPECT_EQ(values(), "a,b");

  // A reconnect after the first statement: the engine stops before the second and rolls back;
  // the command then reports the changed connection.
  {
    HookReset reset;
    // The index counts from 0, so the connection is replaced just before the second statement,
    // when the first has already run. The hook stays active for both applies below and replaces
    // the connection each time.
    engines::mysql::test_hooks::set_before_mysql_statement([&](std::size_t index) {
      if (index == 1) live.replace(id, in);
    });
    // The handle is taken before the reconnect, so the call is tied to the connection that the
    // hook then replaces. Calling the engine directly shows its own error, which table_edit_apply
    // turns into a failed outcome.
    auto handle = live.registry->get_live_connection(id);
    ASSERT_TRUE(handle) << handle.error();
    const EditCall call = edit_call(*live.registry, id, *handle);
    EXPECT_EQ(outcome(edit_engine(in.source)->apply(call, both)),
              "error: Connection changed; staged edits were rolled back.");
    EXPECT_EQ(outcome(table_edit_apply(*live.registry, both)),
              failed("The connection changed while applying edits; the batch was rolled back."));
  }
  EXPECT_EQ(values(), "a,b");

  // The table is locked elsewhere for longer than the 15-second deadline (on a faster clock): the
  // outcome is unknown and the apply's server connection is killed.
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "LOCK TABLES " + q(t) + " WRITE"));
  // Finds the apply's server thread by the text of its waiting statement, a locking read on this
  // table that ends in FOR UPDATE. The session that runs the search is left out.
  const std::string waiting = "SELECT ID FROM information_schema.processlist WHERE ID <> CONNECTION_ID() AND INFO LIKE '%" +
                              t + "%FOR UPDATE'";
  {
    // At three times the speed, the 15-second deadline passes in about 5 real seconds, well within
    // the 30 seconds that eventually() polls.
    ClockSpeed fast(3);
    // The apply blocks until its deadline, so it runs on another thread while this one looks for
    // its server connection. The future is declared after the clock guard and is destroyed first,
    // so a failed ASSERT still waits for the apply on the fast clock.
    auto apply = std::async(std::launch::async, [&] {
      return table_edit_apply(*live.registry, apply_request(id, db, t, {upd("1", "a", "late")}));
    });
    std::optional<std::string> thread;
    // The thread id has to be read while the statement is still waiting, since the entry is gone
    // once the connection is killed.
    ASSERT_TRUE(eventually([&] { return (thread = tt::mysql_scalar(in, waiting)).has_value(); }));
    EXPECT_EQ(outcome(apply.get()),
              R"j({"status":"unknown","affectedRows":"0","message":"Edit transaction timed out; verify the database before retrying."})j");
    // The process list is polled because a killed connection may take a moment to disappear from
    // it.
    EXPECT_TRUE(eventually([&] {
      return !tt::mysql_scalar(in, "SELECT ID FROM information_schema.processlist WHERE ID = " + *thread).has_value();
    }));
  }
  // The lock must go before values() reads the table, or that read would wait for it. The row
  // still holding "a" shows that the timed-out update did not go through after the lock was
  // released.
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "UNLOCK TABLES"));
  EXPECT_EQ(values(), "a,b");
}
