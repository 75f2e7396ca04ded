// The Oracle statement layer and manual worker over the scripted stand-in: error sentences,
// statement trimming, cell texts and their bounds, and a cancel that breaks a running call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "oracle_script.hpp"
#include "sources/oracle/oracle_double.hpp"
#include "sources/oracle/oracle_manual.hpp"
#include "sources/oracle/oracle_statements.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using namespace tessary::engines::oracle;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

TEST(OracleErrors, EachErrorHasItsSentence) {
  struct Case {
    int32_t ora_code;
    int32_t dpi_code;
    const char* text;
    uint64_t timeout;
    const char* expect;
  };
  const Case cases[] = {
      {942, 0, "ORA-00942: table or view does not exist", 60,
       "Oracle rejected the operation (ORA-00942). Table or view does not exist."},
      {904, 0, "ORA-00904: ...\nmore", 60,
       "Oracle rejected the operation (ORA-00904). Check query, service and account permissions."},
      {1861, 0, "ORA-01861: literal does not match format string", 60,
       "Oracle rejected the operation (ORA-01861). Check query, service and account permissions."},
      {0, 1067, "DPI-1067: call timeout of 150000 ms exceeded with ORA-3156", 150,
       "Query stopped after 2 minutes (Settings \u203a Query time limit)."},
      {3156, 0, "ORA-03156: OCI call timed out", 119, "Query stopped after 119 seconds (Settings \u203a Query time limit)."},
      {1013, 0, "ORA-01013: user requested cancel of current operation", 60, "Query cancelled."},
      {1017, 0, "ORA-01017: invalid username/password", 60,
       "Oracle login denied (ORA-01017). Check username and password."},
      {12514, 0, "ORA-12514: listener does not know of service", 60,
       "Oracle service could not be resolved. Check host, port and service name."},
      {12545, 0, "ORA-12545", 60,
       "Oracle server could not be reached (ORA-12545). Check host and port, and that the database is running."},
      {29024, 0, "ORA-29024: Certificate validation failure", 60,
       "Oracle TLS (TCPS) handshake failed (ORA-29024). A local server usually listens for plain TCP: turn off \"Use "
       "TCPS\". For TCPS, use the listener's TCPS port and a wallet configured in the Oracle client."},
      {0, 0, "DPI-1047: Cannot locate a 64-bit Oracle Client library", 60,
       "Oracle Instant Client could not be loaded. Install the matching architecture's Oracle Instant Client Basic "
       "package and configure its library path before launching Tessary."},
      {0, 0, "DPI-1010: not connected", 60,
       "Oracle connection or query failed. Check service, client libraries and TLS wallet configuration."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oracle_error_message(OracleError{c.ora_code, c.dpi_code, c.text}, c.timeout), c.expect) << c.text;
  }
}

TEST(OracleStatements, TrailingTerminatorsGoExceptAPlsqlBlocksOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  SELECT 1 ;; \n", "SELECT 1"},
      {"UPDATE t SET a = 1;", "UPDATE t SET a = 1"},
      {"BEGIN NULL; END;", "BEGIN NULL; END;"},
      {"declare x number; begin null; end;;", "declare x number; begin null; end;"},
      {"CREATE OR REPLACE PROCEDURE p AS BEGIN NULL; END; ", "CREATE OR REPLACE PROCEDURE p AS BEGIN NULL; END;"},
      {"create trigger t before insert on x begin null; end;", "create trigger t before insert on x begin null; end;"},
      {"CREATE TABLE t (a NUMBER);", "CREATE TABLE t (a NUMBER)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_oracle_statement(in), out) << in;
}

class OracleWithDouble : public ::testing::Test {
 protected:
  void use(Json answers) {
    script_.emplace(dir_.path(), std::move(answers));
    ASSERT_TRUE(install_scripted_oracle_double(script_->path().string()));
    input_.source = wire::Source::kOracle;
    input_.host = "db.example.test";
    input_.port = 1521;
    input_.database = "ORCL";
    input_.user = "app";
  }
  Result<wire::QueryResult> rows(const std::string& sql, uint64_t byte_limit) {
    auto c = open_oracle_connection(input_, 60);
    if (!c) return std::unexpected(c.error());
    std::atomic<bool> cancelled{false};
    return oracle_query_rows(**c, sql, {"x"}, 1000, byte_limit, cancelled);
  }
  uint64_t lob_bytes_served() {
    uint64_t n = 0;
    for (const auto& c : script_->calls()) {
      if (c["call"] == "readLob") n += c["bytes"].template get<uint64_t>();
    }
    return n;
  }
  tessary::testing::TempDir dir_;
  std::optional<tessary::testing::OracleScript> script_;
  wire::ConnectionInput input_;
};

TEST_F(OracleWithDouble, LobCellsAreBoundedAndChecked) {
  use(Json::parse(R"([
      {"when": "exact", "columns": [["C", "CLOB"]], "rows": [[{"repeat": "a", "count": 100}]]},
      {"when": "over", "columns": [["C", "CLOB"]], "rows": [[{"repeat": "a", "count": 101}]]},
      {"when": "huge", "columns": [["C", "CLOB"]], "rows": [[{"repeat": "a", "count": 3145728}]]},
      {"when": "badtext", "columns": [["C", "CLOB"]], "rows": [[{"hex": "41ff42"}]]},
      {"when": "blob", "columns": [["B", "BLOB"], ["N", "CLOB"]], "rows": [["0aff00", null]]}])"));
  auto exact = rows("SELECT c FROM exact", 100);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->rows[0][0]->size(), 100u);
  EXPECT_EQ(rows("SELECT c FROM over", 100).error(), "Oracle cell exceeds the result byte limit.");
  EXPECT_EQ(rows("SELECT c FROM badtext", 100).error(), "Oracle text is not valid UTF-8.");
  auto blob = rows("SELECT b, n FROM blob", 100);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(blob->rows[0], (wire::Row{"0aff00", std::nullopt}));
  EXPECT_EQ(blob->result_bytes, 10u);  // six hexadecimal digits and a NULL

  const uint64_t before = lob_bytes_served();
  EXPECT_EQ(rows("SELECT c FROM huge", 2 * 1024 * 1024).error(), "Oracle cell exceeds the result byte limit.");
  EXPECT_EQ(lob_bytes_served() - before, 2u * 1024 * 1024 + 1);
}

