// SQL Server connections and the manual statement runner against the TDS test server: what each
// run sends (the server's request log), what it answers, and how it fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "runtime/cancel_signal.hpp"
#include "support/connect_failure_kinds.hpp"
#include "support/float_judge.hpp"
#include "sources/connector.hpp"
#include "sources/dispatch/dispatch.hpp"
#include "sources/sqlserver/sqlserver_session.hpp"
#include "support/services.hpp"
#include "support/source_paths.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "hostile_tds.hpp"
#include "tds_server.hpp"

using namespace tessary;
using namespace tessary::testing::sqlserver;
namespace rt = tessary::runtime;
using json = nlohmann::json;

namespace {

TdsServer& server() { return shared_tds_server(); }

// The certificate sentence, with what the TLS library found wrong.
std::string certificate(const std::string& problem) {
  return "SQL Server: the server's TLS certificate could not be verified: " + problem +
         ". Check the host name, or add the server's CA certificate.";
}
const std::string kUntrusted = certificate("it is not signed by a certificate authority this computer trusts");

Result<wire::QueryResult> run(const std::string& sql, wire::StatementMode mode, const wire::ConnectionInput& in,
                              bool describe = false) {
  auto pair = rt::make_cancel_signal();
  return sources::run_source_query(sql, mode, pair.watcher, in, describe, false);
}

std::vector<std::string> texts(const wire::QueryResult& r, size_t column) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row[column].value_or("<null>"));
  return out;
}

class SqlserverServer : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
};

TEST_F(SqlserverServer, ConnectsOverVerifiedTlsAndWordsEachConnectFailure) {
  auto ok = run("SELECT 1 AS one", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->rows.size(), 1u);
  EXPECT_EQ(ok->rows[0][0], "1");
  EXPECT_EQ(ok->columns[0].name, "one");
  for (const auto& r : server().requests()) {
    if (r["kind"] == "login") {
      EXPECT_TRUE(r["encrypted"].get<bool>());
    }
  }

  auto no_ca = server().input();
  no_ca.ca_certificate.reset();
  auto untrusted = run("SELECT 1", wire::StatementMode::kRead, no_ca);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), kUntrusted);

  auto wrong = server().input();
  wrong.password = "not-the-password-77";
  auto denied = run("SELECT 1", wire::StatementMode::kRead, wrong);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(),
            "SQL Server login denied (18456). Check credentials and enable SQL authentication for this account.");
  EXPECT_EQ(server().requests().dump().find("not-the-password-77"), std::string::npos);

  auto other_db = server().input();
  other_db.database = "elsewhere";
  auto no_db = run("SELECT 1", wire::StatementMode::kRead, other_db);
  ASSERT_FALSE(no_db.has_value());
  EXPECT_EQ(no_db.error(), "SQL Server cannot open this database (4060). Check its name and account access.");

  auto closed = server().input();
  closed.port = 1;
  auto unreachable = run("SELECT 1", wire::StatementMode::kRead, closed);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), "SQL Server host could not be reached. Check host and port.");

  // A CA of blank text counts as none.
  auto blank = server().input();
  blank.ca_certificate = " \n\t ";
  auto blank_ca = run("SELECT 1", wire::StatementMode::kRead, blank);
  ASSERT_FALSE(blank_ca.has_value());
  EXPECT_TRUE(blank_ca.error().starts_with("SQL Server: the server's TLS certificate")) << blank_ca.error();
}

// A connection check reads through the runner; its failure says why by kind, from the server's
// message numbers and the client's errors, whatever the sentence.
TEST_F(SqlserverServer, ConnectFailuresCarryTheirKind) {
  using Kind = sources::ConnectionFailureKind;
  auto no_ca = server().input();
  no_ca.ca_certificate.reset();
  auto wrong = server().input();
  wrong.password = "not-the-password-77";
  auto other_db = server().input();
  other_db.database = "elsewhere";
  auto closed = server().input();
  closed.port = 1;
  const std::vector<tessary::testing::ConnectFailureCase> cases = {
      {"untrusted certificate", no_ca, Kind::kTlsCertificate},
      {"wrong password", wrong, Kind::kLogin},
      {"unknown database", other_db, Kind::kNoDatabase},
      {"nothing listening", closed, Kind::kRefused},
  };
  tessary::testing::expect_connect_failure_kinds(cases, [](const wire::ConnectionInput& input) {
    auto pair = rt::make_cancel_signal();
    return sources::run_source_statement("SELECT 1", wire::StatementMode::kRead, pair.watcher, nullptr, input, false,
                                         false);
  });
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The trust files lying in the user's shared folder: name prefix to content.
std::set<std::pair<std::string, std::string>> trust_files(const std::filesystem::path& folder) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    out.emplace(e.path().filename().string().substr(0, e.path().filename().string().find('-')), text);
  }
  return out;
}

