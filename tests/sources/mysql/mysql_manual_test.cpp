// The manual statement runner through the read dispatcher, against the test server. The
// statements each run sends are read back from the server's general log (as a table).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cutting_proxy.hpp"
#include "mysql_fixture.hpp"
#include "runtime/cancel_signal.hpp"
#include "support/connect_failure_kinds.hpp"
#include "sources/dispatch/dispatch.hpp"

using namespace tessary;
using namespace tessary::testing;
namespace rt = tessary::runtime;
using namespace std::chrono_literals;

namespace {

// The commands the server logged for the connection that ran `marker`, after its connect.
std::vector<std::string> logged_commands(const std::string& marker) {
  auto admin = mysql_admin_input();
  auto s = mysql::open_mysql_session(admin);
  if (!s) throw std::runtime_error(s.error());
  auto thread = mysql::mysql_query_rows(
      *s,
      "SELECT thread_id FROM mysql.general_log WHERE argument LIKE ? AND argument NOT LIKE "
      "'%general_log%' ORDER BY event_time DESC LIMIT 1",
      {"%" + marker + "%"}, 1, 4096);
  if (!thread || thread->rows.empty()) return {};
  auto rows = mysql::mysql_query_rows(
      *s,
      "SELECT command_type, CAST(argument AS CHAR) FROM mysql.general_log WHERE thread_id = ? "
      "AND command_type NOT IN ('Connect') ORDER BY event_time",
      {thread->rows[0][0]}, 100, 1 << 20);
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : rows->rows) {
    const std::string type = r[0].value_or("");
    const std::string arg = r[1].value_or("");
    if (type == "Query" && arg.starts_with("SET SESSION sql_mode = ")) {
      out.push_back("<sql_mode>");  // the lexing flags cleared first (LexingModes tests)
    } else if (type == "Query" || type == "Execute") {
      out.push_back(arg.find(marker) != std::string::npos ? "<statement>" : arg);
    } else if (type == "Prepare" || type == "Quit") {
      out.push_back(type);
    }
  }
  return out;
}

struct GeneralLog {
  GeneralLog() {
    // Only ever switched on (other runs may rely on it); the table form is added to the file.
    mysql_exec(mysql_admin_input(), "SET GLOBAL log_output = 'FILE,TABLE'");
    mysql_exec(mysql_admin_input(), "SET GLOBAL general_log = 1");
  }
};

Result<wire::QueryResult> run(const std::string& sql, const std::string& mode,
                              const wire::ConnectionInput& in, bool describe = false) {
  auto pair = rt::make_cancel_signal();
  return sources::run_source_query(sql, wire::parse_statement_mode(mode).value(), pair.watcher, in, describe);
}

}  // namespace

// A connection check reads through the runner; its failure says why by kind, from the client's
// error numbers, whatever the sentence.
TEST(MysqlManualRunner, ConnectFailuresCarryTheirKind) {
  using Kind = sources::ConnectionFailureKind;
  auto in = mysql_input();
  auto wrong_password = in;
  wrong_password.password = "not-" + in.password;
  // An account that sees every database hears that the name does not exist (1049); any other
  // hears only that it may not use it (1044).
  auto no_database = mysql_admin_input();
  no_database.database = "no_such_database_here";
  auto refused = in;
  refused.port = 1;  // privileged and unused: nothing listens
  const std::vector<tessary::testing::ConnectFailureCase> cases = {
      {"wrong password", wrong_password, Kind::kLogin},
      {"unknown database", no_database, Kind::kNoDatabase},
      {"nothing listening", refused, Kind::kRefused},
  };
  tessary::testing::expect_connect_failure_kinds(cases, [](const wire::ConnectionInput& input) {
    auto pair = rt::make_cancel_signal();
    return sources::run_source_statement("SELECT 1", wire::StatementMode::kRead, pair.watcher, nullptr, input, false,
                                         false);
  });
}

