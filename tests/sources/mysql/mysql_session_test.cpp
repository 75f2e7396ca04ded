/*
 * Checks how MySQL and MariaDB failures become readable sentences, how cell values become text,
 * and how live sessions connect, read rows and get cancelled. The error and cell tests need no
 * server: they feed fixed codes, messages and values to the converters. The live tests open
 * sessions from mysql_input(), and some go through test_bastion() or to small servers started
 * inside the test. The sentence constants at the top serve both groups, so the wording checked
 * offline is also the one a real failed connection or read has to give. Live tests assert that a
 * result holds a value before using it, and several then run a further statement to show that the
 * session still works.
 */
#include "sources/mysql/mysql_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../sql/statement_ends.hpp"
#include "../postgres/silent_server.hpp"
#include "greeting_server.hpp"
#include "mysql_fixture.hpp"
#include "runtime/clock.hpp"
#include "sql/sql.hpp"
#include "support/hostile_tls.hpp"
#include "support/peak_memory.hpp"

using namespace tessary;
using namespace tessary::mysql;
using namespace tessary::testing;

namespace {

// The form with no detail, expected when the error text says that verification failed but not why.
// Its wording has to stay in step with certificate() below, which repeats it with the problem put
// in before the first full stop.
const std::string kCertificate =
    "MySQL/MariaDB: the server's TLS certificate could not be verified. Check the host name, or add the server's "
    "CA certificate.";
// The same with what the TLS library found wrong.
std::string certificate(const std::string& problem) {
  return "MySQL/MariaDB: the server's TLS certificate could not be verified: " + problem +
         ". Check the host name, or add the server's CA certificate.";
}
// Of the sentences here this is the one that advises turning verification off. The hostile TLS
// test searches for "turn off" to prove that a bad certificate never leads to that advice.
const std::string kNoTls =
    "MySQL/MariaDB: this server does not accept TLS. For a local development database, turn off "
    "\"Verify TLS certificate and hostname\".";
const std::string kUnreachable =
    "MySQL/MariaDB could not be reached. Check the host and port, and that the server is "
    "running.";
// The fallback, expected for a default-constructed MysqlError and for a 2002 error whose system
// error number is not one read as unreachable.
const std::string kGeneric =
    "MySQL/MariaDB connection failed or interrupted. Check host, port and trusted TLS "
    "certificate.";
const std::string kInterrupted = "MySQL/MariaDB connection was interrupted before the server finished answering.";
// The 1698 case below reuses this text from character 22 on, which is the length of "MySQL/MariaDB
// (1045): ". A change to that prefix has to change the offset too.
const std::string kLoginDenied =
    "MySQL/MariaDB (1045): Login denied. Check the username, password and host/port. Even with "
    "the correct password, this account must allow TCP connections from this host; socket-only "
    "accounts cannot sign in here.";
// Ends in a full stop so that the detail can follow as a sentence of its own (" Near ... on line
// ..."). The live test compares it as a prefix, because the server there adds its own position.
const std::string kSyntax =
    "MySQL/MariaDB (1064): SQL syntax error. Review the statement for this server's SQL dialect.";

// Runs the same two steps as a real failure, classify and then word, leaving the third argument of
// classify_mysql_error at its default. The one test that needs a greeting without TLS calls the
// pair directly and passes false.
std::string server(unsigned code, const std::string& message) {
  return mysql_error_message(classify_mysql_error(code, message));
}

TEST(MysqlErrorMessage, ServerCodesAndDetails) {
  // Ten characters over the 60 that a quoted detail may keep, so the expected text is 60 times x
  // followed by an ellipsis.
  const std::string seventy(70, 'x');
  struct Case {
    unsigned code;
    std::string message;
    std::string expected;
  } cases[] = {
      {1064,
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'FORM users' at line 1",
       kSyntax + " Near \"FORM users\" on line 1."},
      {1064, "syntax to use near '' at line 1", kSyntax + " Near \"\" on line 1."},
      {1064, "syntax to use near 'FORM users' somewhere", kSyntax},
      {1064, "near '  a\n\t b ' at line  3 ", kSyntax + " Near \"a b\" on line 3."},
      {1146, "Table 'shop.orders' doesn't exist",
       "MySQL/MariaDB (1146): Table or view not found. Check the selected database and table "
       "name, or refresh the schema. Unknown table: shop.orders."},
      {1054, "Unknown column in field list",
       "MySQL/MariaDB (1054): Column not found. Check the column name or refresh the schema."},
      {1054, "Unknown column '" + seventy + "' in 'field list'",
       "MySQL/MariaDB (1054): Column not found. Check the column name or refresh the schema. "
       "Unknown column: " +
           std::string(60, 'x') + "\u2026."},
      {1305, "FUNCTION shop.fmt_money does not exist",
       "MySQL/MariaDB (1305): Function not found. MySQL and MariaDB support different functions "
       "than other databases. Unknown function: shop.fmt_money."},
      {1305, "FUNCTION",
       "MySQL/MariaDB (1305): Function not found. MySQL and MariaDB support different functions "
       "than other databases."},
      {1213, "Deadlock found",
       "MySQL/MariaDB (1213): Transaction stopped because of a deadlock. Retry the transaction."},
      {1062, "Duplicate entry '1' for key 'PRIMARY'",
       "MySQL/MariaDB (1062): A row repeats a unique key. Key PRIMARY already holds 1."},
      {1062, "Duplicate entry 'it's  a\nname' for key 'shop.uk_name'",
       "MySQL/MariaDB (1062): A row repeats a unique key. Key shop.uk_name already holds it's a name."},
      {1062, "Duplicate entry '" + seventy + "' for key 'k'",
       "MySQL/MariaDB (1062): A row repeats a unique key. Key k already holds " + std::string(60, 'x') + "\u2026."},
      {1062, "Duplicate key in table", "MySQL/MariaDB (1062): A row repeats a unique key."},
      {1048, "Column 'a' cannot be null",
       "MySQL/MariaDB (1048): The server rejected this operation. Check SQL syntax, account "
       "permissions and server limits."},
      {1045, "Access denied for user 'u'@'h' (using password: YES)", kLoginDenied},
      {1698, "Access denied", "MySQL/MariaDB (1698): " + kLoginDenied.substr(22)},
  };
  for (const auto& c : cases) EXPECT_EQ(server(c.code, c.message), c.expected) << c.message;
}

// The column of a value the server refused, read from the end of its error, after the value it
// quotes (which may itself look like a column's part).
TEST(MysqlErrorMessage, TheColumnOfARefusedValue) {
  // Every message here has to give the bare name qty, whichever way it is quoted:
  // `shop`.`items`.`qty` loses its database and table. Code 1048 has a shape of its own, with the
  // column at the start and no row number.
  const std::pair<unsigned, std::string> named[] = {
      {1264, "Out of range value for column 'qty' at row 1"},
      {1366, "Incorrect integer value: 'x' for column `shop`.`items`.`qty` at row 1"},
      {1366, "Incorrect integer value: 'x' for column 'qty' at row 1"},
      {1366, "Incorrect integer value: 'a for column 'id' at row 1' for column `shop`.`items`.`qty` at row 1"},
      {1292, "Incorrect date value: '2024-13-01' for column `shop`.`items`.`qty` at row 1"},
      {1406, "Data too long for column 'qty' at row 1"},
      {1265, "Data truncated for column 'qty' at row 1"},
      {1048, "Column 'qty' cannot be null"},
  };
  for (const auto& [code, message] : named) {
    EXPECT_EQ(mysql_error_column(classify_mysql_error(code, message)), std::optional<std::string>("qty")) << message;
  }
  // These must give no column. The 1054 message does quote qty, but it complains of a name in the
  // statement and not of a value refused for a column; the 1062 message names a key.
  const std::pair<unsigned, std::string> unnamed[] = {
      {1292, "Truncated incorrect DOUBLE value: 'x'"},
      {1062, "Duplicate entry '1' for key 'PRIMARY'"},
      {1054, "Unknown column 'qty' in 'field list'"},
      {1264, "Out of range value"},
  };
  for (const auto& [code, message] : unnamed) {
    EXPECT_EQ(mysql_error_column(classify_mysql_error(code, message)), std::nullopt) << message;
  }
  EXPECT_EQ(mysql_error_column(classify_mysql_error(2013, "Lost connection to server during query")), std::nullopt);
}

TEST(MysqlErrorMessage, ClientErrors) {
  // A TLS failure where the greeting offered no TLS is TLS required and not offered.
  EXPECT_EQ(mysql_error_message(classify_mysql_error(
                2026, "SSL connection error: SSL is required, but the server does not support it", false)),
            kNoTls);
  // Two wordings of a failed verification must both be recognised from the text, since code 2026
  // also covers other TLS failures, such as the missing TLS support above.
  EXPECT_EQ(server(2026, "TLS/SSL error: certificate verify failed"), kCertificate);
  EXPECT_EQ(server(2026, "TLS/SSL error: Validation of SSL server certificate failed"), kCertificate);
  EXPECT_EQ(server(2002, "Can't connect to server on '127.0.0.1' (111)"), kUnreachable);
  EXPECT_EQ(server(2002, "Can't connect to server on '10.1.1.1' (110)"), kUnreachable);
  EXPECT_EQ(server(2005, "Unknown server host 'nowhere.invalid' (-2)"), kUnreachable);
  // The same code 2002 as the unreachable cases, so the code alone does not decide: the number in
  // parentheses does. 111 and 110 give the unreachable sentence, 13 falls back to the generic one.
  EXPECT_EQ(server(2002, "Can't connect to server on 'x' (13)"), kGeneric);
  // A connection that ended under the exchange was interrupted: no setting of it is to blame.
  EXPECT_EQ(server(2013, "Lost connection to server during query"), kInterrupted);
  EXPECT_EQ(server(2006, "Server has gone away"), kInterrupted);
  EXPECT_EQ(server(2055, "Lost connection to server at 'reading', system error: 104"), kInterrupted);
  EXPECT_EQ(mysql_error_message(MysqlError{}), kGeneric);
  // A packet refused for its size names the bound.
  EXPECT_EQ(mysql_error_message(mysql_packet_too_large(16777216)),
            "MySQL/MariaDB: the server's answer holds a packet larger than the 16 MiB this read accepts, so the "
            "read was stopped.");
  // 1073741824 is 1024 x 1024 x 1024, so it is told as 1 GiB and not as 1024 MiB.
  EXPECT_EQ(mysql_error_message(mysql_packet_too_large(1073741824)),
            "MySQL/MariaDB: the server's answer holds a packet larger than the 1 GiB this read accepts, so the "
            "read was stopped.");
  // Not a whole number of MiB, so the bound is given in bytes and not rounded to a figure that
  // would be slightly wrong.
  EXPECT_EQ(mysql_error_message(mysql_packet_too_large(1000001)),
            "MySQL/MariaDB: the server's answer holds a packet larger than the 1000001 bytes this read accepts, so "
            "the read was stopped.");
}

// Only the server's refusal of a statement leaves its connection in order; a connection the
// server reports killed (1927) does not.
TEST(MysqlErrorMessage, WhichFailuresKeepTheConnection) {
  struct {
    unsigned code;
    const char* message;
    bool keeps;
  } cases[] = {{1146, "Table 't' doesn't exist", true}, {1205, "Lock wait timeout exceeded", true},
               {1927, "Connection was killed", false}, {2013, "Lost connection to server during query", false},
               {2006, "Server has gone away", false},  {2026, "TLS/SSL error: unexpected eof while reading", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(mysql_error_keeps_connection(classify_mysql_error(c.code, c.message)), c.keeps) << c.code;
  }
}

TEST(MysqlCells, TypesAndTexts) {
  // The arguments are sign, days, hours, minutes, seconds and microseconds. Days are folded into
  // the hours: 3 x 24 + 4 = 76. The hours take no leading zero (5:03:07), and a fraction appears
  // only when it is not zero, then with six digits, so 20 microseconds read .000020.
  EXPECT_EQ(mysql_time_text(false, 3, 4, 0, 0, 0), "76:00:00");
  EXPECT_EQ(mysql_time_text(true, 1, 2, 0, 0, 0), "-26:00:00");
  EXPECT_EQ(mysql_time_text(false, 0, 5, 3, 7, 0), "5:03:07");
  EXPECT_EQ(mysql_time_text(true, 0, 838, 59, 59, 0), "-838:59:59");
  EXPECT_EQ(mysql_time_text(false, 0, 0, 0, 1, 20), "0:00:01.000020");
  EXPECT_EQ(mysql_datetime_text(false, 2024, 1, 31, 8, 5, 9, 500), "2024-01-31 08:05:09.000500");
  EXPECT_EQ(mysql_datetime_text(false, 2024, 1, 31, 8, 5, 9, 0), "2024-01-31 08:05:09");
  // The first argument asks for the date alone, so the time is left out even though it is passed.
  // The year is padded to four digits: 24 becomes 0024 and is not taken for 2024.
  EXPECT_EQ(mysql_datetime_text(true, 24, 1, 31, 0, 0, 0, 0), "0024-01-31");
  // The flag marks a single-precision value. 0.1f widened to double is about 0.100000001490116, so
  // without the flag the text would show digits that the column never held.
  EXPECT_EQ(mysql_double_text(0.1f, true), "0.1");
  EXPECT_EQ(mysql_double_text(1e20, false), "100000000000000000000");
  EXPECT_EQ(mysql_double_text(-2.5, false), "-2.5");
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and b is one. The lone 0xFF gives one replacement character, and the three-byte sequence cut
  // after two bytes (E2 82) gives one as well, not two.
  EXPECT_EQ(mysql_utf8_lossy("a\xff" "b\xe2\x82"), "a\uFFFDb\uFFFD");
  struct {
    unsigned code;
    const char* type;
  } types[] = {{0, "numeric"}, {246, "numeric"}, {1, "bigint"}, {9, "bigint"}, {4, "real"},
               {7, "timestamp"}, {12, "timestamp"}, {10, "date"}, {14, "date"}, {11, "time"},
               {13, "text"}, {245, "text"}, {252, "text"}, {255, "text"}, {99, "text"}};
  for (const auto& t : types) EXPECT_EQ(mysql_data_type(t.code), t.type) << t.code;
}

// ---- Against the test server ---------------------------------------------------------------

TEST(MysqlConnect, VerifiedTlsDirectAndThroughSsh) {
  auto in = mysql_input();
  auto direct = open_mysql_session(in);
  ASSERT_TRUE(direct) << direct.error();
  // The server reports this status as empty on an unencrypted connection, so a value in the second
  // column proves that TLS is really in use and was not silently skipped.
  auto cipher = mysql_query_rows(*direct, "SHOW SESSION STATUS LIKE 'Ssl_cipher'", {}, 1, 4096);
  ASSERT_TRUE(cipher) << cipher.error();
  ASSERT_EQ(cipher->rows.size(), 1u);
  EXPECT_FALSE(cipher->rows[0][1].value_or("").empty());

  auto tunnelled = in;
  tunnelled.ssh = test_bastion();
  auto through = open_mysql_session(tunnelled);
  ASSERT_TRUE(through) << through.error();
  // Checks two things set for the session when it is opened: the configured database is selected,
  // and a statement waiting for a row lock gives up after 2 seconds.
  auto db = mysql_query_rows(*through, "SELECT DATABASE(), @@innodb_lock_wait_timeout", {}, 1, 4096);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->rows[0][0], in.database);
  EXPECT_EQ(db->rows[0][1], "2");
}

TEST(MysqlConnect, FailuresGiveTheirSentences) {
  auto in = mysql_input();
  const std::string untrusted = certificate("it is not signed by a certificate authority this computer trusts");
  auto no_ca = in;
  no_ca.ca_certificate = " \n\t ";  // blank counts as absent: only the system roots
  EXPECT_EQ(connect_mysql(no_ca, true).error(), untrusted);

  auto tunnelled_no_ca = no_ca;
  tunnelled_no_ca.ssh = test_bastion();
  EXPECT_EQ(connect_mysql(tunnelled_no_ca, true).error(), untrusted);

  // Through the tunnel the certificate must name the configured host, not 127.0.0.1: "127.1"
  // reaches the same server (the bastion reads it as 127.0.0.1) but is not a name it carries.
  auto wrong_name = in;
  wrong_name.host = "127.1";
  wrong_name.ssh = test_bastion();
  wrong_name.ssh->host = service_env("SSH_HOST");
  EXPECT_EQ(connect_mysql(wrong_name, true).error(), certificate("it is made out to another host name"));

  auto wrong_password = in;
  // Built from the real password so that it is certain to differ from it. The search below then
  // makes sure that the rejected password does not appear in the sentence shown to the user.
  wrong_password.password = "not-" + in.password;
  auto denied = connect_mysql(wrong_password, true);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), kLoginDenied);
  EXPECT_EQ(denied.error().find(wrong_password.password), std::string::npos);

  PlainGreetingServer plain;
  auto to_plain = in;
  to_plain.port = plain.port();
  EXPECT_EQ(connect_mysql(to_plain, true).error(), kNoTls);
  to_plain.ssh = test_bastion();
  EXPECT_EQ(connect_mysql(to_plain, true).error(), kNoTls);

  auto refused = in;
  {
    // Started only to get a port number. The server ends with this block, so by the time of the
    // connection attempt nothing listens on that port and the connection is refused.
    SilentServer s;
    refused.port = s.port();
  }
  EXPECT_EQ(connect_mysql(refused, true).error(), kUnreachable);

  auto no_db = in;
  no_db.database = "";
  auto session = open_mysql_session(no_db);
  ASSERT_TRUE(session) << session.error();
  // Signing in without a default database succeeds; the lack shows only when a statement names a
  // table without its database, and then as the server's own error 1046.
  auto unqualified = mysql_query_rows(*session, "SELECT * FROM some_table", {}, 1, 1024);
  ASSERT_FALSE(unqualified);
  EXPECT_TRUE(unqualified.error().starts_with("MySQL/MariaDB (1046): No default database"));
}