TEST_F(SqlserverServer, PrivateCaTrustIsWrittenOnceAndTheWholeSetServesAServerOutsideIt) {
  tessary::testing::TempDir runtime_dir;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime_dir.path().string());
  const auto folder = runtime_dir.path() / ("tessary-tls-" + std::to_string(::getuid()));

  // Opens with the same CA share one file holding that CA alone, unchanged.
  for (int i = 0; i < 3; ++i) {
    auto ok = run("SELECT 1", wire::StatementMode::kRead, server().input());
    ASSERT_TRUE(ok.has_value()) << ok.error();
  }
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(trust_files(folder), (std::set<std::pair<std::string, std::string>>{{"bundle", server().ca_pem()}}));

  // A CA the server's certificate does not chain to: the handshake fails with it alone, and the
  // system roots with it are tried next. Here the system roots are a file holding the server's CA.
  const std::string other_ca = tessary::testing::make_test_certificates({"localhost"}).ca_pem;
  const auto roots = runtime_dir.path() / "roots.pem";
  std::ofstream(roots) << server().ca_pem();
  auto other = server().input();
  other.ca_certificate = other_ca;
  {
    ScopedEnv roots_env("SSL_CERT_FILE", roots.string());
    auto ok = run("SELECT 2 AS two", wire::StatementMode::kRead, other);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->rows[0][0], "2");
  }
  std::string combined = server().ca_pem();
  if (combined.back() != '\n') combined += '\n';
  EXPECT_EQ(trust_files(folder), (std::set<std::pair<std::string, std::string>>{{"bundle", server().ca_pem()},
                                                                         {"bundle", other_ca},
                                                                         {"combined", combined + other_ca}}));

  // With the real system roots neither set trusts the server: the TLS sentence, no login.
  server().reset();
  auto untrusted = run("SELECT 1", wire::StatementMode::kRead, other);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), kUntrusted);
  for (const auto& r : server().requests()) EXPECT_NE(r.value("kind", ""), "login");
}

TEST_F(SqlserverServer, ReadRunsInsideARolledBackTransaction) {
  server().exec("DROP TABLE IF EXISTS dbo.items; CREATE TABLE dbo.items(id integer, name text);"
                "INSERT INTO dbo.items VALUES (1, 'one'), (2, NULL);");
  auto r = run("SELECT id, name FROM [dbo].[items] ORDER BY id", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(texts(*r, 1), (std::vector<std::string>{"one", "<null>"}));
  EXPECT_FALSE(r->affected_rows.has_value());
  EXPECT_EQ(server().statements_of(server().last_session()),
            (std::vector<std::string>{"SET LOCK_TIMEOUT 2000; SET XACT_ABORT ON; BEGIN TRANSACTION",
                                      "SELECT id, name FROM [dbo].[items] ORDER BY id", "ROLLBACK TRANSACTION"}));

  // A commit keeps its change and answers no affected rows.
  auto u = run("UPDATE [dbo].[items] SET name = N'two' WHERE id = 2", wire::StatementMode::kCommit, server().input());
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_TRUE(u->columns.empty());
  EXPECT_FALSE(u->affected_rows.has_value());
  EXPECT_EQ(server().statements_of(server().last_session()).back(), "COMMIT TRANSACTION");
  EXPECT_EQ(server().exec("SELECT name FROM dbo.items WHERE id = 2")[0]["values"][0][0], "two");
}

TEST_F(SqlserverServer, ATruncatedReadEndsWithAnAttention) {
  server().exec("DROP TABLE IF EXISTS dbo.many; CREATE TABLE dbo.many(n integer);"
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1001) "
                "INSERT INTO dbo.many SELECT n FROM c;");
  auto r = run("SELECT n FROM dbo.many ORDER BY n", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->rows.size(), 1000u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->rows.back()[0], "1000");
  EXPECT_EQ(server().statements_of(server().last_session()),
            (std::vector<std::string>{"SET LOCK_TIMEOUT 2000; SET XACT_ABORT ON; BEGIN TRANSACTION",
                                      "SELECT n FROM dbo.many ORDER BY n", "<attention>", "ROLLBACK TRANSACTION"}));

  // In commit mode the same read is refused and nothing is committed.
  auto c = run("SELECT n FROM dbo.many ORDER BY n", wire::StatementMode::kCommit, server().input());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "Result exceeded its limit; SQL Server changes rolled back.");
  for (const auto& s : server().statements_of(server().last_session())) EXPECT_NE(s, "COMMIT TRANSACTION");
}