namespace {

// The query's text once the log holds it (the log row appears when the server ran it).
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(MysqlManualRunner, ModesSendTheirTransactionStatements) {
  GeneralLog log;
  auto in = mysql_input();
  const std::string table = unique_name("manual");
  mysql_exec(in, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v INT) ENGINE=InnoDB");
  mysql_exec(in, "INSERT INTO " + table + " VALUES (1, 0), (2, 0), (3, 0)");

  struct Case {
    std::string mode;
    std::string sql;
    std::vector<std::string> sent;
    std::optional<std::string> affected;
    std::string after;  // SUM(v) afterwards
  } cases[] = {
      {"read", "SELECT v FROM " + table + " WHERE 'm1' <> ''",
       {"<sql_mode>", "START TRANSACTION READ ONLY", "Prepare", "<statement>", "ROLLBACK", "Quit"},
       std::nullopt, "0"},
      {"rollback", "UPDATE " + table + " SET v = 1 WHERE 'm2' <> ''",
       {"<sql_mode>", "START TRANSACTION", "Prepare", "<statement>", "ROLLBACK", "Quit"}, "3", "0"},
      {"commit", "UPDATE " + table + " SET v = 2 WHERE 'm4' <> ''",
       {"<sql_mode>", "START TRANSACTION", "Prepare", "<statement>", "COMMIT", "Quit"}, "3", "6"},
      {"commit", "SELECT v FROM " + table + " WHERE 'm5' <> ''",
       {"<sql_mode>", "START TRANSACTION", "Prepare", "<statement>", "COMMIT", "Quit"}, std::nullopt, "6"},
  };
  for (const auto& c : cases) {
    auto r = run(c.sql, c.mode, in);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->affected_rows, c.affected) << c.sql;
    const std::string marker = c.sql.substr(c.sql.find('\'') + 1, 2);
    std::vector<std::string> sent;
    eventually([&] { sent = logged_commands("'" + marker + "'"); return sent.size() >= c.sent.size(); }, 5s);
    EXPECT_EQ(sent, c.sent) << c.mode << " " << c.sql;
    EXPECT_EQ(mysql_scalar(in, "SELECT SUM(v) FROM " + table), c.after) << c.sql;
  }

  // The describe listing ignores the text and lists this table's columns first.
  auto listed = run("", "read", in, true);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_GE(listed->rows.size(), 2u);
  EXPECT_EQ(listed->columns.size(), 5u);
  EXPECT_EQ(listed->rows[0][0], in.database);
  EXPECT_FALSE(listed->affected_rows);
  mysql_exec(in, "DROP TABLE " + table);
}

TEST(MysqlManualRunner, LimitsPerMode) {
  GeneralLog log;
  auto in = mysql_input();
  const std::string rows_1001 =
      "SELECT seq FROM seq_1_to_1001 WHERE 'm6' <> ''";
  auto read = run(rows_1001, "read", in);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->rows.size(), 1000u);
  EXPECT_TRUE(read->truncated);
  std::vector<std::string> sent;
  eventually([&] { sent = logged_commands("'m6'"); return !sent.empty(); }, 5s);
  std::this_thread::sleep_for(300ms);
  sent = logged_commands("'m6'");
  EXPECT_EQ(sent, (std::vector<std::string>{"<sql_mode>", "START TRANSACTION READ ONLY", "Prepare", "<statement>"}));

  auto commit = run("SELECT seq, 'm7' FROM seq_1_to_1001", "commit", in);
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), "Result exceeded its limit; changes rolled back when session closes.");
  // The session was killed from a side connection.
  EXPECT_TRUE(eventually([&] {
    auto admin = mysql_admin_input();
    return mysql_scalar(admin, "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = "
                               "'Query' AND argument LIKE 'KILL CONNECTION %' AND event_time > "
                               "NOW() - INTERVAL 30 SECOND") != "0";
  }, 10s));
}

TEST(MysqlManualRunner, CancelKillsTheServerThread) {
  auto in = mysql_input();
  auto pair = rt::make_cancel_signal();
  const std::string marker = unique_name("sleep");
  std::optional<std::string> thread;
  auto find_thread = [&] {
    thread = mysql_scalar(in, "SELECT id FROM information_schema.processlist WHERE info LIKE '%" +
                                  marker + "%' AND info NOT LIKE '%processlist%'");
    return thread.has_value();
  };
  std::thread canceller([&] {
    eventually(find_thread, 20s);
    pair.trigger.fire();
  });
  auto r = sources::run_source_query("SELECT SLEEP(30), '" + marker + "'", wire::StatementMode::kRollback,
                                     pair.watcher, in, false);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Query cancelled. No changes were kept.");
  ASSERT_TRUE(thread);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] {
    return mysql_scalar(in, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                                *thread) == "0";
  }, 20s));
  // Generous for a busy machine; the kill itself is bounded by 2 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
}