// Hostile servers that offer TLS: a certificate that does not verify says what is wrong with it
// and never advises turning verification off; a handshake cut midway says the connection was
// interrupted, never that a certificate failed; directly and through the SSH tunnel alike.
TEST(MysqlConnect, CertificateFailuresAreToldFromACutHandshake) {
  using Fault = HostileTlsServer::Fault;
  using Kind = sources::ConnectionFailureKind;
  const HostileCertificates certs = make_hostile_certificates();
  const struct {
    const char* name;
    Fault fault;
    TlsIdentity identity;
    std::string sentence;
    Kind kind;
  } cases[] = {
      {"wrong name", Fault::kCertificate, certs.wrong_name, certificate("it is made out to another host name"),
       Kind::kTlsCertificate},
      {"untrusted", Fault::kCertificate, certs.untrusted,
       certificate("it is not signed by a certificate authority this computer trusts"), Kind::kTlsCertificate},
      {"not yet valid", Fault::kCertificate, certs.not_yet_valid, certificate("it is not valid yet"),
       Kind::kTlsCertificate},
      {"cut handshake", Fault::kCutHandshake, {}, kInterrupted, Kind::kOther},
  };
  for (const auto& c : cases) {
    // One server takes both the direct and the tunnelled attempt of a case, which is why the fault
    // count is checked after the inner loop.
    HostileTlsServer server(HostileTlsServer::mysql_greeting(), c.fault, c.identity);
    for (const bool tunnelled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tunnelled ? " through SSH" : ""));
      wire::ConnectionInput in;
      in.source = wire::Source::kMariadb;
      in.host = "localhost";
      in.port = server.port();
      in.database = "nowhere";
      in.user = "nobody";
      // The account and database are made up on purpose. The TLS handshake comes before the login,
      // so these cases end before any credentials would be sent.
      in.password = "nothing";
      in.tls = true;
      in.ca_certificate = certs.trusted_ca_pem;
      if (tunnelled) in.ssh = test_bastion();
      auto r = connect_mysql_or_failure(in, true);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sentence, c.sentence);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().sentence.find("turn off"), std::string::npos);
    }
    // At least one fault for each of the two attempts. Without this check, an attempt that failed
    // earlier, before the server played its fault, could go unnoticed.
    EXPECT_GE(server.faults(), 2);
  }
}

