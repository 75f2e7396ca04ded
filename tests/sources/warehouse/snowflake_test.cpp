// Snowflake: settings, the submission body, value decoding and failure sentences in tables; the
// reads against the in-test Snowflake server (tests/snowflake_server) in this process.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/clock.hpp"
#include "sources/warehouse/bigquery.hpp"
#include "sources/warehouse/snowflake.hpp"
#include "support/exact_numbers.hpp"
#include "sources/warehouse/warehouse_reads.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using namespace tessary::engines::warehouse;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

using warehouse_reads::snowflake_settings;

TEST(SnowflakeSettings, AccountUrls) {
  struct Case {
    std::string host;
    std::string expected;
  };
  const std::string hint = "Enter your Snowflake account, for example myorg-myaccount.";
  for (const Case& c : std::vector<Case>{
           {"MyOrg-MyAccount", "https://myorg-myaccount.snowflakecomputing.com/"},
           {" https://MyOrg-MyAccount.snowflakecomputing.com/ ", "https://myorg-myaccount.snowflakecomputing.com/"},
           {"https://https://acct.eu-west-1.snowflakecomputing.com//", "https://acct.eu-west-1.snowflakecomputing.com/"},
           {"acct.cn-north-1.snowflakecomputing.cn", "https://acct.cn-north-1.snowflakecomputing.cn/"},
           {"a:1", hint},
           {"acct/path", hint},
           {"  ", hint},
           {"acct.example.com", "Snowflake account URLs end in .snowflakecomputing.com."},
       }) {
    // The call yields either a URL or a sentence. Folding both into one string lets a single
    // expected column serve, so a wrongly accepted host shows its URL in the failure output.
    auto url = snowflake_account_url(c.host);
    EXPECT_EQ(url ? *url : url.error(), c.expected) << c.host;
  }
}

TEST(SnowflakeSettings, SubmissionBodyAndDiscoveryListing) {
  // The bodies are compared as whole text, which pins the key order as well as the values: schema,
  // warehouse and role follow parameters in that order.
  EXPECT_EQ(warehouse_statement_params(snowflake_settings("DB.SCHEMA?warehouse=WH&role=R"), "SELECT 1"),
            R"({"statement":"SELECT 1","timeout":120,"database":"DB","parameters":{"MULTI_STATEMENT_COUNT":"1"},)"
            R"("schema":"SCHEMA","warehouse":"WH","role":"R"})");
  // Only the first dot splits the name, so "A.B.C" is database A with schema "B.C". Warehouse and
  // role were not given, and their keys are absent rather than empty.
  EXPECT_EQ(warehouse_statement_params(snowflake_settings("A.B.C"), "x"),
            R"({"statement":"x","timeout":120,"database":"A","parameters":{"MULTI_STATEMENT_COUNT":"1"},"schema":"B.C"})");
  // With no schema in the settings, the listing covers every schema but INFORMATION_SCHEMA. Naming
  // one, as in the next check, adds an equality test on table_schema before the ORDER BY.
  EXPECT_EQ(schema_filter_from_dotted_name(snowflake_settings("ANALYTICS")),
            "SELECT table_schema, table_name, column_name, data_type, is_nullable FROM information_schema.columns "
            "WHERE table_schema <> 'INFORMATION_SCHEMA' ORDER BY table_schema, table_name, ordinal_position LIMIT 50001");
  EXPECT_NE(schema_filter_from_dotted_name(snowflake_settings("ANALYTICS.PUBLIC")).find(" AND table_schema = 'PUBLIC' ORDER BY"),
            std::string::npos);
}

