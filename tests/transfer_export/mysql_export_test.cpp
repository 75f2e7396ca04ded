// Full exports from the test MariaDB server (TLS) through tessary-bridge: typed values read back
// by Python, the column types, the limits, the cancel that kills the export's session on the
// server, a completed export that sends no kill, the time-out, and a connection replaced while
// rows stream.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sources/mysql/mysql_fixture.hpp"
#include "transfer_export/export_fixture.hpp"

using namespace tessary;
using namespace std::chrono_literals;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;

namespace mysql_export {

// Each test works in a database of its own: SetUp creates and fills it and TearDown drops it.
// Set-up and checks go straight to the server through admin_, while exports go through
// connection_, so expected results do not depend on the code being tested.
class MysqlExport : public tt::EngineExport {
 protected:
  void SetUp() override {
    EngineExport::SetUp();
    admin_ = tt::mysql_admin_input();
    // The database must exist before admin_ names it, because the server refuses a login that asks
    // for an unknown database.
    tt::mysql_exec(admin_, "CREATE DATABASE `" + db_ + "`");
    admin_.database = db_;
    tt::mysql_exec(admin_, R"SQL(CREATE TABLE typed (
        id INT, amount DECIMAL(10,2), ratio DOUBLE, day DATE, at DATETIME(3), span TIME,
        note VARCHAR(40), payload BLOB))SQL");
    // The rows pick values that are easy to lose: a trailing zero in 12.50, a TIME longer than a
    // day, a negative TIME, characters of two and three UTF-8 bytes, bytes that are not text, and
    // NULL in nearly every column.
    tt::mysql_exec(admin_, "INSERT INTO typed VALUES "
                           "(1, 12.50, 0.1, '2024-01-31', '2024-01-31 08:05:09.250', '26:05:00', "
                           "'caf\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5', X'ff00'), "
                           "(2, NULL, NULL, NULL, NULL, '-01:02:03', NULL, NULL)");
    connection_ = export_.connect(tt::connection_json(admin_));
  }
  void TearDown() override {
    // A failed drop is swallowed so that clean-up does not decide the test's result; the database
    // then stays on the server.
    try {
      tt::mysql_exec(admin_, "DROP DATABASE `" + db_ + "`");
    } catch (...) {
    }
  }
  // An absent value comes back as the text "NULL", which callers compare as an ordinary string.
  std::string scalar(const std::string& sql) { return tt::mysql_scalar(admin_, sql).value_or("NULL"); }
  // Server sessions running a statement that holds `marker`, other than the asking one.
  std::string running(const std::string& marker) {
    // This query's own text contains the marker, so without the CONNECTION_ID() test it would
    // count itself. The marker goes into the LIKE pattern unescaped and should hold no quote, % or
    // _.
    return scalar("SELECT COUNT(*) FROM information_schema.processlist WHERE ID <> CONNECTION_ID() "
                  "AND INFO LIKE '%" + marker + "%'");
  }
  // The general log's id of the session that prepared exactly `sql`.
  std::string logged_session(const std::string& sql) {
    // Quotes are doubled so the statement can sit inside a literal: 'xp2' becomes ''xp2''. MAX
    // over no matching entry is NULL, so an unlogged statement yields "NULL" instead of an id.
    std::string quoted;
    for (char c : sql) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return scalar("SELECT MAX(thread_id) FROM mysql.general_log WHERE command_type = 'Prepare' AND "
                  "CONVERT(argument USING utf8mb4) = '" + quoted + "'");
  }
  // The whole statement is compared, so session 12 does not match a kill of 123, and this
  // look-up's own log entry is not counted.
  std::string kills_of(const std::string& session) {
    return scalar("SELECT COUNT(*) FROM mysql.general_log WHERE argument = 'KILL CONNECTION " + session + "'");
  }
  std::string db_ = tt::unique_name("xp2_export");
  wire::ConnectionInput admin_;
};

}  // namespace mysql_export

using mysql_export::MysqlExport;