TEST_F(SqlserverServer, ACommitWhoseConnectionDropsIsAnOutcomeToVerify) {
  server().rule({{"match", "COMMIT TRANSACTION"}, {"answer", {{"dropConnection", true}}}});
  auto r = run("SELECT 1", wire::StatementMode::kCommit, server().input());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SQL Server transaction finalization interrupted; verify outcome before retrying.");
}

TEST_F(SqlserverServer, CellsAndLabelsOfTheCommonTypes) {
  const json columns = json::array({
      {{"name", "small"}, {"type", "int2"}},
      {{"name", "flag"}, {"type", "bitn"}},
      {{"name", "bin"}, {"type", "varbinary"}, {"length", 10}},
      {{"name", "dec"}, {"type", "decimal"}, {"precision", 5}, {"scale", 2}},
      {{"name", "dt2"}, {"type", "datetime2"}, {"scale", 6}},
      {{"name", "dto"}, {"type", "datetimeoffset"}, {"scale", 3}},
      {{"name", "r"}, {"type", "flt4"}},
      {{"name", "i"}, {"type", "intn"}, {"length", 4}},
      {{"name", "v"}, {"type", "varchar"}, {"length", 20}},
      {{"name", "g"}, {"type", "guid"}},
      {{"name", "big"}, {"type", "nvarchar"}, {"length", 65535}},
  });
  const json row = json::array({-32768, nullptr, "00ff", "0.50", "2024-02-29 23:59:59.999999",
                                "2024-05-01 09:30:00.25 +05:30", 3.3, 7, "caf\u00e9", "6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                "\u65e5\u672c"});
  server().rule({{"match", "SELECT typed"},
                 {"answer", {{"resultSets", json::array({{{"columns", columns}, {"rows", json::array({row})}}})}}}});
  auto r = run("SELECT typed", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->rows.size(), 1u);
  const std::vector<std::optional<std::string>> expected = {
      "-32768", std::nullopt, "00ff", "0.50", "2024-02-29 23:59:59.999999", "2024-05-01 09:30:00.250+05:30", "3.3", "7",
      "caf\u00e9", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "\u65e5\u672c"};
  EXPECT_EQ(r->rows[0], expected);
  EXPECT_EQ(r->columns[7].data_type, "bigint");
  EXPECT_EQ(r->columns[8].data_type, "bigvarchar");
  EXPECT_EQ(r->columns[3].data_type, "numeric");
  EXPECT_EQ(r->columns[10].key, "c10");
}

// A float or real cell is the shortest decimal that reads back as the same value of its width,
// written out in full (not the exact expansion of the binary value).
TEST_F(SqlserverServer, FloatAndRealCellsAreTheirShortestDecimal) {
  const auto& cases = tessary::testing::float_cases();
  const json columns = json::array({{{"name", "d"}, {"type", "fltn"}, {"length", 8}},
                                    {{"name", "r"}, {"type", "fltn"}, {"length", 4}}});
  json rows = json::array();
  for (const auto& c : cases) {
    const double v = c.number();
    rows.push_back(c.single ? json::array({nullptr, v}) : json::array({v, nullptr}));
  }
  server().rule({{"match", "SELECT floats"},
                 {"answer", {{"resultSets", json::array({{{"columns", columns}, {"rows", rows}}})}}}});
  auto r = run("SELECT floats", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->rows.size(), cases.size());
  std::vector<std::optional<std::string>> cells, want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cells.push_back(r->rows[i][cases[i].single ? 1 : 0]);
    want.push_back(cases[i].shortest);
  }
  EXPECT_EQ(cells, want);
  EXPECT_EQ(tessary::testing::python_float_verdict(cases, cells), "ok");
}

// A table read by its declared types whatever its values: a REAL column whose first value is
// whole, a column of NULLs only, and an nvarchar(max) value of 70,000 bytes.
TEST_F(SqlserverServer, DeclaredTypesHoldForEveryValue) {
  const std::string big(35000, 'x');
  server().exec("CREATE TABLE dbo.measures(id int NOT NULL PRIMARY KEY, r real, none int, note nvarchar(-1));"
                "INSERT INTO dbo.measures VALUES (1, 1, NULL, '" + big + "'), (2, 1.5, NULL, 'short');");
  auto r = run("SELECT id, r, none, note FROM dbo.measures ORDER BY id", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0], (std::vector<std::optional<std::string>>{"1", "1", std::nullopt, big}));
  EXPECT_EQ(r->rows[1], (std::vector<std::optional<std::string>>{"2", "1.5", std::nullopt, "short"}));
}