TEST(SnowflakeValues, TypeNamesAndCellDecoding) {
  // A fixed column is a plain NUMBER at scale 0 and spells out precision 38 once it has a scale.
  // The other names are the service's own in upper case, apart from real and text, which become
  // FLOAT and VARCHAR; an empty type stays empty.
  EXPECT_EQ(snowflake_type_name("fixed", 0), "NUMBER");
  EXPECT_EQ(snowflake_type_name("fixed", 9), "NUMBER(38,9)");
  EXPECT_EQ(snowflake_type_name("real", 0), "FLOAT");
  EXPECT_EQ(snowflake_type_name("text", 0), "VARCHAR");
  EXPECT_EQ(snowflake_type_name("timestamp_ltz", 0), "TIMESTAMP_LTZ");
  EXPECT_EQ(snowflake_type_name("", 0), "");
  // A column without a type reads as "text", and a given type is folded to lower case, the
  // spelling that snowflake_type_name and decode_snowflake_value are called with in the tables
  // here.
  auto types = read_snowflake_row_types(*wire::parse_json(R"([{"name":"a"},{"type":"TIMESTAMP_NTZ","scale":9}])"));
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].type, "text");
  EXPECT_EQ(types[1].type, "timestamp_ntz");
  EXPECT_EQ(types[1].scale, 9);

  struct Case {
    std::string type, text, expected;
  };
  // Dates are days from 1970-01-01: 19723 is 54 years of 365 days (19710) plus 13 leap days, so
  // 2024-01-01. Timestamps are seconds, with the fraction cut to nine digits and its trailing
  // zeros dropped. A timestamp_tz adds a zone in minutes plus 1440: 1770 - 1440 = 330, or +05:30,
  // and 960 gives -480, or -08:00. The zones 0 and 2880, a full day either way, are not accepted.
  // Text that does not decode comes back unchanged, so a cell is never lost.
  for (const Case& c : std::vector<Case>{
           {"date", "0", "1970-01-01"},
           {"date", "-1", "1969-12-31"},
           {"date", "+19723", "2024-01-01"},
           {"date", "abc", "abc"},
           {"date", "+", "+"},
           {"date", "999999999999", "999999999999"},
           {"timestamp_ntz", "86400.000000000", "1970-01-02 00:00:00"},
           {"timestamp_ntz", "86400", "1970-01-02 00:00:00"},
           {"timestamp_ntz", "86400.5", "1970-01-02 00:00:00.5"},
           {"timestamp_ntz", "0.1234567891", "1970-01-01 00:00:00.123456789"},
           {"timestamp_ntz", "1.12a", "1.12a"},
           // A signed decimal, as the service writes an instant before 1970.
           {"timestamp_ntz", "-1.5", "1969-12-31 23:59:58.5"},
           {"timestamp_ntz", "-0.5", "1969-12-31 23:59:59.5"},
           {"timestamp_ntz", "-1", "1969-12-31 23:59:59"},
           {"timestamp_ntz", "-2208988800.000001000", "1899-12-31 23:59:59.999999"},
           {"timestamp_ntz", "-301233599.750000000", "1960-06-15 12:00:00.25"},
           {"timestamp_ntz", "-9223372036854775808.5", "-9223372036854775808.5"},
           {"timestamp_ltz", "-301233599.750000000", "1960-06-15 12:00:00.25Z"},
           {"timestamp_tz", "-301240799.750000000 1560", "1960-06-15 12:00:00.25+02:00"},
           {"date", "-701206", "0050-03-01"},
           {"timestamp_ntz", "12.", "1970-01-01 00:00:12"},
           {"timestamp_ltz", "0", "1970-01-01 00:00:00Z"},
           {"timestamp_tz", "0 1440", "1970-01-01 00:00:00+00:00"},
           {"timestamp_tz", "0 1770", "1970-01-01 05:30:00+05:30"},
           {"timestamp_tz", "0 960", "1969-12-31 16:00:00-08:00"},
           {"timestamp_tz", "0 0", "0 0"},
           {"timestamp_tz", "0 2880", "0 2880"},
           {"timestamp_tz", "0", "0"},
           {"time", "3723.25", "01:02:03.25"},
           {"fixed", "12.50", "12.50"},
           {"text", "", ""},
       }) {
    // Decoding has no error result: a failed parse shows up only as output equal to the input,
    // which is why several rows expect their own text.
    EXPECT_EQ(decode_snowflake_value(c.type, c.text), c.expected) << c.type << " " << c.text;
  }
}

