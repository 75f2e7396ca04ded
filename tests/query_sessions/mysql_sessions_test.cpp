// The MySQL and MariaDB session engine against the test server: parameter values, refusals that
// keep the session, cancellation that discards it, connections that end under a statement or a
// commit, and read-only sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../sources/mysql/cutting_proxy.hpp"
#include "../sources/mysql/mariadb_client.hpp"
#include "../sources/mysql/mysql_fixture.hpp"
#include "query_sessions/query_sessions.hpp"
#include "sources/mysql/mysql_session_engine.hpp"
#include "connections/registry.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/uuid.hpp"

using namespace tessary;
using namespace tessary::query_sessions;
using namespace tessary::testing;
using engines::mysql::mysql_session_parameter;
namespace rt = tessary::runtime;
using namespace std::chrono_literals;

namespace {

BoundValue integer(std::string text) { return BoundValue{BoundValue::Kind::kInteger, std::move(text), false}; }

TEST(MysqlSessionParameters, Conversions) {
  using VK = mysql::MysqlValue::Kind;
  const std::string range =
      "Integer parameter exceeds MySQL's signed/unsigned 64-bit range; use decimal text.";
  struct Case {
    BoundValue in;
    VK kind;
    std::string shown;  // the value as text, or the sentence
  } cases[] = {
      {integer("9223372036854775807"), VK::kSigned, "9223372036854775807"},
      {integer("+42"), VK::kSigned, "42"},
      {integer("-9223372036854775808"), VK::kSigned, "-9223372036854775808"},
      {integer("9223372036854775808"), VK::kUnsigned, "9223372036854775808"},
      {integer("18446744073709551615"), VK::kUnsigned, "18446744073709551615"},
      {integer("18446744073709551616"), VK::kNull, range},
      {integer("-9223372036854775809"), VK::kNull, range},
      {BoundValue{BoundValue::Kind::kFloat, "2.5", false}, VK::kDouble, "2.5"},
      {BoundValue{BoundValue::Kind::kFloat, "2.5x", false}, VK::kNull, "Invalid float parameter."},
      {BoundValue{BoundValue::Kind::kBool, "", true}, VK::kSigned, "1"},
      {BoundValue{BoundValue::Kind::kNumeric, "123456789012345678901234567890.5", false}, VK::kText,
       "123456789012345678901234567890.5"},
      {BoundValue{BoundValue::Kind::kBytes, std::string("\x00\xff", 2), false}, VK::kText,
       std::string("\x00\xff", 2)},
  };
  for (const auto& c : cases) {
    auto v = mysql_session_parameter(c.in);
    if (c.kind == VK::kNull) {
      ASSERT_FALSE(v) << c.in.text;
      EXPECT_EQ(v.error(), c.shown);
      continue;
    }
    ASSERT_TRUE(v) << c.in.text << ": " << v.error();
    EXPECT_EQ(v->kind, c.kind) << c.in.text;
    std::string shown = v->kind == VK::kSigned     ? std::to_string(v->i)
                        : v->kind == VK::kUnsigned ? std::to_string(v->u)
                        : v->kind == VK::kDouble   ? mysql::mysql_double_text(v->d, false)
                                                   : v->text;
    EXPECT_EQ(shown, c.shown) << c.in.text;
  }
}

struct Engine {
  std::unique_ptr<NativeSession> native;
  wire::ConnectionInput input;
  explicit Engine(wire::ConnectionInput in) : input(std::move(in)) {
    auto opened = engines::mysql::session_engine()->open(input);
    if (!opened) throw std::runtime_error(opened.error());
    native = std::move(*opened);
  }
  StatementOutcome run(const std::string& sql, std::vector<BoundValue> values = {},
                       const rt::CancelWatcher* watcher = nullptr,
                       std::chrono::nanoseconds budget = 15s, bool idle = true) {
    PreparedSessionStatement st{sql, std::move(values)};
    auto pair = rt::make_cancel_signal();
    StatementCall call{st, watcher ? *watcher : pair.watcher, 1000, budget, idle, input};
    return native->run_statement(call);
  }
};

TEST(MysqlSessionEngine, StatementsRefusalsAndTransactions) {
  Engine e(mysql_input());
  auto bound = e.run("SELECT ?, ?, ?", {integer("9223372036854775808"),
                                         BoundValue{BoundValue::Kind::kBool, "", false},
                                         BoundValue{BoundValue::Kind::kNull, "", false}});
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->result.rows[0], (wire::Row{"9223372036854775808", "0", std::nullopt}));