// The server ends comments, literals and names where the statement-end table says: a text is
// one statement exactly when the server prepares it (a prepared statement is never two).
TEST(MysqlRows, TheServerEndsStatementsWhereTheTableSays) {
  // One session serves the whole table, so a text the server refuses must also leave the
  // connection fit for the next case.
  auto s = open_mysql_session(mysql_input());
  ASSERT_TRUE(s) << s.error();
  for (const auto& c : sqltest::statement_end_cases()) {
    if (c.mysql == sqltest::kNotAsked) continue;
    auto r = collect_mysql_rows(*s, c.text, {}, 10, 4096);
    EXPECT_EQ(static_cast<bool>(r), c.mysql == 1) << c.text << (r ? "" : "\n" + r.error());
  }
}

// The MySQL dialect's forms run on the server as written and as printed, with the same answer.
TEST(MysqlRows, DialectFormsRunAsWrittenAndAsPrinted) {
  const std::string t = unique_name("forms");
  mysql_exec(mysql_input(), "CREATE TABLE " + t + " (a INT, b VARCHAR(8)) ENGINE=InnoDB");
  // The value 2 appears twice in column a so that grouping and DISTINCT have something to do: the
  // sums per group are 1 and 4, and DISTINCT returns two rows out of three.
  mysql_exec(mysql_input(), "INSERT INTO " + t + " VALUES (1, 'x'), (2, 'y'), (2, 'z')");
  auto s = open_mysql_session(mysql_input());
  ASSERT_TRUE(s) << s.error();
  // The order matters: the first statement sets @n to 0 and the second counts on from there. User
  // variables belong to the session, so all the forms have to run on the same one.
  for (const std::string& sql : std::vector<std::string>{
           "SELECT (@n := 0) AS start",
           "SELECT (@n := @n + 1) AS n, a FROM " + t + " ORDER BY b",
           "SELECT * FROM ((SELECT a, sum(a) AS s FROM " + t + " GROUP BY a) d) ORDER BY a",
           "SELECT CASE BINARY \"b\" WHEN \"B\" THEN 1 WHEN \"b\" THEN 2 END, BINARY 'a' = 'A'",
           "SELECT _latin1'a', _utf8mb4 'b', _binary X'41'",
           "SELECT SQL_CALC_FOUND_ROWS DISTINCT a FROM " + t + " ORDER BY a",
       }) {
    auto ours = sql::parse_statements(sql, sql::Dialect::MySql);
    ASSERT_TRUE(ours) << sql << "\n" << ours.error().message;
    const std::string printed = sql::print(ours->at(0), sql::Dialect::MySql);
    auto written = collect_mysql_rows(*s, sql, {}, 100, 1 << 16);
    ASSERT_TRUE(written) << sql << "\n" << written.error();
    // The written form has just raised @n from 0 to 3 over the three rows. Without this reset the
    // printed form would answer 4, 5, 6 where the written one gave 1, 2, 3, and the comparison
    // would fail though the print is right.
    if (sql.find("@n + 1") != std::string::npos) {
      ASSERT_TRUE(collect_mysql_rows(*s, "SELECT (@n := 0)", {}, 1, 64));
    }
    auto again = collect_mysql_rows(*s, printed, {}, 100, 1 << 16);
    ASSERT_TRUE(again) << printed << "\n" << again.error();
    // Two empty answers would compare equal and prove nothing, so each form must return rows.
    EXPECT_FALSE(written->rows.empty()) << sql;
    EXPECT_EQ(again->rows, written->rows) << printed;
  }
  mysql_exec(mysql_input(), "DROP TABLE " + t);
}