TEST(SnowflakeErrors, SentencesByStatusAndCode) {
  struct Case {
    uint16_t status;
    std::string body, expected;
  };
  // Code 390422 decides the sentence before the status does, whether it arrives as a string or a
  // number and under 401 or 403. Other 401, 403, 404 and 429 answers get fixed sentences. For the
  // rest, the service's message is used with its line breaks turned into spaces, or the bare HTTP
  // status if there is none. A numeric code is padded to six digits, so 1003 reads 001003.
  for (const Case& c : std::vector<Case>{
           {401, R"({"code":"390422","message":"x"})",
            "Snowflake blocked this request under its network policy. Check that the policy for this user or account "
            "allows your current IP address. (Snowflake code 390422)"},
           {403, R"({"code":390422})",
            "Snowflake blocked this request under its network policy. Check that the policy for this user or account "
            "allows your current IP address. (Snowflake code 390422)"},
           {401, "not json",
            "Snowflake rejected authentication. Check the token's validity, account and role restriction, and the "
            "user's network policy."},
           {403, R"({"code":"12"})",
            "Snowflake denied access. Check that the SQL API is enabled and the role, warehouse and network policy "
            "allow this request."},
           {404, "", "Snowflake account not found. Check the account identifier."},
           {429, "", "Snowflake is limiting requests. Try again shortly."},
           {422, R"({"code":"001003","message":"SQL compilation error:\nsyntax error"})",
            "Snowflake: SQL compilation error: syntax error (Snowflake code 001003)"},
           {422, R"({"code":1003})", "Snowflake returned HTTP 422. (Snowflake code 001003)"},
           {500, "", "Snowflake returned HTTP 500."},
       }) {
    EXPECT_EQ(snowflake_error_message(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

namespace snowflake_reads {

// This is the host that the account "MyOrg-MyAccount" in input() turns into. The server has to
// answer under this exact name for the reads to reach it.
constexpr const char* kHost = "myorg-myaccount.snowflakecomputing.com";

// One server is shared by the whole suite: its tables are made once, and its switches are set
// again before each test. Tests change the switches through server_->control, call run(), then
// look at the outcome and at the requests the server recorded.
class SnowflakeReads : public warehouse_reads::ServerReads<SnowflakeReads> {
 protected:
  static void SetUpTestSuite() {
    serve("SNOWFLAKE", {kHost});
    // The second item has a NULL price so that a missing value can be told from text. Table big
    // holds 1 to 1001, one row more than the 1,000 a read keeps, so the same table serves reads at
    // the cap and just over it. The three number types are the ones
    // DeclaredNumbersReadWithEveryDigit expects back.
    server_->control({{"setup",
                       "CREATE TABLE items(id INTEGER, label TEXT, price REAL);"
                       "INSERT INTO items VALUES (1, 'pen', 1.5), (2, 'ink', NULL);"
                       "CREATE TABLE big(n INTEGER);"
                       "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1001) "
                       "INSERT INTO big SELECT n FROM c;" +
                           tessary::testing::exact_numbers_setup("NUMBER(38,0)", "NUMBER(38,10)", "NUMBER(38,38)")}});
  }
  void SetUp() override {
    // Nothing fails, is held or is denied by default, and a partition holds 1,000 rows. Without
    // this, a failure or page size set by one test would carry over into the next, because the
    // server outlives both.
    restart({{"failures", Json::array()}, {"hold", Json::array()}, {"deny", Json::array()}, {"pageRows", 1000}, {"tokens", nullptr}});
  }

  // The account is in mixed case and the token has spaces around it, so each read also depends on
  // the clean-up of settings as a user might paste them.
  wire::ConnectionInput input(std::string database = "DB.PUBLIC?warehouse=WH&role=R") const {
    wire::ConnectionInput in;
    in.source = wire::Source::kSnowflake;
    in.host = "MyOrg-MyAccount";
    in.port = 443;
    in.user = "ME";
    in.password = "  " + server_->scoped("pat-secret") + "  ";
    in.database = std::move(database);
    in.tls = true;
    return in;
  }
  sources::RunOutcome run(const std::string& sql, wire::StatementMode mode = wire::StatementMode::kRead,
                          const wire::ConnectionInput* in = nullptr, runtime::CancelWatcher cancel = {},
                          bool describe = false) {
    // The default input is a local that lives until run_snowflake returns, so the statement may
    // refer to it. A default-constructed watcher is not valid and is replaced by the fixture's
    // own, which lets callers leave cancellation out.
    wire::ConnectionInput own = input();
    if (!cancel.valid()) cancel = keep_.watcher;
    sources::StatementRun r{sql, mode, cancel, nullptr, in ? *in : own, describe};
    return run_snowflake(r);
  }
};

}  // namespace snowflake_reads

using snowflake_reads::SnowflakeReads;

TEST_F(SnowflakeReads, ReadSendsTheSettingsInOrderAndDecodesTheRows) {
  // The test server takes a column's type and scale from its alias: "at:timestamp_tz" arrives as
  // column "at" of that type, and "amount:fixed:2" as a NUMBER(38,2). This puts types into a
  // result that the tables themselves do not hold.
  auto r = run("SELECT id, label, price, '0 1770' AS \"at:timestamp_tz\", '12.50' AS \"amount:fixed:2\" FROM items ORDER BY id");
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->columns.size(), 5u);
  EXPECT_EQ(r->columns[0].data_type, "NUMBER");
  EXPECT_EQ(r->columns[3].name, "at");
  EXPECT_EQ(r->columns[4].data_type, "NUMBER(38,2)");
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0][1], "pen");
  EXPECT_EQ(r->rows[0][3], "1970-01-01 05:30:00+05:30");
  // SQL NULL must come back as an empty optional, not as an empty string or the word NULL.
  EXPECT_EQ(r->rows[1][2], std::nullopt);
  EXPECT_FALSE(r->affected_rows);
  Json seen = requests();
  // A small read costs two requests: the POST that submits the statement and one GET that finds it
  // finished and brings the rows.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/v2/statements");
  EXPECT_EQ(seen[0]["query"]["async"], "true");
  // The request id has 36 characters, the length of a UUID written with its hyphens.
  EXPECT_EQ(seen[0]["query"]["requestId"].get<std::string>().size(), 36u);
  Json body = Json::parse(seen[0]["body"].get<std::string>());
  // ordered_json keeps the keys as they stood in the text, so this list checks the order actually
  // sent, not just which keys are present.
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"statement", "timeout", "database", "parameters", "schema", "warehouse", "role"}));
  EXPECT_EQ(body["timeout"], 120);
  EXPECT_EQ(body["parameters"], Json({{"MULTI_STATEMENT_COUNT", "1"}}));
  EXPECT_EQ(body["database"], "DB");
  EXPECT_EQ(body["schema"], "PUBLIC");
  EXPECT_EQ(seen[1]["method"], "GET");
}

