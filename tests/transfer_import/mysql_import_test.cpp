// MySQL and MariaDB import targets against the test MariaDB server (TLS): the description through
// tessary-bridge, the writes with their failures and the record that caused them, lock waits, a
// cancel that kills the waiting session, and, in process, the time budget on a fast clock, a
// cancel after the commit was sent, and batches of rows that fail where a row-by-row import would.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "runtime/clock.hpp"
#include "sources/connector.hpp"
#include "sources/mysql/cutting_proxy.hpp"
#include "sources/mysql/mysql_fixture.hpp"
#include "sources/mysql/mysql_import.hpp"
#include "transfer_import/import_bridge.hpp"
#include "transfer_import/rows_fixture.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;
using tt::mappings;

namespace {

// A database of its own on the test server, reached with the administrator's account, so that
// the processlist rows of this test are told apart by their database.
struct ScratchDatabase {
  wire::ConnectionInput in = tt::mysql_admin_input();
  std::string name = tt::unique_name("imp");
  ScratchDatabase() {
    tt::mysql_exec(in, "CREATE DATABASE `" + name + "`");
    in.database = name;
  }
  ~ScratchDatabase() {
    try {
      tt::mysql_exec(in, "DROP DATABASE `" + name + "`");
    } catch (...) {
    }
  }
  void exec(const std::string& sql) const { tt::mysql_exec(in, sql); }
  std::string scalar(const std::string& sql) const { return tt::mysql_scalar(in, sql).value_or("NULL"); }
  // Server sessions in this database other than the asking one.
  std::string sessions() const {
    return scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + name +
                  "' AND ID <> CONNECTION_ID()");
  }
  // Polls up to 30 seconds for `sql` to answer `want`.
  bool eventually(const std::string& sql, const std::string& want) const {
    for (int i = 0; i < 1500; ++i) {
      if (scalar(sql) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

Json mysql_json(const wire::ConnectionInput& in, const char* kind = "mariadb", bool read_only = false) {
  return Json{{"source", kind},          {"host", in.host},       {"port", in.port},
              {"database", in.database}, {"user", in.user},       {"password", in.password},
              {"tls", in.tls},           {"caCertificate", *in.ca_certificate},
              {"ssh", nullptr},          {"clientIdentity", nullptr},
              {"readOnly", read_only},   {"managedProfile", nullptr}};
}

using MysqlImport = tt::ImportBridge;

}  // namespace

TEST_F(MysqlImport, DescribesInnodbTablesOfSupportedTypes) {
  ScratchDatabase db;
  db.exec("CREATE TABLE ok (id int(11) unsigned PRIMARY KEY, price decimal(10,2), kind enum('a','b') NOT NULL "
          "DEFAULT 'a', n int AUTO_INCREMENT UNIQUE, g int AS (id + 1)) ENGINE=InnoDB");
  db.exec("CREATE TABLE loose (id int) ENGINE=MyISAM");
  db.exec("CREATE TABLE mem (id int) ENGINE=MEMORY");
  db.exec("CREATE VIEW ok_view AS SELECT id FROM ok");
  db.exec("CREATE TABLE blobs (id int, b blob) ENGINE=InnoDB");
  db.exec("CREATE TABLE bits (id int, b bit(3)) ENGINE=InnoDB");
  const std::string id = connect(mysql_json(db.in));

  answer(file("ok.csv", "id\n1\n"));
  Json ok = open(id, db.name, "ok");
  ASSERT_TRUE(ok.contains("ok")) << ok.dump();
  EXPECT_EQ(ok["ok"]["eligible"], true);
  EXPECT_FALSE(ok["ok"].contains("reason"));
  EXPECT_EQ(ok["ok"]["columns"].dump(),
            R"([{"name":"id","dataType":"int(11) unsigned","nullable":false,"generated":false,"identity":false},)"
            R"j({"name":"price","dataType":"decimal(10,2)","nullable":true,"generated":false,"identity":false,"defaultExpression":"NULL"},)j"
            R"j({"name":"kind","dataType":"enum('a','b')","nullable":false,"generated":false,"identity":false,"defaultExpression":"'a'"},)j"
            R"j({"name":"n","dataType":"int(11)","nullable":false,"generated":false,"identity":true},)j"
            R"j({"name":"g","dataType":"int(11)","nullable":true,"generated":true,"identity":false,"defaultExpression":"NULL"}])j");
  EXPECT_TRUE(bridge_->call("transfer_import_discard", {{"token", ok["ok"]["token"]}}).contains("ok"));

  struct Case {
    const char* table;
    const char* reason;
  };
  const Case refused[] = {
      {"loose", "Atomic mapped import requires an ordinary InnoDB table."},
      {"mem", "Atomic mapped import requires an ordinary InnoDB table."},
      {"ok_view", "Atomic mapped import requires an ordinary InnoDB table."},
      {"blobs", "This table contains unsupported import types; use reviewed SQL."},
      {"bits", "This table contains unsupported import types; use reviewed SQL."},
  };
  for (const auto& c : refused) {
    Json r = open(id, db.name, c.table);
    EXPECT_EQ(r["ok"]["eligible"], false) << c.table << r.dump();
    EXPECT_EQ(r["ok"]["reason"], c.reason) << c.table;
  }
  const std::string read_only = connect(mysql_json(db.in, "mysql", true));
  EXPECT_EQ(open(read_only, db.name, "ok")["ok"]["reason"], "This connection is immutable.");
  EXPECT_EQ(open(id, db.name, "missing")["err"], "Table no longer exists or is not accessible. Refresh the schema.");
}

TEST_F(MysqlImport, WritesAllOrNothing) {
  ScratchDatabase db;
  db.exec("CREATE TABLE items (id int PRIMARY KEY, qty int NOT NULL, note varchar(10)) ENGINE=InnoDB");
  db.exec("CREATE TABLE `we``ird\"t\\x` (`c``o\"l\\1` varchar(10), v text) ENGINE=InnoDB");
  const Json id_qty_note = mappings({{0, "id"}, {1, "qty"}, {2, "note"}});
  for (const char* kind : {"mariadb", "mysql"}) {
    const std::string id = connect(mysql_json(db.in, kind));
    const std::string job = start_job(open_file(id, "items", "id,qty,note\n1,10,a\n2,20,\"b,\"\n3,30,NULL\n", db.name),
                                      id_qty_note, "NULL");
    EXPECT_EQ(wait_final(job).dump(), R"({"jobId":")" + job + R"(","status":"completed","rows":"3"})") << kind;
    EXPECT_EQ(db.scalar("SELECT GROUP_CONCAT(id, ':', qty, ':', COALESCE(note, '-') ORDER BY id SEPARATOR ' ') FROM items"),
              "1:10:a 2:20:b, 3:30:-");
    db.exec("DELETE FROM items");
  }
  const std::string id = connect(mysql_json(db.in));

  struct Case {
    std::string content;
    std::string message;
    std::uint64_t error_row;
  };
  const std::string rolled_back = " rows; all changes were rolled back. ";
  const Case failures[] = {
      {"id,qty,note\n1,1,a\n1,2,b\n3,3,c\n",
       "Import failed after processing 1" + rolled_back +
           "MySQL/MariaDB (1062): A row repeats a unique key. Key PRIMARY already holds 1.",
       3},
      // A value its column cannot hold: the sentence names the column the server's error names.
      {"id,qty,note\n1,x,a\n",
       "Import failed after processing 0" + rolled_back +
           "Row 2, column qty: MySQL/MariaDB (1366): The server rejected this operation. Check SQL syntax, account "
           "permissions and server limits.",
       2},
      {"id,qty,note\n1,1,a\n2,2,01234567890\n",
       "Import failed after processing 1" + rolled_back +
           "Row 3, column note: MySQL/MariaDB (1406): The server rejected this operation. Check SQL syntax, account "
           "permissions and server limits.",
       3},
  };
  for (const auto& f : failures) {
    Json s = wait_final(start_job(open_file(id, "items", f.content, db.name), id_qty_note));
    EXPECT_EQ(s["status"], "failed") << s.dump();
    EXPECT_EQ(s["message"], f.message);
    EXPECT_EQ(s["errorRow"], f.error_row) << f.message;
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM items"), "0") << f.message;
    // The import's session is gone from the server within 2 seconds of the end.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = db.sessions() == "0";
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << f.message;
  }

  // Names with a backtick, a double quote and a backslash are quoted, values bound as they are.
  const std::string weird = "we`ird\"t\\x";
  const std::string quoted = start_job(open_file(id, weird, "a,b\n\"it's\\\",'); DROP TABLE items; --\n", db.name),
                                       mappings({{0, "c`o\"l\\1"}, {1, "v"}}));
  EXPECT_EQ(wait_final(quoted)["status"], "completed");
  EXPECT_EQ(db.scalar("SELECT HEX(CONCAT(`c``o\"l\\1`, '|', v)) FROM `we``ird\"t\\x`"),
            db.scalar("SELECT HEX('it\\'s\\\\|\\'); DROP TABLE items; --')"));
  // A header-only file commits an empty transaction.
  EXPECT_EQ(wait_final(start_job(open_file(id, "items", "id,qty,note\n", db.name), id_qty_note)).dump().find(
                R"("status":"completed","rows":"0")") != std::string::npos,
            true);
  EXPECT_TRUE(no_copy_left());
}

TEST_F(MysqlImport, LockWaitsFailAndCancelKillsTheWaitingInsert) {
  ScratchDatabase db;
  db.exec("CREATE TABLE items (id int PRIMARY KEY, qty int NOT NULL) ENGINE=InnoDB");
  const std::string id = connect(mysql_json(db.in));
  auto holder = mysql::open_mysql_session(db.in);
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "START TRANSACTION"));
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "INSERT INTO items VALUES (3, 0)"));
  const Json id_qty = mappings({{0, "id"}, {1, "qty"}});
  const std::string content = "id,qty\n1,1\n2,2\n3,3\n";

  Json s = wait_final(start_job(open_file(id, "items", content, db.name), id_qty));
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["message"],
            "Import failed after processing 2 rows; all changes were rolled back. MySQL/MariaDB (1205): Query exceeded the lock wait timeout. Retry when the blocking transaction finishes.");
  EXPECT_EQ(s["errorRow"], 4);

  const std::string waiting = "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + db.name +
                              "' AND INFO LIKE 'INSERT INTO%'";
  const std::string job = start_job(open_file(id, "items", content, db.name), id_qty);
  ASSERT_TRUE(db.eventually(waiting, "1"));
  EXPECT_TRUE(bridge_->call("transfer_import_cancel", {{"jobId", job}}).contains("ok"));
  s = wait_final(job);
  EXPECT_EQ(s["status"], "cancelled") << s.dump();
  // The three rows travel as one INSERT, which waits at the third: none of them was confirmed.
  EXPECT_EQ(s["message"], "Import cancelled after processing 0 rows; all changes were rolled back.");
  EXPECT_TRUE(db.eventually(waiting, "0"));
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "ROLLBACK"));
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM items"), "0");
}