TEST(MysqlRows, CellsLimitsAndResultSets) {
  auto in = mysql_input();
  auto s = open_mysql_session(in);
  ASSERT_TRUE(s) << s.error();
  auto r = mysql_query_rows(
      *s,
      "SELECT CAST('2024-01-31' AS DATE) d, CAST('2024-01-31 08:05:09.000500' AS DATETIME(6)) dt, "
      "CAST('76:00:00' AS TIME) t, CAST('-26:00:00' AS TIME) neg, CAST(12.50 AS DECIMAL(6,2)) n, "
      "NULL z, X'61FF62' b, CAST(18446744073709551615 AS UNSIGNED) u, ? p, ? q, 0.25e0 f",
      {std::string("ab"), std::nullopt}, 10, 1 << 20);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rows.size(), 1u);
  // The unsigned value is the largest that 64 bits hold and would turn negative if read as signed.
  // The byte FF is not valid UTF-8 and becomes a replacement character. The two placeholders
  // return the bound text and the bound NULL.
  const wire::Row expected = {"2024-01-31",  "2024-01-31 08:05:09.000500", "76:00:00",
                              "-26:00:00",   "12.50",  std::nullopt, "a\uFFFDb",
                              "18446744073709551615", "ab", std::nullopt, "0.25"};
  EXPECT_EQ(r->rows[0], expected);
  std::vector<std::string> types;
  for (const auto& c : r->columns) types.push_back(c.data_type);
  EXPECT_EQ(types, (std::vector<std::string>{"date", "timestamp", "time", "time", "numeric",
                                             "text", "text", "bigint", "text", "text", "real"}));
  // The key comes from the column's position, counted from zero, while the name is the alias from
  // the statement.
  EXPECT_EQ(r->columns[1].key, "c1");
  EXPECT_EQ(r->columns[1].name, "dt");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->returned_rows, 1u);

  // Limits: the second row is refused by the row cap; a first row above the byte cap is refused
  // whole, its big value received and dropped; the session takes the next statement.
  auto two = mysql_query_rows(*s, "SELECT 1 UNION ALL SELECT 2", {}, 1, 1024);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->rows.size(), 1u);
  EXPECT_TRUE(two->truncated);
  auto big = mysql_query_rows(*s, "SELECT REPEAT('x', 5000) UNION ALL SELECT 'y'", {}, 10, 1000);
  ASSERT_TRUE(big) << big.error();
  // The second row, 'y', would fit in the 1000 bytes but is not kept either: the result ends at
  // the first row that does not fit.
  EXPECT_TRUE(big->rows.empty());
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->result_bytes, 0u);
  auto whole = mysql_query_rows(*s, "SELECT REPEAT('x', 5000)", {}, 10, 1 << 20);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->rows[0][0]->size(), 5000u);
  EXPECT_EQ(whole->result_bytes, 5000u);
  // Values longer than the column's buffer, row after row, growing past what the buffer grew to
  // and shrinking again, a broken byte among them: each arrives whole.
  auto longer = mysql_query_rows(*s,
                                 "SELECT REPEAT('a', 300) v UNION ALL SELECT CONCAT(REPEAT('b', 299), "
                                 "X'FF') UNION ALL SELECT REPEAT('c', 2000) UNION ALL SELECT 'd' "
                                 "UNION ALL SELECT REPEAT('e', 700)",
                                 {}, 10, 1 << 20);
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(longer->rows, (std::vector<wire::Row>{{std::string(300, 'a')},
                                                  {std::string(299, 'b') + "\uFFFD"},
                                                  {std::string(2000, 'c')},
                                                  {"d"},
                                                  {std::string(700, 'e')}}));

  // Statements without rows report their count; several statements in one text never run.
  const std::string table = unique_name("rows");
  ASSERT_TRUE(run_mysql_statement(*s, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v INT)"));
  auto ins = mysql_query_rows(*s, "INSERT INTO " + table + " VALUES (1, 1), (2, 2), (3, 3)", {},
                              1, 1024);
  ASSERT_TRUE(ins) << ins.error();
  EXPECT_TRUE(ins->columns.empty());
  EXPECT_EQ(ins->affected_rows, "3");
  // Found rows: an update to the same values still counts the matched row.
  auto same = mysql_query_rows(*s, "UPDATE " + table + " SET v = 1 WHERE id = 1", {}, 1, 1024);
  ASSERT_TRUE(same) << same.error();
  // The row already holds v = 1, so a count of changed rows would be 0. The answer 1 is the count
  // of rows matched.
  EXPECT_EQ(same->affected_rows, "1");
  auto multi = run_mysql_statement(*s, "SELECT 1; SELECT 2");
  ASSERT_FALSE(multi);
  EXPECT_TRUE(multi.error().starts_with(kSyntax)) << multi.error();
  EXPECT_FALSE(mysql_query_rows(*s, "SELECT 1; DROP TABLE " + table, {}, 1, 1024));
  // Also shows that the DROP hidden behind the semicolon above did not run, since the table must
  // still be there to be dropped.
  ASSERT_TRUE(run_mysql_statement(*s, "DROP TABLE " + table));

  // A procedure's several result sets: the first is answered, the rest discarded.
  const std::string proc = unique_name("proc");
  ASSERT_TRUE(run_mysql_statement(*s, "CREATE PROCEDURE " + proc +
                                          "() BEGIN SELECT 'first'; SELECT 'second'; END"));
  auto call = mysql_query_rows(*s, "CALL " + proc + "()", {}, 10, 1024);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->rows, (std::vector<wire::Row>{{"first"}}));
  // Unread result sets would make the client refuse the next command, so this answer proves that
  // the procedure's second set and its final status were taken off the connection.
  auto after = mysql_query_rows(*s, "SELECT 'next'", {}, 10, 1024);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->rows[0][0], "next");
  ASSERT_TRUE(run_mysql_statement(*s, "DROP PROCEDURE " + proc));
}