TEST_F(SnowflakeReads, DeclaredNumbersReadWithEveryDigit) {
  auto r = run(tessary::testing::exact_numbers_select());
  ASSERT_TRUE(r) << error_of(r);
  tessary::testing::expect_exact_numbers(*r, {"NUMBER", "NUMBER(38,10)", "NUMBER(38,38)"});
}

// Instants before 1970 with a fraction of a second, in every timestamp kind and TIME, and the
// dates of the first century read as the values stored: the service writes the seconds as one
// signed decimal ("-301233599.750000000" is 1960-06-15 12:00:00.25).
TEST_F(SnowflakeReads, InstantsBefore1970AndEarlyYearsReadAsStored) {
  // The table is dropped first so that the setup can run again on the shared server. The tz values
  // carry offsets on both sides of UTC, and each must come back with its own wall-clock time and
  // offset, not shifted to UTC.
  server_->control({{"setup",
                     "DROP TABLE IF EXISTS instants;"
                     "CREATE TABLE instants(id INTEGER, ntz TIMESTAMP_NTZ, ltz TIMESTAMP_LTZ, tz TIMESTAMP_TZ, t TIME, d DATE);"
                     "INSERT INTO instants VALUES "
                     "(1, '1899-12-31 23:59:59.999999', '1899-12-31 23:59:59.999999+00:00', '1899-12-31 23:59:59.999999-05:00', "
                     "'00:00:00.25', '0050-03-01'),"
                     "(2, '1960-06-15 12:00:00.25', '1960-06-15 12:00:00.25+00:00', '1960-06-15 12:00:00.25+02:00', "
                     "'23:59:59.999999999', '0001-01-01');"}});
  auto r = run("SELECT ntz, ltz, tz, t, d FROM instants ORDER BY id");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->rows, (std::vector<wire::Row>{
                         {"1899-12-31 23:59:59.999999", "1899-12-31 23:59:59.999999Z", "1899-12-31 23:59:59.999999-05:00",
                          "00:00:00.25", "0050-03-01"},
                         {"1960-06-15 12:00:00.25", "1960-06-15 12:00:00.25Z", "1960-06-15 12:00:00.25+02:00",
                          "23:59:59.999999999", "0001-01-01"}}));
}