namespace {

struct ClockSpeed {
  ~ClockSpeed() { runtime::test_clock::set_speed(1); }
};

struct HookReset {
  ~HookReset() {
    engines::mysql::test_hooks::set_before_mysql_import_commit(nullptr);
    engines::mysql::test_hooks::set_before_mysql_import_kill(nullptr);
  }
};

}  // namespace

TEST(MysqlImportWriter, TimesOutAfterItsBudgetAndACancelDuringCommitIsUnknown) {
  ScratchDatabase db;
  db.exec("CREATE TABLE items (id int PRIMARY KEY, qty int NOT NULL) ENGINE=InnoDB");
  const auto slot = sources::connector_for(wire::Source::kMariadb)->import_target;
  ASSERT_TRUE(slot);
  auto session = mysql::open_mysql_session(db.in);
  ASSERT_TRUE(session);
  auto target = engines::mysql::describe_mysql_import_target(*session, db.in, db.name, "items");
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  const std::vector<sources::ImportMapping> maps = {{0, target->columns[0]}, {1, target->columns[1]}};
  HookReset hooks;
  ClockSpeed speed;

  // The table is locked elsewhere, so the import waits at its locking read; the budget is spent
  // on a fast clock, which is back at real speed before the session is killed.
  auto holder = mysql::open_mysql_session(db.in);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "LOCK TABLES items WRITE"));
  engines::mysql::test_hooks::set_before_mysql_import_kill([] { runtime::test_clock::set_speed(1); });
  {
    tt::ImportRows rows(tt::ImportRows::Records{{"1", "1"}, {"2", "2"}});
    auto signal = runtime::make_cancel_signal();
    auto request = tt::import_request(db.in, *target, maps, rows, signal.watcher);
    auto running = std::async(std::launch::async, [&] { return slot->write(request); });
    ASSERT_TRUE(db.eventually("SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + db.name +
                                  "' AND INFO LIKE '%FOR UPDATE'",
                              "1"));
    runtime::test_clock::set_speed(1000);
    const auto outcome = running.get();
    EXPECT_EQ(outcome.end, sources::ImportEnd::kFailed);
    EXPECT_EQ(outcome.message, "MariaDB import timed out before commit; no changes were applied.");
    EXPECT_FALSE(outcome.error_row);
  }
  runtime::test_clock::set_speed(1);
  ASSERT_TRUE(mysql::run_mysql_statement(*holder, "UNLOCK TABLES"));
  EXPECT_TRUE(db.eventually("SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + db.name +
                                "' AND ID <> CONNECTION_ID() AND ID <> " + std::to_string(holder->connection_id()) +
                                " AND ID <> " + std::to_string(session->connection_id()),
                            "0"));

  // A cancel once the commit was started: the outcome is unknown and nothing is retried.
  {
    tt::ImportRows rows(tt::ImportRows::Records{{"1", "1"}, {"2", "2"}});
    auto signal = runtime::make_cancel_signal();
    engines::mysql::test_hooks::set_before_mysql_import_commit([&signal] { signal.trigger.fire(); });
    auto request = tt::import_request(db.in, *target, maps, rows, signal.watcher);
    const auto outcome = slot->write(request);
    EXPECT_EQ(outcome.end, sources::ImportEnd::kUnknown);
    EXPECT_EQ(outcome.rows, 2u);
    EXPECT_EQ(outcome.message,
              "Commit outcome is unknown; verify the database before retrying. Tessary did not retry the import.");
  }
  // A record of another width (the feature's reader refuses it) fails with its own number.
  db.exec("DELETE FROM items");
  {
    tt::ImportRows rows(tt::ImportRows::Records{{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}});
    rows.fail_at(4, {"Row 6 has 2 fields; expected 3.", 6, true});
    auto signal = runtime::make_cancel_signal();
    engines::mysql::test_hooks::set_before_mysql_import_commit(nullptr);
    auto request = tt::import_request(db.in, *target, maps, rows, signal.watcher);
    const auto outcome = slot->write(request);
    EXPECT_EQ(outcome.end, sources::ImportEnd::kFailed);
    EXPECT_EQ(outcome.message, "Row 6 has 2 fields; expected 3.");
    EXPECT_EQ(outcome.error_row, 6u);
    EXPECT_EQ(outcome.rows, 4u);
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM items"), "0");
  }
  // A cancel before anything ran.
  {
    tt::ImportRows rows(tt::ImportRows::Records{{"1", "1"}, {"2", "2"}});
    auto signal = runtime::make_cancel_signal();
    signal.trigger.fire();
    auto request = tt::import_request(db.in, *target, maps, rows, signal.watcher);
    EXPECT_EQ(slot->write(request).end, sources::ImportEnd::kCancelled);
  }
}

