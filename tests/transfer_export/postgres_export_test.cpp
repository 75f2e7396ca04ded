// Full exports from the test PostgreSQL server through tessary-bridge: the request checks, files
// read back by Python, DuckDB and compared with psql's own copy of the rows, the limits, the
// cancel, and the bridge's memory during a large export.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/shell.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "sqlite/sqlite.hpp"
#include "support/libsql_fake.hpp"
#include "transfer_export/export_fixture.hpp"
#include "transfer_export/transfer_export.hpp"

using namespace tessary;
using namespace std::chrono_literals;
namespace tt = tessary::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace postgres_export {

class PostgresExport : public tt::EngineExport {
 protected:
  void SetUp() override {
    EngineExport::SetUp();
    db_.exec(R"SQL(
      CREATE TABLE mixed AS SELECT g AS id,
        CASE g % 7 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'say "hi" ''twice''' WHEN 3 THEN E'line one\r\nline two'
          WHEN 4 THEN E'tab\there' WHEN 5 THEN 'caf' || chr(233) || ' ' || chr(10003) || ' ' || chr(26085)
          ELSE 'plain ' || g END AS note,
        (g * 1.23456)::numeric(20,5) AS amount,
        CASE WHEN g % 11 = 0 THEN NULL ELSE g % 3 = 0 END AS flag
      FROM generate_series(1, 10000) g;
      CREATE TABLE hundred_one AS SELECT g AS id FROM generate_series(1, 101) g;
      CREATE VIEW sleepy AS SELECT pg_sleep(30)::text AS slept;
      CREATE VIEW sleep3 AS SELECT pg_sleep(3)::text AS slept;
      CREATE VIEW huge_value AS SELECT repeat('x', 1048577) AS v;
      CREATE VIEW endless AS SELECT g, repeat('x', 200) AS pad FROM generate_series(1, 200000000) g;)SQL");
    connection_ = export_.connect(tt::connection_json(db_.input()));
  }
  // The rows as psql copies them out (\N for NULL, every other value quoted), read by Python.
  tt::Rows psql_rows(const std::string& sql) {
    const fs::path file = dir_ / "psql.csv";
    ::setenv("PGPASSWORD", db_.input().password.c_str(), 1);
    const auto in = db_.input();
    const std::string conninfo =
        "host=" + in.host + " port=" + std::to_string(in.port) + " user=" + in.user +
        " dbname=" + in.database +
        " sslmode=verify-full sslrootcert=" + tt::service_env("TEST_CA_CERT");
    tt::output_of("psql", {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conninfo, "-c",
                           "\\copy (" + sql + ") TO '" + file.string() +
                               "' WITH (FORMAT csv, HEADER, NULL '\\N', FORCE_QUOTE *)"});
    return tt::python_read(file, "csv").second;
  }
  // pg_stat_activity's sessions running a query that holds `marker`, other than the look itself.
  std::string running(const std::string& marker) {
    auto admin = tt::pg_connect(tt::pg_admin_input());
    return tt::pg_scalar(
        *admin,
        "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE '%" +
            marker + "%'");
  }

  tt::FreshDatabase db_;
};

}  // namespace postgres_export

using postgres_export::PostgresExport;

TEST_F(PostgresExport, RequestsAreCheckedInOrder) {
  auto refused = [&](const Json& request) {
    Json r = export_.start(request, std::nullopt);
    return r.value("err", r.dump());
  };
  EXPECT_EQ(refused(request("", "csv", 0)), "rowLimit must be between 1 and 10000000.");
  EXPECT_EQ(refused(request("SELECT 1", "csv", 10000001)),
            "rowLimit must be between 1 and 10000000.");
  EXPECT_EQ(refused(request("SELECT 1", "csv", 10000000, 3601)),
            "timeLimitSeconds must be between 1 and 3600.");
  EXPECT_EQ(refused(request("SELECT 1", "csv", 1, 0)),
            "timeLimitSeconds must be between 1 and 3600.");
  EXPECT_EQ(refused(tt::ExportBridge::request("no-such-connection", " \n\r\n  \t", "json")),
            "SQL is required.");
  EXPECT_EQ(refused(request("DELETE FROM mixed")),
            query_analysis::check_read_query("DELETE FROM mixed", wire::Source::kPostgres).error());
  // A function the gate does not know is refused as part of the user's export, not of a model's.
  EXPECT_EQ(refused(request("SELECT md5(note) FROM mixed")), "Function md5 is not supported in exported queries.");
  EXPECT_EQ(export_.bridge.call("transfer_export_status", {{"jobId", "no-such-job"}})["err"],
            "Export job was not found.");

  // A libSQL connection has no native export, whatever its query.
  tt::TempDir remote;
  ASSERT_TRUE(sqlite::Database::open((remote / "remote.sqlite").string(),
                                     sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate));
  tt::LibsqlFakeServer libsql((remote / "remote.sqlite").string());
  const std::string turso = export_.connect(Json{{"source", "libsql"},
                                                 {"host", "localhost"},
                                                 {"port", libsql.port()},
                                                 {"database", "main"},
                                                 {"user", ""},
                                                 {"password", "secret-token"},
                                                 {"tls", true},
                                                 {"caCertificate", libsql.ca_pem()},
                                                 {"ssh", nullptr},
                                                 {"clientIdentity", nullptr},
                                                 {"readOnly", false},
                                                 {"managedProfile", nullptr}});
  EXPECT_EQ(refused(tt::ExportBridge::request(turso, "DELETE FROM t", "csv")),
            "Full native export is not available for libSQL / Turso. Export the retained result "
            "instead; bounded "
            "results may be incomplete.");
}