  auto too_big = e.run("SELECT ?", {integer("18446744073709551616")});
  ASSERT_FALSE(too_big);
  EXPECT_FALSE(too_big.error().kind);

  // A refusal by the server keeps the session; the statement after it runs.
  auto missing = e.run("SELECT * FROM no_such_table_here");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("MySQL/MariaDB (1146)")) << missing.error().message;
  EXPECT_FALSE(missing.error().kind);
  auto after = e.run("SELECT 1");
  ASSERT_TRUE(after) << after.error().message;

  const std::string table = unique_name("qs");
  ASSERT_TRUE(e.run("CREATE TABLE " + table + " (id INT PRIMARY KEY) ENGINE=InnoDB"));
  auto created = e.run("CREATE TABLE " + table + "_2 (id INT)");
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->result.affected_rows);
  ASSERT_TRUE(e.run("DROP TABLE " + table + "_2"));
  auto insert = e.run("INSERT INTO " + table + " VALUES (1), (2)");
  ASSERT_TRUE(insert) << insert.error().message;
  EXPECT_EQ(insert->result.affected_rows, "2");

  const auto deadline = rt::steady_now() + 15s;
  ASSERT_TRUE(e.native->transaction_step(TransactionAction::kBegin, false, deadline));
  ASSERT_TRUE(e.run("DELETE FROM " + table, {}, nullptr, 15s, false));
  ASSERT_TRUE(e.native->transaction_step(TransactionAction::kRollback, false, deadline));
  EXPECT_EQ(mysql_scalar(e.input, "SELECT COUNT(*) FROM " + table), "2");
  mysql_exec(e.input, "DROP TABLE " + table);
}