TEST_F(OracleWithDouble, ManualCellsPadNumbersAndTrimTimestamps) {
  use(Json::parse(R"([{"when": "FROM v",
      "columns": [["P", "NUMBER", 10, 2], ["Q", "NUMBER", 10, -2], ["T", "TIMESTAMP WITH TIME ZONE"]],
      "rows": [["5", "1200", "2024-01-02 03:04:05.120000000 -05:30"], ["1.5", "7", null]]}])"));
  auto stop = sources::make_stop_flag();
  auto r = run_oracle_manual_query(input_, "SELECT p, q, t FROM v", tessary::wire::StatementMode::kRead, false, stop, 60);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rows, (std::vector<wire::Row>{{"5.00", "1200", "2024-01-02 03:04:05.12-05:30"},
                                             {"1.50", "7", std::nullopt}}));
}

TEST_F(OracleWithDouble, ACancelBreaksTheRunningFetch) {
  use(Json::parse(R"([{"when": "FROM slow", "columns": [["A", "NUMBER"]], "rows": [["1"]], "delayMs": 60000}])"));
  auto stop = sources::make_stop_flag();
  auto answer = std::async(std::launch::async,
                           [&] { return run_oracle_manual_query(input_, "SELECT a FROM slow", tessary::wire::StatementMode::kRead, false, stop, 600); });
  // Cancel once the statement is running.
  auto running = [&] {
    for (const auto& c : script_->calls()) {
      if (c.value("sql", "") == "SELECT a FROM slow") return true;
    }
    return false;
  };
  while (!running()) std::this_thread::sleep_for(5ms);
  const auto cancelled_at = std::chrono::steady_clock::now();
  stop->store(true);
  auto r = answer.get();
  const auto answered = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_EQ(r.error(), "Query cancelled.");
  auto calls = script_->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Json& c) { return c["call"] == "break"; }));
  // The watchdog looks every 50 ms; the bound leaves room for a loaded machine.
  EXPECT_LT(answered, 10s);
}

TEST_F(OracleWithDouble, CatalogFallsBackAndTheCallTimeOutStopsAStatement) {
  use(Json::parse(R"([{"when": "oracle_maintained='Y' AND ROWNUM=1", "error": "ORA-00904: \"ORACLE_MAINTAINED\": invalid identifier"},
                      {"when": "FROM slow", "columns": [["A", "NUMBER"]], "rows": [["1"]], "delayMs": 60000}])"));
  auto stop = sources::make_stop_flag();
  ASSERT_TRUE(run_oracle_manual_query(input_, "", tessary::wire::StatementMode::kRead, true, stop, 60));
  bool fallback = false;
  for (const auto& c : script_->calls()) {
    fallback = fallback || c.value("sql", "") ==
                               "SELECT owner,table_name,column_name,data_type,nullable FROM all_tab_columns WHERE owner "
                               "NOT IN ('SYS','SYSTEM') ORDER BY owner,table_name,column_id";
  }
  EXPECT_TRUE(fallback);
  // The connection's call time-out is the query time limit: the stand-in ends the call with DPI-1067.
  EXPECT_EQ(run_oracle_manual_query(input_, "SELECT a FROM slow", tessary::wire::StatementMode::kRead, false, stop, 1).error(),
            "Query stopped after 1 seconds (Settings \u203a Query time limit).");
}

}  // namespace