// An answer cut in the middle of a packet says the connection was interrupted: neither the
// host, the port nor the certificate is to blame.
TEST(MysqlManualRunner, AnAnswerCutMidwaySaysTheConnectionWasInterrupted) {
  const auto direct = mysql_input();
  CuttingProxy proxy(direct.host, direct.port);
  auto through = direct;
  through.port = proxy.port();
  through.tls = false;  // the proxy reads the packets; loopback allows it
  through.ca_certificate.reset();
  proxy.cut_at_execute("SELECT REPEAT", CuttingProxy::Cut::kMidAnswer);
  auto r = run("SELECT REPEAT('x', 100000) AS v", "read", through);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MySQL/MariaDB connection was interrupted before the server finished answering.");
  EXPECT_EQ(proxy.cuts(), 1);
}

TEST(MysqlManualRunner, ReadOnlyConnectionRefusesChanges) {
  auto in = mysql_input();
  in.read_only = true;
  auto refused = run("UPDATE nothing SET x = 1", "commit", in);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This connection is read-only. Turn off Read-only in its connection settings before "
            "making changes.");
  auto read = run("SELECT 1", "read", in);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->rows[0][0], "1");
}

// A read whose caller takes the rows packed writes them into one table: the same cells, counts
// and truncation as the rows a string per cell, for values of every kind (NULLs, a value longer
// than its column's first buffer, bytes that are not UTF-8, an empty text) and at both caps.
TEST(MysqlManualRunner, PackedRowsMatchTheRowsOfStrings) {
  auto in = mysql_input();
  const struct {
    const char* name;
    std::string sql;
    size_t rows;
    bool truncated;
  } cases[] = {
      {"kinds",
       "SELECT seq, NULL AS n, '' AS e, REPEAT('long ', 80 + seq) AS l, UNHEX('C328FF41') AS bad, "
       "CAST(seq / 3 AS DOUBLE) AS d, CAST(seq * 1.5 AS DECIMAL(9,2)) AS m, "
       "CAST('2024-02-29 10:11:12.5' AS DATETIME(1)) AS t, 'é€' AS u FROM seq_1_to_3",
       3, false},
      {"row cap", "SELECT seq, IF(seq % 2, NULL, 'x') AS x FROM seq_1_to_1001", 1000, true},
      {"byte cap", "SELECT seq, REPEAT('b', 3000) AS pad FROM seq_1_to_1000", 698, true},
      {"no rows", "SELECT seq FROM seq_1_to_3 WHERE seq > 5", 0, false},
  };
  for (const auto& c : cases) {
    auto pair = rt::make_cancel_signal();
    auto strings = sources::run_source_statement(c.sql, wire::StatementMode::kRead, pair.watcher, nullptr, in,
                                                 false, false, /*packed=*/false);
    auto packed = sources::run_source_statement(c.sql, wire::StatementMode::kRead, pair.watcher, nullptr, in,
                                                false, false, /*packed=*/true);
    ASSERT_TRUE(strings && packed) << c.name;
    EXPECT_FALSE(strings->cells) << c.name;
    EXPECT_TRUE(packed->rows.empty()) << c.name;
    EXPECT_EQ(packed->cells != nullptr, c.rows > 0) << c.name;
    EXPECT_EQ(strings->rows.size(), c.rows) << c.name;
    EXPECT_EQ(packed->returned_rows, c.rows) << c.name;
    EXPECT_EQ(packed->truncated, c.truncated) << c.name;
    EXPECT_EQ(packed->result_bytes, strings->result_bytes) << c.name;
    EXPECT_EQ(packed->columns, strings->columns) << c.name;
    EXPECT_EQ(packed->cells ? packed->cells->to_rows() : std::vector<wire::Row>{}, strings->rows) << c.name;
  }
}

}  // namespace