// A read that is not drained refuses a row that can never be kept by its packet's size, before
// the client takes any of it in (a row at the cap whose 100 integers take more room on the wire
// than as text still arrives; one byte past the cap does not), in both forms of its rows. A
// connection killed while the rows arrive still fails the read: it never passes for a cut.
TEST(MysqlRows, AnUndrainedReadRefusesRowsByTheirPacket) {
  auto in = mysql_input();
  std::string zeros;
  // Each column adds one digit of text, so the first case counts 900 + 100 = 1000 bytes, exactly
  // the cap, although its packet is larger because it also carries lengths.
  for (int i = 0; i < 100; ++i) zeros += ", CAST(0 AS SIGNED)";
  struct Case {
    std::string sql;
    bool kept;
  };
  const Case cases[] = {
      {"SELECT REPEAT('y', 900)" + zeros, true},
      {"SELECT REPEAT('z', 1001)", false},
      {"SELECT REPEAT('x', 5000000)", false},
  };
  for (const bool packed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql.substr(0, 30) + (packed ? " packed" : ""));
      // A fresh session for each case, so that nothing an undrained read leaves unread on the
      // connection can reach the next one.
      auto s = open_mysql_session(in);
      ASSERT_TRUE(s) << s.error();
      auto r = collect_mysql_rows_undrained(*s, c.sql, 10, 1000, packed);
      ASSERT_TRUE(r) << r.error().sentence;
      // A refused row is not an error: the read succeeds, holds no rows and is marked truncated.
      EXPECT_EQ(r->truncated, !c.kept);
      EXPECT_EQ(r->returned_rows, c.kept ? 1u : 0u);
      EXPECT_EQ(r->result_bytes, c.kept ? 1000u : 0u);
    }
  }
  auto s = open_mysql_session(in);
  ASSERT_TRUE(s) << s.error();
  const std::string thread = std::to_string(s->connection_id());
  std::thread killer([&] {
    // Waits up to 800 x 25 ms, about 20 seconds plus the queries, for the reading session to be
    // inside SLEEP. The kill is sent even if that state is never seen, so the read cannot hang on
    // it.
    for (int i = 0; i < 800; ++i) {
      if (mysql_scalar(in, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + thread +
                               " AND state = 'User sleep'") == "1") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    mysql_exec(in, "KILL CONNECTION " + thread);
  });
  // The first row sleeps 0 seconds and the second 30, so the kill arrives between them. The first
  // row's 100000 bytes are far below the 1 MiB cap, so a size limit cannot be what ends the read.
  auto killed = collect_mysql_rows_undrained(*s, "SELECT REPEAT('r', 100000), SLEEP(IF(seq = 1, 0, 30)) FROM seq_1_to_2",
                                             10, 1 << 20, true);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  killer.join();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().sentence, kInterrupted);
}