json declared_types() {
  std::ifstream file(tessary::testing::source_dir() + "/tests/tds_server/declared_types.json");
  return json::parse(file);
}

// A table with one column of each TDS data type (tests/tds_server/declared_types.json, whose
// wire types the conformance suite reads back with tedious, pytds and pymssql): each column is
// labelled by the type the server sent, not by the type db-lib converts its values to (char,
// nchar and nvarchar all arrive as char, binary as varbinary, xml and ntext as text), and each
// cell reads as its type's text.
TEST_F(SqlserverServer, EachColumnIsLabelledByItsWireType) {
  const json fixture = declared_types();
  std::string defs, values;
  for (const auto& c : fixture["columns"]) {
    defs += (defs.empty() ? "" : ", ") + c["name"].get<std::string>() + " " + c["declared"].get<std::string>();
    values += (values.empty() ? "" : ", ") + c["value"].get<std::string>();
  }
  const std::string table = fixture["table"];
  server().exec("DROP TABLE IF EXISTS dbo." + table + "; CREATE TABLE dbo." + table + "(" + defs +
                "); INSERT INTO dbo." + table + " VALUES (" + values + ");");
  server().rule({{"match", "SELECT scripted"},
                 {"answer", {{"resultSets", json::array({{{"columns", fixture["scripted"]},
                                                          {"rows", json::array({json::array({nullptr})})}}})}}}});
  auto expect_labels = [&](const wire::QueryResult& r, const json& columns) {
    ASSERT_EQ(r.columns.size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(r.columns[i].name, columns[i]["name"].get<std::string>());
      EXPECT_EQ(r.columns[i].data_type, columns[i]["dataType"].get<std::string>()) << r.columns[i].name;
    }
  };
  auto r = run("SELECT * FROM dbo." + table, wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(r.has_value()) << r.error();
  expect_labels(*r, fixture["columns"]);
  ASSERT_EQ(r->rows.size(), 1u);
  for (size_t i = 0; i < r->columns.size(); ++i) {
    EXPECT_EQ(r->rows[0][i], std::optional<std::string>(fixture["columns"][i]["cell"].get<std::string>())) << r->columns[i].name;
  }
  auto scripted = run("SELECT scripted", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(scripted.has_value()) << scripted.error();
  expect_labels(*scripted, fixture["scripted"]);
}

// The hard values of those types (the fixture's "hard" rows), written in T-SQL through the product
// and read back: decimals of 38 digits and money and smallmoney at their limits with every digit
// of the server's, smalldatetime rounded to the minute, binary(4) padded, an empty image, and
// text in the collation's code page beside ntext.
TEST_F(SqlserverServer, HardValuesReadAsTheServersDigits) {
  const json hard = declared_types()["hard"];
  const std::string table = hard["table"];
  std::string defs;
  for (const auto& c : hard["columns"]) defs += (defs.empty() ? "" : ", ") + c["name"].get<std::string>() + " " + c["declared"].get<std::string>();
  server().exec("DROP TABLE IF EXISTS dbo." + table + "; CREATE TABLE dbo." + table + "(" + defs + ");");
  for (const auto& row : hard["rows"]) {
    std::string values;
    for (const auto& v : row["values"]) values += (values.empty() ? "" : ", ") + v.get<std::string>();
    auto inserted = run("INSERT INTO dbo." + table + " VALUES (" + values + ")", wire::StatementMode::kCommit, server().input());
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
  }
  auto r = run("SELECT * FROM dbo." + table + " ORDER BY id", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> labels;
  for (const auto& c : r->columns) labels.push_back(c.data_type);
  EXPECT_EQ(labels, (std::vector<std::string>{"bigint", "numeric", "numeric", "numeric", "numeric", "datetimen", "bigbinary",
                                              "image", "text", "ntext"}));
  ASSERT_EQ(r->rows.size(), hard["rows"].size());
  for (size_t i = 0; i < r->rows.size(); ++i) {
    const auto& cells = hard["rows"][i]["cells"];
    for (size_t c = 0; c < cells.size(); ++c) {
      const auto want = cells[c].is_null() ? std::nullopt : std::optional<std::string>(cells[c].get<std::string>());
      EXPECT_EQ(r->rows[i][c], want) << r->columns[c].name << " of row " << i + 1;
    }
  }
}

TEST_F(SqlserverServer, StatementFailuresAndBadAnswersAreSentences) {
  struct Case {
    const char* sql;
    json answer;
    std::string sentence;
  };
  const json one_column = json::array({{{"name", "a"}, {"type", "int4"}}});
  const std::vector<Case> cases = {
      {"SELECT broken", {{"error", {{"number", 102}, {"message", "Incorrect syntax\n  near 'x'."}}}},
       "SQL Server rejected the operation (102). Incorrect syntax near 'x'."},
      {"SELECT long", {{"error", {{"number", 207}, {"message", std::string(301, 'c')}}}},
       "SQL Server rejected the operation (207). Check SQL syntax and account permissions."},
      {"SELECT locked", {{"error", {{"number", 1222}, {"message", "Lock request time out period exceeded."}}}},
       "SQL Server rejected the operation (1222). Check SQL syntax and account permissions."},
      {"SELECT twice",
       {{"resultSets", json::array({{{"columns", one_column}, {"rows", json::array()}},
                                    {{"columns", one_column}, {"rows", json::array({json::array({1})})}}})}},
       std::string(sqlserver::kMultipleResultSets)},
      {"SELECT cut",
       {{"cutMidRow", true}, {"resultSets", json::array({{{"columns", one_column}, {"rows", json::array({json::array({1})})}}})}},
       "SQL Server connection failed. Check host, port, credentials and trusted TLS certificate."},
  };
  for (const auto& c : cases) server().rule({{"match", c.sql}, {"answer", c.answer}});
  for (const auto& c : cases) {
    auto r = run(c.sql, wire::StatementMode::kRead, server().input());
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error(), c.sentence) << c.sql;
  }
  // The real engine's own errors come through the same words.
  auto missing = run("SELECT * FROM dbo.nowhere", wire::StatementMode::kRead, server().input());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "SQL Server rejected the operation (208). Invalid object name 'nowhere'.");
}

TEST_F(SqlserverServer, ParameterisedReadsBindTextAndCountAffectedRows) {
  server().exec("DROP TABLE IF EXISTS dbo.p; CREATE TABLE dbo.p(id integer, name text); INSERT INTO dbo.p VALUES (1,'a'),(2,'b');");
  auto session = sqlserver::open_sqlserver_session(server().input());
  ASSERT_TRUE(session.has_value()) << session.error();
  auto read = sqlserver::sqlserver_query(*session, "SELECT name FROM dbo.p WHERE id = @P1 OR name = @P2", {"2", std::nullopt},
                                         10, 1 << 20);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(texts(*read, 0), (std::vector<std::string>{"b"}));
  auto update = sqlserver::sqlserver_query(
      *session, "UPDATE dbo.p SET name = @P1; SELECT CAST(@@ROWCOUNT AS bigint) AS __tessary_affected_rows", {"z"}, 10,
      1 << 20, true);
  ASSERT_TRUE(update.has_value()) << update.error();
  EXPECT_TRUE(update->columns.empty());
  EXPECT_EQ(update->affected_rows, std::optional<std::string>("2"));
  auto limited = sqlserver::sqlserver_query(*session, "SELECT id FROM dbo.p ORDER BY id", {}, 1, 1 << 20);
  ASSERT_TRUE(limited.has_value()) << limited.error();
  EXPECT_EQ(texts(*limited, 0), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(limited->truncated);
  bool rpc_seen = false;
  for (const auto& r : server().requests()) {
    if (r["kind"] == "rpc" && r["text"] == "SELECT name FROM dbo.p WHERE id = @P1 OR name = @P2") {
      rpc_seen = true;
      EXPECT_EQ(r["declarations"], "@P1 nvarchar(max), @P2 nvarchar(max)");
      EXPECT_EQ(r["params"][0]["value"], "2");
      EXPECT_TRUE(r["params"][1]["value"].is_null());
    }
  }
  EXPECT_TRUE(rpc_seen);
}

TEST_F(SqlserverServer, ACancelledHeldStatementDropsItsSession) {
  server().rule({{"match", "SELECT held"}, {"answer", {{"hold", true}}}});
  auto pair = rt::make_cancel_signal();
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      bool held = false;
      for (const auto& r : server().requests()) held = held || (r["kind"] == "batch" && r["text"] == "SELECT held");
      if (held) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pair.trigger.fire();
  });
  auto r = sources::run_source_query("SELECT held", wire::StatementMode::kRead, pair.watcher, server().input(), false, false);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  bool disconnected = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!disconnected && std::chrono::steady_clock::now() < until) {
    for (const auto& e : server().requests()) disconnected = disconnected || e["kind"] == "disconnect";
    if (!disconnected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(disconnected);
}

TEST_F(SqlserverServer, TheEstimatedPlanIsOneXmlColumnAndRunsNothing) {
  server().exec("DROP TABLE IF EXISTS dbo.pl; CREATE TABLE dbo.pl(id integer); INSERT INTO dbo.pl VALUES (1);");
  auto pair = rt::make_cancel_signal();
  auto connector = sources::connector_for(wire::Source::kSqlserver);
  ASSERT_TRUE(connector->plan_reader);
  auto plan = connector->plan_reader({server().input(), "UPDATE dbo.pl SET id = 2", pair.watcher});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->columns.size(), 1u);
  EXPECT_EQ(plan->columns[0], (wire::Column{"Estimated plan XML", "c0", "xml"}));
  ASSERT_EQ(plan->rows.size(), 1u);
  EXPECT_TRUE(plan->rows[0][0]->starts_with("<ShowPlanXML"));
  EXPECT_EQ(server().statements_of(server().last_session()),
            (std::vector<std::string>{"SET LOCK_TIMEOUT 2000; SET XACT_ABORT ON", "SET SHOWPLAN_XML ON",
                                      "UPDATE dbo.pl SET id = 2"}));
  EXPECT_EQ(server().exec("SELECT id FROM dbo.pl")[0]["values"][0][0], 1);
}