TEST_F(SnowflakeReads, PartitionsAreFetchedInOrderUntilTheCap) {
  // At 400 rows a partition, 1,000 rows arrive as 400, 400 and 200. That makes four requests: the
  // submission, the first result, and partitions 1 and 2. Exactly 1,000 rows is still a full
  // result, hence not truncated.
  server_->control({{"pageRows", 400}});
  auto three = run("SELECT n FROM big WHERE n <= 1000");
  ASSERT_TRUE(three) << error_of(three);
  EXPECT_EQ(three->rows.size(), 1000u);
  EXPECT_FALSE(three->truncated);
  Json seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2]["query"]["partition"], "1");
  EXPECT_EQ(seen[3]["query"]["partition"], "2");

  // 1,001 rows in one partition: 1,000 kept, truncated, no partition after the cut.
  server_->control({{"pageRows", 1001}});
  // seen_ marks where requests() starts in the server's log. Moving it to the end before a run
  // makes the counts that follow belong to that run alone.
  seen_ = server_->requests().size();
  auto cut = run("SELECT n FROM big");
  ASSERT_TRUE(cut) << error_of(cut);
  EXPECT_EQ(cut->rows.size(), 1000u);
  EXPECT_TRUE(cut->truncated);
  server_->control({{"pageRows", 700}});  // 2,002 rows: 700, 700, 602
  seen_ = server_->requests().size();
  // The first partition gives 700 rows and the second supplies the 300 still wanted, so the three
  // requests are the submission and two result reads.
  auto later = run("SELECT n FROM big UNION ALL SELECT n FROM big");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->truncated);
  EXPECT_EQ(requests().size(), 3u);  // partition 1 fills the cap; partition 2 is never asked for
}

TEST_F(SnowflakeReads, CommitCountsChangedRowsAndOtherModesAreRefused) {
  // The UPDATE matches no item, so its count can come only from this planted answer. The answer
  // says 5 twice over: in its single cell, and as 2 inserted plus 3 deleted rows in its stats.
  server_->control({{"failures", Json::array({{{"match", "UPDATE items"},
                                               {"stage", "result"},
                                               {"status", 200},
                                               {"body", {{"resultSetMetaData", {{"numRows", 1}, {"rowType", Json::array({{{"name", "n"}, {"type", "fixed"}}})}}},
                                                         {"data", Json::array({Json::array({"5"})})},
                                                         {"stats", {{"numRowsInserted", 2}, {"numRowsDeleted", 3}}}}}}})}});
  auto commit = run("UPDATE items SET label = 'x' WHERE id = 99", wire::StatementMode::kCommit);
  ASSERT_TRUE(commit) << error_of(commit);
  EXPECT_EQ(commit->affected_rows, "5");
  // No failure matches this statement, so the server really runs it and the count of 1 is for the
  // row inserted.
  auto inserted = run("INSERT INTO items VALUES (3, 'cap', 2.0)", wire::StatementMode::kCommit);
  ASSERT_TRUE(inserted) << error_of(inserted);
  EXPECT_EQ(inserted->affected_rows, "1");
  // Rollback is refused outright, even for a harmless SELECT, because a statement takes effect as
  // soon as it runs and there would be nothing to undo it with.
  auto rollback = run("SELECT 1", wire::StatementMode::kRollback);
  EXPECT_EQ(error_of(rollback), "Snowflake statements apply directly; review and run with commit.");
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().kind, sources::StopKind::kRefused);
}