TEST_F(PostgresExport, PermitsDialogAndAFreshJobsStatus) {
  // Two jobs hold both permits; a third start is refused before any dialog.
  std::vector<std::string> jobs;
  for (int i = 0; i < 2; ++i) {
    Json started = export_.start(request("SELECT * FROM sleepy"),
                                 out_ / ("slow" + std::to_string(i) + ".csv"));
    ASSERT_TRUE(started["ok"].is_string()) << started.dump();
    jobs.push_back(started["ok"]);
  }
  const Json fresh{{"jobId", jobs[0]}, {"status", "running"}, {"rows", "0"}, {"bytes", "0"}};
  EXPECT_EQ(export_.status(jobs[0])["ok"].dump(), fresh.dump());
  export_.bridge.send_line(Json{{"dialogAnswer", (out_ / "third.csv").string()}}.dump());
  EXPECT_EQ(export_.bridge.call("transfer_export_start", {{"request", request("SELECT 1")}})["err"],
            "Another full export is already running.");
  std::string upper = jobs[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(export_.status(upper)["err"], "Export job was not found.");
  EXPECT_TRUE(export_.cancel(jobs[0])["ok"].is_null());
  EXPECT_EQ(export_.wait(jobs[0])["status"], "cancelled");
  // The answer queued for the refused start is still there: that start showed no dialog.
  Json third =
      export_.bridge.call("transfer_export_start", {{"request", request("SELECT 3 AS three")}});
  ASSERT_TRUE(third["ok"].is_string()) << third.dump();
  EXPECT_EQ(export_.wait(third["ok"])["status"], "completed");
  EXPECT_EQ(tt::read_file(out_ / "third.csv"), "\xEF\xBB\xBF\"three\"\r\n\"3\"\r\n");
  EXPECT_TRUE(export_.cancel(jobs[1])["ok"].is_null());
  EXPECT_EQ(export_.wait(jobs[1])["status"], "cancelled");
  EXPECT_TRUE(export_.cancel(jobs[1])["ok"].is_null());  // a finished job: nothing to do

  // A closed dialog gives null and keeps no permit: two more starts go through.
  EXPECT_TRUE(export_.start(request("SELECT 1"), std::nullopt)["ok"].is_null());
  for (int i = 0; i < 2; ++i) {
    Json r = export_.run(request("SELECT 1"), out_ / "again.csv");
    EXPECT_EQ(r["status"], "completed") << r.dump();
  }
}

TEST_F(PostgresExport, FilesReadBackAsPsqlCopiesTheRows) {
  const std::string sql = "SELECT * FROM mixed ORDER BY id";
  const tt::Rows expected = psql_rows(sql);
  ASSERT_EQ(expected.size(), 10000u);
  const std::vector<std::string> names = {"id", "note", "amount", "flag"};
  for (const std::string format : {"csv", "tsv", "json"}) {
    const fs::path file = out_ / ("mixed." + format);
    Json done = export_.run(request(sql, format), file);
    EXPECT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["rows"], "10000");
    EXPECT_EQ(done["bytes"], std::to_string(fs::file_size(file)));
    EXPECT_FALSE(done.contains("message"));
    auto [read_names, rows] = tt::python_read(file, format);
    EXPECT_EQ(read_names, names) << format;
    EXPECT_TRUE(rows == expected) << format;
  }
  EXPECT_TRUE(tt::duckdb_read_csv(out_ / "mixed.csv") == expected);
  Json doc = Json::parse(tt::read_file(out_ / "mixed.json"));
  EXPECT_EQ(
      doc["result"]["columns"].dump(),
      R"([{"name":"id","key":"c0","dataType":"int4"},{"name":"note","key":"c1","dataType":"text"},)"
      R"({"name":"amount","key":"c2","dataType":"numeric"},{"name":"flag","key":"c3","dataType":"bool"}])");
  EXPECT_EQ(doc["result"]["truncated"], false);
  EXPECT_EQ(doc["result"]["returnedRows"], 10000);
  EXPECT_EQ(tt::files_in(out_),
            (std::vector<std::string>{"dest.csv", "mixed.csv", "mixed.json", "mixed.tsv"}));
}