TEST_F(MysqlExport, TypedValuesReadBackAndTheirColumnTypes) {
  const std::string sql = "SELECT * FROM typed ORDER BY id";
  Json done = export_.run(request(sql), dir_ / "typed.csv");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["rows"], "2");
  auto [names, rows] = tt::python_read(dir_ / "typed.csv", "csv");
  EXPECT_EQ(names, (std::vector<std::string>{"id", "amount", "ratio", "day", "at", "span", "note", "payload"}));
  // Some values change form on the way out: the three fraction digits of DATETIME(3) become six,
  // the hour in -01:02:03 loses its leading zero, and the BLOB is written as hex digits. NULL
  // reads back as nullopt.
  const tt::Rows want = {
      {"1", "12.50", "0.1", "2024-01-31", "2024-01-31 08:05:09.250000", "26:05:00",
       "caf\xC3\xA9 \xE2\x9C\x93 \xE6\x97\xA5", "ff00"},
      {"2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "-1:02:03", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(rows, want);

  done = export_.run(request(sql, "json"), dir_ / "typed.json");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  Json doc = Json::parse(tt::read_file(dir_ / "typed.json"));
  std::vector<std::string> types;
  for (const auto& c : doc["result"]["columns"]) types.push_back(c["dataType"]);
  // These are the export's own type names, not the server's: INT is reported as bigint, DOUBLE as
  // real, DATETIME as timestamp, and the BLOB as text because its hex form is written.
  EXPECT_EQ(types, (std::vector<std::string>{"bigint", "numeric", "real", "date", "timestamp", "time",
                                             "text", "text"}));
  EXPECT_EQ(tt::python_read(dir_ / "typed.json", "json").second, want);

  // DOUBLE and FLOAT values: the shortest decimal that reads back as the same double or float,
  // never the exact expansion of the binary value (1e300 has 301 digits either way).
  tt::mysql_exec(admin_, "CREATE TABLE floats (id INT, d DOUBLE, f FLOAT)");
  // 1e23 has no exact double; the nearest is 99999999999999991611392, so printing the exact
  // expansion would show here. -2.5e-7 checks that small values are written without an exponent.
  tt::mysql_exec(admin_, "INSERT INTO floats VALUES (1, 1e300, 1e15), (2, 1e23, 0.1), (3, -2.5e-7, 3.4e38)");
  done = export_.run(request("SELECT d, f FROM floats ORDER BY id"), dir_ / "floats.csv");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  const tt::Rows floats = {{"1" + std::string(300, '0'), "1000000000000000"},
                           {"100000000000000000000000", "0.1"},
                           {"-0.00000025", "340000000000000000000000000000000000000"}};
  EXPECT_EQ(tt::python_read(dir_ / "floats.csv", "csv").second, floats);
  // Python floats are doubles, so single() rounds both sides to four bytes before FLOAT values are
  // compared. zip stops at the shorter list; the comparison above has already fixed the number of
  // rows.
  static const std::string kReadBack = R"PY(
import csv, struct, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.reader(f))[1:]
single = lambda v: struct.unpack('f', struct.pack('f', v))[0]
print(all(float(d) == x and single(float(f)) == single(y)
          for (d, f), (x, y) in zip(rows, [(1e300, 1e15), (1e23, 0.1), (-2.5e-7, 3.4e38)])))
)PY";
  EXPECT_EQ(tt::output_of("python3", {"-c", kReadBack, (dir_ / "floats.csv").string()}), "True\n");
}

TEST_F(MysqlExport, RowLimitTimeOutAndFailuresKeepTheDestination) {
  // Exactly 100 rows under a limit of 100 completes; the first case below has one row more and is
  // stopped. The seq_1_to_N tables are generated by MariaDB's Sequence engine, so nothing has to
  // be filled.
  EXPECT_EQ(export_.run(request("SELECT seq FROM seq_1_to_100", "csv", 100), dir_ / "hundred.csv")["status"],
            "completed");
  // An empty message marks the case whose text comes from the server; it is checked for the column
  // name only. A set row limit also means that 100 rows must be reported.
  struct Case {
    std::string sql;
    std::optional<uint64_t> rows, seconds;
    std::string state, message;
  };
  // The join tests 10,000,000,000 pairs and COUNT(*) gives no row until it has finished, so the
  // one-second limit expires while the export is still waiting for its first row.
  const std::vector<Case> cases = {
      {"SELECT seq FROM seq_1_to_101", 100, {}, "limited",
       "Export reached its row limit; the destination was preserved."},
      {"SELECT COUNT(*) FROM seq_1_to_100000 a, seq_1_to_100000 b WHERE a.seq + b.seq = 7", {}, 1, "limited", "Export timed out; the destination was preserved."},
      {"SELECT no_such_column FROM typed", {}, {}, "failed", ""},
  };
  for (const auto& c : cases) {
    Json done = export_.run(request(c.sql, "csv", c.rows, c.seconds), out_ / "dest.csv");
    EXPECT_EQ(done["status"], c.state) << c.sql << done.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(done["message"], c.message) << c.sql;
    }
    if (c.rows) {
      EXPECT_EQ(done["rows"], "100");
    }
    if (c.message.empty()) {
      EXPECT_TRUE(done["message"].get<std::string>().find("no_such_column") != std::string::npos) << done.dump();
      EXPECT_EQ(done["rows"], "0");
    }
    expect_kept();
  }
}