// A sequence's pseudo-column steps the sequence on every read: each form is refused before a
// request is sent.
TEST_F(SnowflakeReads, SequencePseudoColumnsAreRefusedBeforeAnythingIsSent) {
  // Each pair holds a query and the name the refusal must quote. The name keeps its quotes,
  // qualifiers and letter case as written, so the reader can find it in the SQL.
  const std::pair<const char*, const char*> planted[] = {
      {"SELECT seq1.nextval", "seq1.nextval"},
      {"SELECT id, seq1.nextval FROM items", "seq1.nextval"},
      {"SELECT id FROM items WHERE id < seq1.nextval", "seq1.nextval"},
      {"SELECT seq1.currval", "seq1.currval"},
      {"SELECT \"seq1\".nextval", "\"seq1\".nextval"},
      {"SELECT \"SEQ1\".\"NEXTVAL\"", "\"SEQ1\".\"NEXTVAL\""},
      {"SELECT DB.PUBLIC.SEQ1.NEXTVAL", "DB.PUBLIC.SEQ1.NEXTVAL"},
  };
  for (const auto& [sql, name] : planted) {
    auto r = run(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().sentence,
              "Function " + std::string(name) + " is not supported in AI read queries. Review the generated SQL.");
    EXPECT_EQ(r.error().kind, sources::StopKind::kRefused) << sql;
  }
  // Checked once after the loop, this covers all the forms: a single request from any of them
  // would leave the log non-empty.
  EXPECT_TRUE(requests().empty()) << requests().dump();
}

TEST_F(SnowflakeReads, ServiceFailuresAndMalformedAnswersEndWithTheirSentence) {
  struct Case {
    std::string sql;
    Json failure;
    std::string expected;
  };
  // "match" picks the statement by a word in its SQL. A failure without a stage replaces the
  // answer to the submission, and stage "result" replaces the later fetch. That is why unreadable
  // JSON has two sentences, one for a response and one for a result. The handle "a/b" counts as
  // missing, since a handle becomes part of the request path. The arity case declares one column
  // but sends two cells, and the huge body is 40 << 20, or 41,943,040 bytes.
  for (const Case& c : std::vector<Case>{
           {"SELECT 'policy'", {{"match", "policy"}, {"status", 401}, {"body", {{"code", "390422"}, {"message", "x"}}}},
            "Snowflake blocked this request under its network policy. Check that the policy for this user or account "
            "allows your current IP address. (Snowflake code 390422)"},
           {"SELECT 'nojson'", {{"match", "nojson"}, {"status", 200}, {"body", "<html>"}},
            "Snowflake returned an unreadable response."},
           {"SELECT 'slash'", {{"match", "slash"}, {"status", 202}, {"body", {{"statementHandle", "a/b"}}}},
            "Snowflake did not return a statement handle."},
           {"SELECT 'arity'", {{"match", "arity"}, {"stage", "result"}, {"status", 200},
                              {"body", {{"resultSetMetaData", {{"rowType", Json::array({{{"name", "a"}}})}}},
                                        {"data", Json::array({Json::array({"1", "2"})})}}}},
            "Snowflake result rows are malformed."},
           {"SELECT 'nocols'", {{"match", "nocols"}, {"stage", "result"}, {"status", 200}, {"body", {{"data", Json::array()}}}},
            "Snowflake result has no columns."},
           {"SELECT 'garbled'", {{"match", "garbled"}, {"stage", "result"}, {"status", 200}, {"body", "{"}},
            "Snowflake returned an unreadable result."},
           {"SELECT 'huge'", {{"match", "huge"}, {"stage", "result"}, {"status", 200}, {"body", "{}"}, {"bodyBytes", 40 << 20}},
            "Snowflake response exceeds its size bound."},
       }) {
    // Each control call replaces the list, so only the current case's failure is in force.
    server_->control({{"failures", Json::array({c.failure})}});
    EXPECT_EQ(error_of(run(c.sql)), c.expected) << c.sql;
  }
  // The token reaches the service only in its header.
  for (const Json& r : server_->requests()) EXPECT_EQ(r.dump().find("pat-secret"), std::string::npos);
}

TEST_F(SnowflakeReads, FailedStatementsEndWithTheServiceMessageAndCode) {
  // No table named payroll is ever created, yet the expected answer is about privileges: the
  // server applies the deny list before it looks for the table.
  server_->control({{"deny", Json::array({"payroll"})}});
  struct Case {
    std::string sql, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT * FROM missing_table",
            "Snowflake: SQL compilation error: Object 'MISSING_TABLE' does not exist or not authorized. (Snowflake code 002003)"},
           {"SELECT nope FROM items",
            "Snowflake: SQL compilation error: error line 1 at position 7 invalid identifier 'NOPE' (Snowflake code 000904)"},
           {"SELECT * FROM payroll",
            "Snowflake: SQL access control error: Insufficient privileges to operate on table 'PAYROLL' (Snowflake code 003001)"},
       }) {
    EXPECT_EQ(error_of(run(c.sql)), c.expected) << c.sql;
  }
}