// Rows go in batches (arrays of rows to a MariaDB server, multi-row INSERTs otherwise); a batch the
// server refuses is undone and its rows sent again one by one, so the outcome is that of a
// row-by-row import: the rows before the failing one counted, the failing record named with the
// server's sentence, nothing left in the table. NULLs and the last, partial batch go through both.
TEST(MysqlImportWriter, BatchesEndAsARowByRowImportWould) {
  ScratchDatabase db;
  db.exec("CREATE TABLE items (id int PRIMARY KEY, qty int NOT NULL, note varchar(10)) ENGINE=InnoDB");
  const auto slot = sources::connector_for(wire::Source::kMariadb)->import_target;
  ASSERT_TRUE(slot);
  auto session = mysql::open_mysql_session(db.in);
  ASSERT_TRUE(session);
  auto target = engines::mysql::describe_mysql_import_target(*session, db.in, db.name, "items");
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  const std::vector<sources::ImportMapping> maps = {
      {0, target->columns[0]}, {1, target->columns[1]}, {2, target->columns[2]}};
  struct ArraysBack {
    ~ArraysBack() { engines::mysql::test_hooks::set_mysql_import_row_arrays(true); }
  } arrays_back;

  constexpr int kRows = 2500;
  auto records = [](int duplicate_at) {
    tt::ImportRows::Records r;
    for (int i = 1; i <= kRows; ++i) {
      const int id = i == duplicate_at ? 1 : i;
      r.push_back({std::to_string(id), std::to_string(i * 7),
                   i % 3 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(i))});
    }
    return r;
  };
  struct Case {
    int duplicate_at;  // 0: none
    sources::ImportEnd end;
    std::uint64_t rows;
    std::optional<std::uint64_t> error_row;
  };
  const Case cases[] = {
      {0, sources::ImportEnd::kCompleted, kRows, std::nullopt},
      {1800, sources::ImportEnd::kFailed, 1799, 1801},  // inside a later batch
      {2, sources::ImportEnd::kFailed, 1, 3},           // inside the first one
      {kRows, sources::ImportEnd::kFailed, kRows - 1, kRows + 1},  // the very last row
  };
  for (const bool arrays : {true, false}) {
    engines::mysql::test_hooks::set_mysql_import_row_arrays(arrays);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (arrays ? "arrays" : "multi-row") << ", duplicate at " << c.duplicate_at);
      tt::ImportRows rows(records(c.duplicate_at));
      auto signal = runtime::make_cancel_signal();
      auto request = tt::import_request(db.in, *target, maps, rows, signal.watcher);
      const auto outcome = slot->write(request);
      EXPECT_EQ(outcome.end, c.end) << outcome.message;
      EXPECT_EQ(outcome.rows, c.rows);
      EXPECT_EQ(outcome.error_row, c.error_row);
      if (c.end == sources::ImportEnd::kCompleted) {
        EXPECT_EQ(db.scalar("SELECT CONCAT(COUNT(*), ' ', SUM(qty), ' ', COUNT(note), ' ', MAX(note)) FROM items"),
                  "2500 21883750 1667 n998");
        EXPECT_EQ(db.scalar("SELECT CONCAT(qty, ' ', COALESCE(note, '-')) FROM items WHERE id = 2499"), "17493 -");
        db.exec("DELETE FROM items");
      } else {
        EXPECT_EQ(outcome.message, "MySQL/MariaDB (1062): A row repeats a unique key. Key PRIMARY already holds 1.");
        EXPECT_TRUE(db.eventually("SELECT COUNT(*) FROM items", "0"));
      }
    }
  }
}