TEST_F(SqlserverServer, ThroughTheBastionTheCertificateIsStillVerified) {
  auto in = server().input();
  in.ssh = tessary::testing::test_bastion();
  auto ok = run("SELECT 1 AS one", wire::StatementMode::kRead, in);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->rows[0][0], "1");

  auto no_ca = in;
  no_ca.ca_certificate.reset();
  auto untrusted = run("SELECT 1", wire::StatementMode::kRead, no_ca);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), kUntrusted);
}

TEST_F(SqlserverServer, OversizedAnswersEndTruncatedNotBroken) {
  json wide_columns = json::array();
  json wide_row = json::array();
  for (int i = 0; i < 513; ++i) {
    wide_columns.push_back({{"name", "c" + std::to_string(i)}, {"type", "int4"}});
    wide_row.push_back(i);
  }
  server().rule({{"match", "SELECT wide"},
                 {"answer", {{"resultSets", json::array({{{"columns", wide_columns}, {"rows", json::array({wide_row})}}})}}}});
  auto wide = run("SELECT wide", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(wide.has_value()) << wide.error();
  ASSERT_EQ(wide->columns.size(), 513u);
  EXPECT_EQ(wide->rows[0][512], "512");

  const json big_column = json::array({{{"name", "big"}, {"type", "nvarchar"}, {"length", 65535}}});
  const json rows = json::array({json::array({std::string(2 * 1024 * 1024 + 1, 'x')}), json::array({"small"})});
  server().rule({{"match", "SELECT big"},
                 {"answer", {{"resultSets", json::array({{{"columns", big_column}, {"rows", rows}}})}}}});
  auto big = run("SELECT big", wire::StatementMode::kRead, server().input());
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_TRUE(big->truncated);
  EXPECT_TRUE(big->rows.empty());
  EXPECT_EQ(server().statements_of(server().last_session()).back(), "ROLLBACK TRANSACTION");
}

TEST_F(SqlserverServer, AnAnswerTheTlsLayerCannotReadEndsWithTheConnectionSentence) {
  // db-lib gives up on a record it cannot decrypt without reporting any error; the failure
  // still has its sentence, and the session is dropped.
  const std::string sentence = "SQL Server connection failed. Check host, port, credentials and trusted TLS certificate.";
  server().rule({{"match", "SELECT unreadable"}, {"answer", {{"brokenRecord", true}}}});
  auto batch = run("SELECT unreadable", wire::StatementMode::kRead, server().input());
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), sentence);
  const int dropped = server().last_session();

  auto session = sqlserver::open_sqlserver_session(server().input());
  ASSERT_TRUE(session.has_value()) << session.error();
  auto rpc = sqlserver::sqlserver_query(*session, "SELECT unreadable", {}, 10, 1 << 20);
  ASSERT_FALSE(rpc.has_value());
  EXPECT_EQ(rpc.error(), sentence);

  bool disconnected = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!disconnected && std::chrono::steady_clock::now() < until) {
    for (const auto& e : server().requests()) {
      disconnected = disconnected || (e["kind"] == "disconnect" && e["session"] == dropped);
    }
    if (!disconnected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(disconnected);
}

}  // namespace