TEST_F(SnowflakeReads, CancelDuringPollingSendsOneCancelAndSaysWhetherItWasConfirmed) {
  // A held statement stays running, so the read keeps polling until something stops it.
  server_->control({{"hold", Json::array({"held"})}});
  for (bool refuse : {false, true}) {
    if (refuse) {
      // In the second round the cancel request itself fails with a 500. The outcome is still a
      // cancellation; only the sentence changes, to warn that the statement may have gone on.
      server_->control({{"failures", Json::array({{{"match", "held"}, {"stage", "cancel"}, {"status", 500}, {"body", ""}}})}});
    }
    // This has to be set before the thread starts, because requests() on that thread counts from
    // it. The signal is made afresh in each round, as the first one has already fired.
    seen_ = server_->requests().size();
    auto pair = runtime::make_cancel_signal();
    std::thread canceller([&] {
      // The wait is bounded at 3,000 tries of 10 ms, about 30 seconds. The trigger fires even if
      // the polls never come, so run() below is always released.
      for (int i = 0; i < 3000; ++i) {
        Json seen = requests();
        if (seen.size() >= 3) break;  // the submission and two polls
        std::this_thread::sleep_for(10ms);
      }
      pair.trigger.fire();
    });
    auto r = run("SELECT 'held'", wire::StatementMode::kRead, nullptr, pair.watcher);
    // Join before any ASSERT: a failed ASSERT returns from the test, and destroying a thread that
    // is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, sources::StopKind::kCancelled);
    EXPECT_EQ(r.error().sentence, refuse ? "Query cancelled; Snowflake did not confirm cancellation. Check query "
                                           "history before retrying a write."
                                         : "Query cancelled; Snowflake confirmed cancellation.");
    int cancels = 0;
    // The bool adds 0 or 1, so this counts the cancel requests of this round. A refused cancel
    // must not be sent again.
    for (const Json& q : requests()) cancels += q["path"].get<std::string>().ends_with("/cancel");
    EXPECT_EQ(cancels, 1);
  }
}

TEST_F(SnowflakeReads, StatementStuckRunningTimesOutAfterItsLimitWithOneCancel) {
  server_->control({{"hold", Json::array({"stuck"})}});
  runtime::test_clock::set_speed(200);  // the 60-second query time limit passes in well under a second
  auto r = run("SELECT 'stuck'");
  // The speed goes back to normal before the first ASSERT, so a failure here cannot leave later
  // tests on a fast clock. At 200 times, 60 seconds take about 0.3.
  runtime::test_clock::set_speed(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, sources::StopKind::kTimedOut);
  EXPECT_EQ(r.error().sentence,
            "Query stopped after 60 seconds (Settings \u203a Query time limit). Snowflake confirmed cancellation.");
  Json seen = requests();
  // Four is the submission, at least two polls and the cancel. The exact number of polls depends
  // on timing, but the cancel must be the last request.
  EXPECT_GE(seen.size(), 4u);
  EXPECT_TRUE(seen.back()["path"].get<std::string>().ends_with("/cancel"));
}

TEST_F(SnowflakeReads, DiscoveryListsTheColumnsOfTheNamedSchema) {
  auto in = input("DB.PUBLIC");
  // The SQL is empty because describe is set: the statement sent is the column listing built from
  // the settings, as the request body checked below shows.
  auto r = run("", wire::StatementMode::kRead, &in, {}, true);
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->columns.size(), 5u);
  EXPECT_EQ(r->columns[0].name, "TABLE_SCHEMA");
  ASSERT_FALSE(r->rows.empty());
  EXPECT_EQ(r->rows[0][0], "PUBLIC");
  Json body = Json::parse(requests()[0]["body"].get<std::string>());
  EXPECT_NE(body["statement"].get<std::string>().find("table_schema = 'PUBLIC'"), std::string::npos);
}