TEST_F(MysqlExport, ACancelKillsTheSessionAndACompletedExportSendsNoKill) {
  // logged_session and kills_of read mysql.general_log, which is filled only when log output goes
  // to TABLE and logging is on. Both settings must precede the first export, or its session cannot
  // be found.
  tt::mysql_exec(tt::mysql_admin_input(), "SET GLOBAL log_output = 'TABLE'");
  tt::mysql_exec(tt::mysql_admin_input(), "SET GLOBAL general_log = 1");

  const std::string complete_sql = "SELECT 'xp2-complete-marker' AS m, seq FROM seq_1_to_10";
  ASSERT_EQ(export_.run(request(complete_sql), dir_ / "done.csv")["status"], "completed");
  const std::string completed = logged_session(complete_sql);
  // Without this check a missing log entry would make the last kill count search for session
  // "NULL", find 0 and pass without proving anything.
  ASSERT_NE(completed, "NULL");

  // A billion rows keep the statement running until the cancel arrives.
  const std::string cancel_sql = "SELECT seq, 'xp2-cancel-marker' AS m FROM seq_1_to_1000000000";
  const std::string job = streaming(request(cancel_sql));
  ASSERT_FALSE(job.empty());
  const auto asked = std::chrono::steady_clock::now();
  cancelled(job);
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - asked < 30s) {
    gone = running("xp2-cancel-marker") == "0";
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_TRUE(gone);
  std::printf("cancel to session gone: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  expect_kept();

  // From here this string hides the inherited cancelled() used above, so a further cancel in this
  // test would need another name.
  const std::string cancelled = logged_session(cancel_sql);
  ASSERT_NE(cancelled, "NULL");
  bool killed = false;
  // The log is polled for at least ten seconds (500 waits of 20 ms), and the count must be exactly
  // one.
  for (int i = 0; i < 500 && !killed; ++i) {
    killed = kills_of(cancelled) == "1";
    if (!killed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(killed);
  // Checked after the other kill has appeared, when the log is known to record kills, so 0 here
  // means that none was sent.
  EXPECT_EQ(kills_of(completed), "0");
  tt::mysql_exec(tt::mysql_admin_input(), "SET GLOBAL general_log = 0");
}

// A value over the 1 MiB value limit is refused for that limit without the bridge holding it
// twice: a value the client's packet bound lets in is refused by its length before it is copied,
// and one far over it (128 MiB) ends the read at the bound, so the peak grows by far less than
// the value. With more columns than 16 at most a row, not a value, is known to be too large.
TEST_F(MysqlExport, AHugeValueIsRefusedWithoutBeingHeldTwice) {
  constexpr long long kValueMiB = 128;
  std::string wide = "SELECT REPEAT('x', " + std::to_string(kValueMiB << 20) + ") AS v";
  // The loop adds c0 to c15, which with v makes 17 columns, one more than 16.
  for (int i = 0; i < 16; ++i) wide += ", " + std::to_string(i) + " AS c" + std::to_string(i);
  tt::mysql_exec(admin_, "CREATE VIEW just_over AS SELECT 1 AS id, REPEAT('x', 1048577) AS v");
  // v is exactly at the limit, while b is only 524289 bytes but takes 1048578 hex digits. The
  // limit therefore applies to the text that is written, not to the stored bytes.
  tt::mysql_exec(admin_, "CREATE VIEW hex_over AS SELECT 1 AS id, REPEAT('y', 1048576) AS v, "
                         "CAST(REPEAT(X'ff', 524289) AS BINARY) AS b");
  tt::mysql_exec(admin_, "CREATE VIEW huge AS SELECT 1 AS id, REPEAT('x', " + std::to_string(kValueMiB << 20) + ") AS v");
  tt::mysql_exec(admin_, "CREATE VIEW wide AS " + wide);
  // A small export first lets the bridge make its first-use allocations, so they are not counted
  // as growth below.
  ASSERT_EQ(export_.run(request("SELECT 1"), dir_ / "warm.csv")["status"], "completed");
  struct Case {
    std::string sql;
    std::string message;
  };
  constexpr std::string_view kValueLimit = "A value exceeds the 1048576 byte value limit.";
  const std::vector<Case> cases = {
      {"SELECT * FROM just_over", std::string(kValueLimit)},
      {"SELECT * FROM hex_over", std::string(kValueLimit)},
      {"SELECT * FROM huge", std::string(kValueLimit)},
      {"SELECT * FROM wide", "An export row exceeded its memory bound."},
  };
  for (const auto& c : cases) {
    Json done;
    const long long grown = export_.peak_growth_mib(request(c.sql, "json"), out_ / "huge.json", done);
    EXPECT_EQ(done["status"], "limited") << c.sql.substr(0, 60) << done.dump();
    EXPECT_EQ(done["message"], c.message) << c.sql.substr(0, 60);
    std::printf("bridge peak growth: %lld MiB (%s)\n", grown, c.sql.substr(0, 50).c_str());
    // The bound is 64 MiB; holding the 128 MiB value even once would exceed it.
    EXPECT_LT(grown, kValueMiB / 2) << c.sql.substr(0, 60);
    expect_kept();
  }
}

// A plain TEST, so the fixture's database and bridge connection are not set up. The 20,000,000
// generated rows keep the stream going while the connection is replaced.
TEST(MysqlExportInProcess, AConnectionReplacedWhileRowsStream) {
  tt::expect_replaced_connection_fails_the_export(tt::mysql_input(), "SELECT seq, 'row' FROM seq_1_to_20000000");
}