// Hostile servers that answer pre-login with encryption on: a certificate that does not verify
// says what is wrong with it and never advises turning verification off; a handshake cut midway
// gets the connection sentence, never the certificate one; directly and through the SSH tunnel.
TEST(SqlserverConnect, CertificateFailuresAreToldFromACutHandshake) {
  using Kind = tessary::sources::ConnectionFailureKind;
  const tessary::testing::HostileCertificates certs = tessary::testing::make_hostile_certificates();
  const struct {
    const char* name;
    std::optional<tessary::testing::TlsIdentity> identity;
    std::string sentence;
    Kind kind;
  } cases[] = {
      {"wrong name", certs.wrong_name, certificate("it is made out to another host name"), Kind::kTlsCertificate},
      {"untrusted", certs.untrusted, kUntrusted, Kind::kTlsCertificate},
      {"not yet valid", certs.not_yet_valid, certificate("it is not valid yet"), Kind::kTlsCertificate},
      {"cut handshake", std::nullopt,
       "SQL Server connection failed. Check host, port, credentials and trusted TLS certificate.", Kind::kOther},
  };
  for (const auto& c : cases) {
    HostileTdsServer hostile(c.identity);
    for (const bool tunnelled : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tunnelled ? " through SSH" : ""));
      wire::ConnectionInput in;
      in.source = wire::Source::kSqlserver;
      in.host = "localhost";
      in.port = hostile.port();
      in.database = "nowhere";
      in.user = "nobody";
      in.password = "nothing";
      in.tls = true;
      in.ca_certificate = certs.trusted_ca_pem;
      if (tunnelled) in.ssh = tessary::testing::test_bastion();
      auto r = sqlserver::connect_sqlserver_or_failure(in);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sentence, c.sentence);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().sentence.find("turn off"), std::string::npos);
    }
    EXPECT_GE(hostile.handshakes(), 2);
  }
}