// A cancel while a batch runs (a trigger takes 3 ms a row, so a batch takes seconds) kills the
// import's session: the import ends cancelled and the table keeps only the row it had, also when
// the kill's own answer is lost on its way back (the proxy passes the kill to the server and cuts
// its side session before the answer), since the server no longer lists the killed session.
TEST(MysqlImportWriter, ACancelInsideASlowBatchEndsCancelled) {
  ScratchDatabase db;
  db.exec("CREATE TABLE items (id int PRIMARY KEY, qty int NOT NULL) ENGINE=InnoDB");
  db.exec("INSERT INTO items VALUES (0, 0)");
  db.exec("CREATE TRIGGER slow BEFORE INSERT ON items FOR EACH ROW SET @x = SLEEP(0.003)");
  tt::CuttingProxy proxy(db.in.host, db.in.port);
  auto through = db.in;
  through.port = proxy.port();
  through.tls = false;  // the proxy reads the packets; loopback allows it
  through.ca_certificate.reset();
  const auto slot = sources::connector_for(wire::Source::kMariadb)->import_target;
  ASSERT_TRUE(slot);
  // Described through the proxy too, as the import's own session is.
  const auto target = slot->describe(sources::ImportDescribeRequest{through, db.name, "items"});
  ASSERT_TRUE(target && target->eligible) << (target ? *target->reason : target.error());
  const std::vector<sources::ImportMapping> maps = {{0, target->columns[0]}, {1, target->columns[1]}};
  tt::ImportRows::Records records;
  for (int i = 1; i <= 3000; ++i) records.push_back({std::to_string(i), std::to_string(i)});
  const std::string in_db = "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + db.name + "'";
  // The import, cancelled once its first batch waits in the trigger.
  auto cancelled_in_batch = [&] {
    tt::ImportRows rows(records);
    auto signal = runtime::make_cancel_signal();
    auto request = tt::import_request(through, *target, maps, rows, signal.watcher);
    auto running = std::async(std::launch::async, [&] { return slot->write(request); });
    EXPECT_TRUE(db.eventually(in_db + " AND STATE = 'User sleep'", "1"));
    signal.trigger.fire();
    return running.get();
  };
  int lost_answers = 0;
  for (int run = 0; run < 10; ++run) {
    const bool answer_lost = run % 2 == 1;
    SCOPED_TRACE(::testing::Message() << "run " << run << (answer_lost ? ", the kill's answer lost" : ""));
    if (answer_lost) proxy.cut_at("KILL CONNECTION", tt::CuttingProxy::Cut::kAfterAnswer);
    const int cuts_before = proxy.cuts();
    const auto outcome = cancelled_in_batch();
    EXPECT_EQ(outcome.end, sources::ImportEnd::kCancelled) << outcome.message;
    EXPECT_EQ(outcome.rows, 0u);
    EXPECT_EQ(db.scalar("SELECT GROUP_CONCAT(id) FROM items"), "0");
    EXPECT_TRUE(db.eventually(in_db + " AND ID <> CONNECTION_ID()", "0"));
    lost_answers += proxy.cuts() - cuts_before;
  }
  EXPECT_EQ(lost_answers, 5);

  // A kill that never reaches the server leaves the session running its batch (now 10 seconds
  // long) past the look for its end: that end stays unknown. The test then ends the session.
  db.exec("DROP TRIGGER slow");
  db.exec("CREATE TRIGGER slow BEFORE INSERT ON items FOR EACH ROW SET @x = SLEEP(0.01)");
  proxy.cut_at("KILL CONNECTION", tt::CuttingProxy::Cut::kBeforeServer);
  const auto outcome = cancelled_in_batch();
  EXPECT_EQ(outcome.end, sources::ImportEnd::kUnknown);
  EXPECT_EQ(outcome.message,
            "The import was interrupted before commit, but server cleanup could not be confirmed. Verify the database "
            "before retrying.");
  const auto left = tt::mysql_scalar(db.in, "SELECT GROUP_CONCAT(ID) FROM information_schema.processlist WHERE DB = '" +
                                                db.name + "' AND STATE = 'User sleep'");
  ASSERT_TRUE(left);
  db.exec("KILL CONNECTION " + *left);
  EXPECT_TRUE(db.eventually(in_db + " AND ID <> CONNECTION_ID()", "0"));
  EXPECT_EQ(db.scalar("SELECT GROUP_CONCAT(id) FROM items"), "0");
}