TEST(MysqlSessionEngine, CancelDiscardsAndKillsTheServerThread) {
  Engine e(mysql_input());
  auto id = e.run("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  const std::string thread = *id->result.rows[0][0];
  auto pair = rt::make_cancel_signal();
  std::thread canceller([&] {
    for (int i = 0; i < 400; ++i) {
      if (mysql_scalar(e.input, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                                    thread + " AND info LIKE 'SELECT SLEEP%'") == "1") {
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    pair.trigger.fire();
  });
  auto r = e.run("SELECT SLEEP(30)", {}, &pair.watcher);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Query cancelled; the session was discarded. Verify any write before retrying.");
  EXPECT_EQ(r.error().kind, wire::SessionErrorKind::kCancelled);
  EXPECT_EQ(mysql_scalar(e.input, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + thread),
            "0");
  auto later = e.run("SELECT 1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "MySQL/MariaDB session was discarded.");
  EXPECT_EQ(later.error().kind, wire::SessionErrorKind::kLost);
}

// A connection killed from another session (KILL CONNECTION) is no refusal of the statement:
// the session ends, its script reports it lost, and the registry lets it go. Its TLS stream
// simply ends, which is an interruption, not a certificate to check.
// A query session opened through the commands, on a registry of its own with one live
// connection of `input`.
struct CommandSession {
  decltype(connections::ConnectionRegistry::create(nullptr)) connections = connections::ConnectionRegistry::create(nullptr);
  std::shared_ptr<SessionRegistry> sessions = std::make_shared<SessionRegistry>();
  std::string id;
  explicit CommandSession(const wire::ConnectionInput& input) {
    connections->set_query_sessions(sessions);
    auto live = std::make_shared<connections::LiveConnection>();
    live->input = input;
    if (!connections->insert_live_connection("maria", live)) throw std::runtime_error("no live connection");
    auto opened = query_session_open(*connections, *sessions, "maria", "doc");
    if (!opened) throw std::runtime_error(opened.error());
    id = opened->session_id;
  }
  auto execute(const std::string& sql) {
    ExecuteArgs args;
    args.session_id = id;
    args.owner_id = "doc";
    args.connection_id = "maria";
    args.query_id = rt::new_uuid_v4();
    args.allow_write = true;
    args.statements = {{sql, {}}};
    return query_session_execute(*connections, *sessions, args);
  }
  auto step(std::string_view action) {
    return query_session_transaction(*connections, *sessions, id, "doc", "maria", action);
  }
  // The lookup's refusal, or "found".
  std::string lookup() {
    auto found = sessions->find_owned_session(id, "doc", "maria");
    return found ? "found" : found.error();
  }
};

TEST(MysqlSessionEngine, AConnectionKilledElsewhereEndsTheSession) {
  CommandSession session(mysql_input());
  auto first = session.execute("SELECT CONNECTION_ID()");
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->error) << first->error->message;
  const std::string thread = *first->statements[0].result->rows[0][0];

  mysql_exec(mysql_input(), "KILL CONNECTION " + thread);
  auto after = session.execute("SELECT 1");
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(after->error);
  EXPECT_EQ(after->error->message,
            "MySQL/MariaDB connection was interrupted before the server finished answering.");
  EXPECT_EQ(after->error->kind, wire::SessionErrorKind::kLost);
  EXPECT_EQ(after->status, wire::QuerySessionState::kLost);
  EXPECT_EQ(session.lookup(), "Query session is closed or unavailable.");
}

// A connection killed while a statement's rows arrive (the server sent the first row and sleeps
// before the second) is no refusal of the statement: the session is lost, never kept as usable.
// The read-only gate cannot vouch for SLEEP, so the statement may have changed something: the
// sentence says it may have run.
TEST(MysqlSessionEngine, AConnectionKilledWhileRowsArriveLosesTheSession) {
  Engine e(mysql_input());
  auto id = e.run("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  const std::string thread = *id->result.rows[0][0];
  std::thread killer([&] {
    for (int i = 0; i < 800; ++i) {
      if (mysql_scalar(e.input, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + thread +
                                    " AND state = 'User sleep'") == "1") {
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
    mysql_exec(e.input, "KILL CONNECTION " + thread);
  });
  auto r = e.run("SELECT REPEAT('r', 100000) AS r, SLEEP(IF(seq = 1, 0, 30)) AS s FROM seq_1_to_2");
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, wire::SessionErrorKind::kLost) << r.error().message;
  EXPECT_EQ(r.error().message,
            "MySQL/MariaDB connection was interrupted before the server finished answering. The statement may "
            "have run on the server: check whether it took effect before running it again.");
  auto later = e.run("SELECT 1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "MySQL/MariaDB session was discarded.");
}

// A connection cut during a commit got no answer: whether the server committed is unknown, so
// the commit answers that its outcome is uncertain (never the connection check's advice) and the
// session is gone. The proxy cuts before the COMMIT reaches the server (nothing committed) or
// after the server answered it (committed): the answer is the same.
TEST(MysqlSessionEngine, ACommitWhoseConnectionIsCutHasAnUncertainOutcome) {
  const auto direct = mysql_input();
  CuttingProxy proxy(direct.host, direct.port);
  auto through = direct;
  through.port = proxy.port();
  through.tls = false;  // the proxy reads the packets; loopback allows it
  through.ca_certificate.reset();
  const std::string table = unique_name("qs_cut");
  mysql_exec(direct, "CREATE TABLE " + table + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  struct Case {
    CuttingProxy::Cut cut;
    const char* rows_after;
  };
  const Case cases[] = {{CuttingProxy::Cut::kBeforeServer, "0"}, {CuttingProxy::Cut::kAfterAnswer, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows_after);
    CommandSession session(through);
    ASSERT_TRUE(session.step("begin"));
    auto inserted = session.execute("INSERT INTO " + table + " VALUES (1)");
    ASSERT_TRUE(inserted && !inserted->error) << (inserted ? inserted->error->message : inserted.error());

    proxy.cut_at("COMMIT", c.cut);
    auto committed = session.step("commit");
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(),
              "Commit outcome is uncertain: MySQL/MariaDB connection interrupted or statement could not complete.");
    EXPECT_EQ(session.lookup(), "Query session is closed or unavailable.");
    EXPECT_EQ(mysql_scalar(direct, "SELECT COUNT(*) FROM " + table), c.rows_after);
    mysql_exec(direct, "DELETE FROM " + table);
  }
  EXPECT_EQ(proxy.cuts(), 2);
  mysql_exec(direct, "DROP TABLE " + table);
}

// A write whose answer is lost after the server ran it: outside a transaction it committed, so
// the lost connection's sentence adds that it may have run (and the row is in the table); inside
// one it did not, and the sentence stays as it was. On both kinds of the one server.
TEST(MysqlSessionEngine, AWriteWhoseAnswerIsLostOutsideATransactionMayHaveRun) {
  const auto direct = mysql_input();
  CuttingProxy proxy(direct.host, direct.port);
  const std::string table = unique_name("qs_lost");
  mysql_exec(direct, "CREATE TABLE " + table + " (id INT PRIMARY KEY) ENGINE=InnoDB");
  const std::string lost =
      "MySQL/MariaDB connection was interrupted before the server finished answering.";
  struct Case {
    bool in_transaction;
    std::string message;
    const char* rows_after;
  };
  const Case cases[] = {
      {false, lost + " The statement may have run on the server: check whether it took effect before running it again.",
       "1\n"},
      {true, lost, "0\n"},
  };
  for (const auto kind : {wire::Source::kMariadb, wire::Source::kMysql}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(wire::source_name(kind)) + (c.in_transaction ? " in a transaction" : " alone"));
      auto through = direct;
      through.source = kind;
      through.port = proxy.port();
      through.tls = false;  // the proxy reads the packets; loopback allows it
      through.ca_certificate.reset();
      CommandSession session(through);
      if (c.in_transaction) {
        ASSERT_TRUE(session.step("begin"));
      }
      proxy.cut_at_execute("INSERT INTO " + table, CuttingProxy::Cut::kAfterAnswer);
      auto inserted = session.execute("INSERT INTO " + table + " VALUES (1)");
      ASSERT_TRUE(inserted) << inserted.error();
      ASSERT_TRUE(inserted->error);
      EXPECT_EQ(inserted->error->message, c.message);
      EXPECT_EQ(inserted->error->kind, wire::SessionErrorKind::kLost);
      EXPECT_EQ(mariadb_client(direct, "SELECT COUNT(*) FROM " + table), c.rows_after);
      mysql_exec(direct, "DELETE FROM " + table);
    }
  }
  EXPECT_EQ(proxy.cuts(), 4);
  mysql_exec(direct, "DROP TABLE " + table);
}

TEST(MysqlSessionEngine, ReadOnlyConnectionRefusesWritesOnTheServer) {
  auto in = mysql_input();
  const std::string table = unique_name("qs_ro");
  mysql_exec(in, "CREATE TABLE " + table + " (id INT)");
  in.read_only = true;
  Engine e(in);
  EXPECT_EQ(e.native->read_setting_for_test("tx_read_only"), "1");
  auto write = e.run("INSERT INTO " + table + " VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message.starts_with("MySQL/MariaDB (")) << write.error().message;
  in.read_only = false;
  EXPECT_EQ(mysql_scalar(in, "SELECT COUNT(*) FROM " + table), "0");
  mysql_exec(in, "DROP TABLE " + table);
}

}  // namespace