// Every statement shape keeps its rows: plain queries (sent as their server's text rows) with a
// closing comment or terminator, WITH, VALUES and TABLE; a statement with a parameter, which
// runs as prepared, fails as the server refuses it; a server error among the rows fails the
// export with its sentence and the rows written so far.
TEST_F(PostgresExport, EveryStatementShapeKeepsItsRows) {
  struct Case {
    std::string sql;
    tt::Rows rows;
  };
  const std::vector<Case> cases = {
      {"SELECT id, note FROM mixed WHERE id <= 3 ORDER BY id -- the first three",
       {{"1", ""}, {"2", "say \"hi\" 'twice'"}, {"3", "line one\r\nline two"}}},
      {"SELECT id FROM mixed WHERE id <= 2 ORDER BY id ; ", {{"1"}, {"2"}}},
      {"/* lead */ WITH t(a, b) AS (SELECT 1, E'tab\\there' UNION ALL SELECT 2, NULL) SELECT * FROM t ORDER BY a",
       {{"1", "tab\there"}, {"2", std::nullopt}}},
      {"VALUES (1, '\\N'), (2, E'back\\\\slash')", {{"1", "\\N"}, {"2", "back\\slash"}}},
      {"TABLE hundred_one LIMIT 2", {{"1"}, {"2"}}},
      {"SELECT FROM hundred_one LIMIT 2", {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const fs::path file = out_ / "shape.json";
    Json done = export_.run(request(c.sql, "json"), file);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["rows"], std::to_string(c.rows.size()));
    EXPECT_TRUE(tt::python_read(file, "json").second == c.rows);
  }
  auto refused = [](const std::string& code) {
    return "PostgreSQL rejected the query (" + code +
           "). Check SQL syntax, permissions, read-only restrictions or the statement timeout.";
  };
  Json unbound = export_.run(request("SELECT $1::text AS p", "csv"), out_ / "dest.csv");
  EXPECT_EQ(unbound["status"], "failed");
  EXPECT_EQ(unbound["message"], refused("08P01"));
  EXPECT_EQ(unbound["rows"], "0");
  Json failed = export_.run(request("SELECT 10 / (g - 3) AS q FROM generate_series(1, 5) g", "csv"), out_ / "dest.csv");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["message"], refused("22012"));
  EXPECT_EQ(failed["rows"], "2");
  EXPECT_EQ(failed["bytes"], "21");  // BOM "q" CR LF, "-5" CR LF, "-10" CR LF
}

TEST_F(PostgresExport, LimitsAndRefusedValuesKeepTheDestination) {
  struct Case {
    std::string sql, format;
    std::optional<uint64_t> rows, seconds;
    std::string state, message;
  };
  std::string wide = "SELECT ";
  for (int i = 1; i <= 257; ++i)
    wide += (i > 1 ? ", " : "") + std::to_string(i) + " AS c" + std::to_string(i);
  const std::vector<Case> cases = {
      {"SELECT * FROM hundred_one ORDER BY id",
       "csv",
       100,
       {},
       "limited",
       "Export reached its row limit; the destination was preserved."},
      {"SELECT * FROM sleep3",
       "csv",
       {},
       1,
       "limited",
       "Export exceeded its time limit; the destination was preserved."},
      {"SELECT * FROM huge_value",
       "json",
       {},
       {},
       "limited",
       "A value exceeds the 1048576 byte value limit."},
      {wide, "csv", {}, {}, "limited", "Export has more than 256 columns."},
      {"SELECT '\\N' AS v",
       "csv",
       {},
       {},
       "failed",
       "CSV/TSV cannot preserve a literal \\N beside the NULL marker; use JSON for this export."},
      {"SELECT no_such_column FROM mixed", "csv", {}, {}, "failed", ""},
  };
  for (const auto& c : cases) {
    Json done = export_.run(request(c.sql, c.format, c.rows, c.seconds), out_ / "dest.csv");
    EXPECT_EQ(done["status"], c.state) << c.sql;
    if (!c.message.empty()) {
      EXPECT_EQ(done["message"], c.message) << c.sql;
    }
    if (c.message.empty()) {  // a plain error: nothing counts as written
      EXPECT_EQ(done["rows"], "0") << c.sql;
      EXPECT_EQ(done["bytes"], "0") << c.sql;
    }
    if (c.rows) {
      EXPECT_EQ(done["rows"], "100");
    }
    expect_kept();
  }
  // Exactly the row limit completes; the literal marker is an ordinary string in JSON.
  EXPECT_EQ(export_.run(request("SELECT * FROM hundred_one WHERE id <= 100", "csv", 100),
                        out_ / "hundred.csv")["status"],
            "completed");
  EXPECT_EQ(export_.run(request("SELECT '\\N' AS v", "json"), out_ / "marker.json")["status"],
            "completed");
  EXPECT_NE(tt::read_file(out_ / "marker.json").find(R"("rows":[["\\N"]])"), std::string::npos);
}