// A drained read (a query session's statement, a browse page, an edit's check) reads past a row
// it cannot keep, so the row's packet comes in whole; nothing more of it is made. The bound is
// met exactly, a NULL counting 4 and the rows before counting too; and a value of 15 MiB (one
// packet) raises the read's peak by about its size once, where the client's buffer, a whole copy
// and the cell's text held it three times; the session then goes on.
TEST(MysqlRows, ADrainedReadCopiesNoRowItCannotKeep) {
  auto in = mysql_input();
  struct Case {
    std::string sql;
    uint64_t kept;
    bool truncated;
  };
  // With the cap at 1000, 996 + 4 for the NULL fits exactly and 997 + 4 does not. Three rows of
  // 500 keep two. In the last case the first row is kept, the second is too large, and the small
  // third is not kept although it would fit.
  const Case cases[] = {
      {"SELECT REPEAT('y', 1000)", 1, false},
      {"SELECT REPEAT('y', 1001)", 0, true},
      {"SELECT REPEAT('y', 996), NULL", 1, false},
      {"SELECT REPEAT('y', 997), NULL", 0, true},
      {"SELECT REPEAT('y', 500) FROM seq_1_to_3", 2, true},
      {"SELECT IF(seq = 2, REPEAT('y', 5000000), 'a') FROM seq_1_to_3", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = open_mysql_session(in);
    ASSERT_TRUE(s) << s.error();
    auto r = collect_mysql_rows_typed(*s, c.sql, {}, 10, 1000);
    ASSERT_TRUE(r) << r.error().sentence;
    EXPECT_EQ(r->returned_rows, c.kept);
    EXPECT_EQ(r->truncated, c.truncated);
    auto next = mysql_query_rows(*s, "SELECT 7", {}, 1, 100);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->rows, (std::vector<wire::Row>{{"7"}}));
  }
  constexpr int64_t kValueMib = 15;
  const std::string big = "SELECT REPEAT('x', " + std::to_string(kValueMib << 20) + ") AS v";
  for (const bool typed : {true, false}) {
    SCOPED_TRACE(typed ? "a session's statement" : "a browse page's read");
    auto s = open_mysql_session(in);
    ASSERT_TRUE(s) << s.error();
    // The order matters: the session is already open, so its own memory is not counted, and the
    // peak is reset before the starting size is read.
    ASSERT_TRUE(reset_peak_memory());
    const int64_t rss = status_kib("VmRSS:");
    // The two readers report errors of different types, so the lambda reduces a failure to an
    // empty optional and lets one set of checks serve both.
    auto read = [&]() -> std::optional<wire::QueryResult> {
      if (typed) {
        auto r = collect_mysql_rows_typed(*s, big, {}, 100, 2097152);
        return r ? std::optional(std::move(*r)) : std::nullopt;
      }
      auto r = mysql_query_rows(*s, big, {}, 100, 2097152);
      return r ? std::optional(std::move(*r)) : std::nullopt;
    };
    const auto r = read();
    const int64_t rose = peak_mib_since(rss);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->rows.empty());
    EXPECT_TRUE(r->truncated);
    // One copy of the value is 15 MiB and two are 30, so the limit leaves room for a single copy
    // and some overhead but not for a second whole one.
    EXPECT_LT(rose, 2 * kValueMib);
    auto next = mysql_query_rows(*s, "SELECT 7", {}, 1, 100);
    ASSERT_TRUE(next) << next.error();
  }
}