// A service whose answer drips, a byte every half second: the read ends at the query time limit
// (two seconds here) with its sentence, on Snowflake and on BigQuery alike.
TEST(WarehouseDrip, ADrippingAnswerEndsAtTheQueryTimeLimit) {
  // The third host is where BigQuery trades its refresh token for an access token, so the
  // certificate and the redirection must cover it too.
  const std::vector<std::string> hosts = {"myorg-myaccount.snowflakecomputing.com", "bigquery.googleapis.com",
                                          "oauth2.googleapis.com"};
  const auto certs = tessary::testing::make_test_certificates(hosts);
  tessary::testing::TestHttpsServer server(certs, [](const tessary::testing::SeenRequest& r) {
    tessary::testing::CannedResponse answer;
    answer.headers = {{"Content-Type", "application/json"}};
    // The token is answered at once, so the BigQuery run gets past sign-in and meets the slow
    // answer on a query request.
    if (r.target.starts_with("/token")) {
      answer.chunks = {R"({"access_token":"ya29.drip","expires_in":3600,"token_type":"Bearer"})"};
      return answer;
    }
    answer.framing = tessary::testing::CannedResponse::Framing::kChunked;
    // One space every 500 ms, 240 times, lasts 120 seconds. Bytes keep arriving, so a limit on
    // silence alone would not end the read; only a limit on the total time does.
    answer.chunks.assign(240, " ");
    answer.pause = 500ms;
    return answer;
  });
  platform::http_test_hooks::set_test_ca(certs.ca_pem);
  // Connections to the real host names are sent to the local port, while the URL and the TLS name
  // stay as they are. This is why the server needs certificates for those names and the client
  // must accept the test CA.
  for (const auto& h : hosts) platform::http_test_hooks::add_connect_to(h + ":443:127.0.0.1:" + std::to_string(server.port()));
  runtime::CancelPair keep = runtime::make_cancel_signal();
  auto input = [](wire::Source source, std::string host, std::string database, std::string password) {
    wire::ConnectionInput in;
    in.source = source;
    in.host = std::move(host);
    in.port = 443;
    in.user = "me@example.com";
    in.password = std::move(password);
    in.database = std::move(database);
    in.tls = true;
    return in;
  };
  const Json google_user = {{"type", "authorized_user"}, {"client_id", "cid.apps.googleusercontent.com"},
                            {"client_secret", "user-secret"}, {"refresh_token", "1//refresh-value"}};
  const wire::ConnectionInput snowflake = input(wire::Source::kSnowflake, "MyOrg-MyAccount", "DB.PUBLIC", "pat-secret");
  const wire::ConnectionInput bigquery = input(wire::Source::kBigquery, "bigquery.googleapis.com", "my-project", google_user.dump());
  struct Case {
    // The case holds a reference, so the two inputs above must outlive the table. The function
    // pointer lets one loop drive both services.
    const wire::ConnectionInput& input;
    sources::RunOutcome (*run)(const sources::StatementRun&);
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {snowflake, run_snowflake,
            "Query stopped after 2 seconds (Settings \u203a Query time limit). Snowflake did not confirm cancellation. "
            "Check query history before retrying a write."},
           {bigquery, run_bigquery,
            "Query stopped after 2 seconds (Settings \u203a Query time limit). BigQuery did not confirm cancellation. "
            "Check the job before retrying a write."},
       }) {
    sources::StatementRun r{"SELECT 1", wire::StatementMode::kRead, keep.watcher, nullptr, c.input};
    // The limit replaces the default for this run and is also the number quoted in the sentence.
    r.timeout_secs = 2;
    // The time is measured on the real steady clock, since the point is how long a user would
    // wait.
    const auto start = std::chrono::steady_clock::now();
    auto out = c.run(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, sources::StopKind::kTimedOut);
    EXPECT_EQ(out.error().sentence, c.expected);
    // The extra 3 seconds leave room for the attempt to cancel, which meets the same slow server.
    // It too must be bounded, and without a finished answer neither service can confirm.
    EXPECT_LT(took, 5s);  // the limit and 3 seconds
  }
  // The CA and the redirections apply to the whole process, so they are cleared before other tests
  // make connections.
  platform::http_test_hooks::reset();
}