TEST_F(PostgresExport, ACancelMidStreamEndsTheJobAndItsBackend) {
  const std::string job = streaming(request("SELECT *, 'xp1-cancel-marker' AS m FROM endless"));
  ASSERT_FALSE(job.empty());
  const auto asked = std::chrono::steady_clock::now();
  Json done = cancelled(job);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GT(std::stoull(done["rows"].get<std::string>()), 1000u);
  EXPECT_LT(took, 10s);  // about a millisecond here; a busy machine may take longer
  std::printf(
      "cancel to cancelled: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = running("xp1-cancel-marker") == "0";
    if (!gone) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
  expect_kept();
}

TEST_F(PostgresExport, TheBridgeStaysSmallDuringAMillionRows) {
  const std::string sql =
      "SELECT g, g * 7 AS seven, 'customer ' || g AS name, (g / 3.0)::numeric(12,4) AS share, "
      "now() AS at "
      "FROM generate_series(1, 1000000) g";
  ASSERT_EQ(export_.run(request("SELECT 1"), out_ / "warm.csv")["status"], "completed");
  const std::string proc = "/proc/" + std::to_string(export_.bridge.pid());
  auto kib = [&](const char* key) {
    std::ifstream in(proc + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
    }
    return -1LL;
  };
  std::ofstream(proc + "/clear_refs") << "5";
  const long long before = kib("VmRSS:");
  Json done = export_.run(request(sql, "csv"), out_ / "million.csv");
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["rows"], "1000000");
  const long long grown = kib("VmHWM:") - before;
  std::printf("bridge peak growth during the export: %lld KiB\n", grown);
  EXPECT_LT(grown, 64 * 1024);
}

// A value far over the 1 MiB value limit is refused for that limit, and the bridge never holds
// it: its peak grows by far less than the value (a value held once would take all of it).
TEST_F(PostgresExport, AHugeValueIsRefusedWithoutBeingHeld) {
  constexpr long long kValueMiB = 128;
  db_.exec("CREATE VIEW huge_text AS SELECT 1 AS id, repeat('x', " + std::to_string(kValueMiB << 20) + ") AS v;"
           "CREATE VIEW huge_bytes AS SELECT 1 AS id, decode(repeat('ab', " + std::to_string(kValueMiB << 19) +
           "), 'hex') AS v");
  ASSERT_EQ(export_.run(request("SELECT 1"), dir_ / "warm.csv")["status"], "completed");
  for (const std::string sql : {"SELECT * FROM huge_text", "SELECT * FROM huge_bytes"}) {
    Json done;
    const long long grown = export_.peak_growth_mib(request(sql, "json"), out_ / "huge.json", done);
    EXPECT_EQ(done["status"], "limited") << done.dump();
    EXPECT_EQ(done["message"], "A value exceeds the 1048576 byte value limit.");
    std::printf("bridge peak growth refusing a %lld MiB value: %lld MiB\n", kValueMiB, grown);
    EXPECT_LT(grown, kValueMiB / 2) << sql;
    expect_kept();
  }
}

// The open connection replaced under a running export (as a Read-only change replaces it): the
// export's last look at the connection fails it, and a failed job counts nothing as written.
TEST(PostgresExportInProcess, AConnectionReplacedWhileRowsStream) {
  tt::FreshDatabase db;
  db.exec(
      "CREATE VIEW two_million AS SELECT g, 'row ' || g AS label FROM generate_series(1, 2000000) "
      "g");
  tt::expect_replaced_connection_fails_the_export(db.input(), "SELECT * FROM two_million");
}