TEST(MysqlCancel, KillsEndedAndSilentTargets) {
  auto in = mysql_input();
  uint32_t ended = 0;
  {
    auto s = open_mysql_session(in);
    ASSERT_TRUE(s) << s.error();
    ended = s->connection_id();
  }
  // The connection is gone (or going): the kill of an unknown thread counts as done.
  auto gone = cancel_mysql_query(in, ended);
  EXPECT_TRUE(gone) << gone.error();

  SilentServer silent;
  auto to_silent = in;
  to_silent.port = silent.port();
  const auto before = std::chrono::steady_clock::now();
  auto unconfirmed = cancel_mysql_query(to_silent, 42);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "MySQL/MariaDB cancellation could not be confirmed.");
  // Shows that the cancel really waited for an answer before giving up. The bound is a little
  // under two seconds to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1900));
}

TEST(MysqlCancel, ArmedGuardKillsTheSession) {
  auto in = mysql_input();
  auto s = open_mysql_session(in);
  ASSERT_TRUE(s) << s.error();
  const uint32_t id = s->connection_id();
  // Asks through a connection of its own, because the watched session will be busy in SLEEP or
  // already gone.
  auto alive = [&] {
    return mysql_scalar(in, "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                                std::to_string(id));
  };
  { MysqlCancelGuard disarmed(in, id); disarmed.disarm(); }
  EXPECT_EQ(alive(), "1");
  // From here until the join the session belongs to this thread. The result is dropped because the
  // statement is expected to be cut off.
  std::thread sleeper([&] { (void)mysql_query_rows(*s, "SELECT SLEEP(30)", {}, 1, 1024); });
  { MysqlCancelGuard armed(in, id); }
  // The server needs a moment to take a killed session off its list, so the check repeats. The 20
  // seconds are shorter than the 30 of the SLEEP, so the statement cannot simply have run to its
  // end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (alive() != "0" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // EXPECT and not ASSERT, so that a failure still reaches the join, which has to happen before
  // the thread and the session it uses are destroyed.
  EXPECT_EQ(alive(), "0");
  sleeper.join();
}

}  // namespace
