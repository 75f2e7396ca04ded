// Full exports from SQLite and DuckDB files: through tessary-bridge, and the engines' exporters
// called directly where the read-only gate would refuse the text first.
#include <duckdb.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <thread>

#include "sources/capabilities/exporter.hpp"
#include "sources/duckdb/duckdb_export.hpp"
#include "sources/sqlite/sqlite_export.hpp"
#include "sqlite/sqlite.hpp"
#include "support/duckdb_file.hpp"
#include "transfer_export/export_fixture.hpp"

using namespace tessary;
using namespace std::chrono_literals;
namespace tt = tessary::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace local_export {

// For these engines the path of the file goes in the database field; the other input fields keep
// their defaults.
Json file_json(wire::Source source, const std::string& file) {
  wire::ConnectionInput in;
  in.source = source;
  in.database = file;
  return tt::connection_json(in);
}

class LocalExport : public tt::EngineExport {
 protected:
  // The base SetUp runs first because it creates out_ and writes the previous export that
  // expect_kept later compares.
  void SetUp() override {
    EngineExport::SetUp();
    sqlite_file_ = (dir_ / "shop.sqlite").string();
    auto db = sqlite::Database::open(sqlite_file_,
                                     sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    // The rows are picked for their edges: row 2's label holds the bytes 61 ff 62, which are not
    // valid UTF-8, the blobs cover bytes, empty and NULL, and 1e20 is beyond the 64-bit integer
    // range.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE items(id INTEGER PRIMARY KEY, label VARCHAR(20), price REAL, raw BLOB);"
        "INSERT INTO items VALUES (1, 'pen', 3.0, x'00ff'), (2, CAST(x'61ff62' AS TEXT), 0.5, x''),"
        "(3, NULL, 1e20, NULL);"))
        << db->errmsg();
    duck_file_ = (dir_ / "shop.duckdb").string();
    // Table t has a nested column (pair) that must be cast before it can be exported, and quarter
    // is a true division giving 0, 0.25 and 0.5. Table big exists to be joined with itself:
    // 200,000 × 200,000 rows is 40 billion pairs, far more than a one-second limit allows.
    tt::make_duckdb_file(duck_file_,
                         "CREATE TABLE t AS SELECT i AS id, [i, i + 1] AS pair, i / 4 AS quarter, "
                         "TIMESTAMP '2024-01-31 10:00:00' + i * INTERVAL 1 SECOND AS seen, "
                         "'\\x00\\xff'::BLOB AS raw FROM range(3) r(i);"
                         "CREATE TABLE big AS SELECT range AS i FROM range(200000);");
  }
  // Hides the base method, which is not virtual, so the extra check applies to calls made from
  // this class's tests. The base part accepts dest.csv as the sole name in out_, so a test must
  // first remove every other file it exported.
  void expect_kept() {
    EngineExport::expect_kept();
    // No ended job keeps the record of its temporary file.
    EXPECT_EQ(tt::files_in(dir_ / "data" / "app.tessary.desktop" / "export-temporaries"), std::vector<std::string>{});
  }

  std::string sqlite_file_, duck_file_;
};

// Runs an exporter on this thread over a fresh file, as a job's runner would.
struct DirectRun {
  tt::TempDir dir;
  std::atomic<bool> cancelled{false};
  sources::ExportStop stop;
  // Runs synchronously and without a bridge: progress reports are dropped and the connection check
  // always answers with an empty optional. The exporter gets an open descriptor, not a path, so no
  // temporary file or rename is involved.
  sources::ExportResult run(const sources::Exporter& exporter, const wire::ConnectionInput& input,
                            const std::string& sql) {
    // Truncation lets the same DirectRun be used again without bytes left from an earlier run.
    int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    sources::ExportRequest request{.connection = input,
                                   .sql = sql,
                                   .format = wire::TransferExportFormat::kCsv,
                                   .limits = {},
                                   .file = fd,
                                   .cancelled = cancelled,
                                   .publish = [](uint64_t, uint64_t) {},
                                   .check_connection = [] { return std::optional<std::string>(); },
                                   .stop = stop};
    // The result is held in a variable so that the descriptor, which this method owns, is closed
    // on both success and an error result.
    auto r = exporter.run(request);
    ::close(fd);
    return r;
  }
};

}  // namespace local_export

using local_export::DirectRun;
using local_export::file_json;
using local_export::LocalExport;

TEST_F(LocalExport, SqliteValuesAndRefusals) {
  const std::string connection = export_.connect(file_json(wire::Source::kSqlite, sqlite_file_));
  Json done =
      export_.run(tt::ExportBridge::request(connection, "SELECT * FROM items ORDER BY id", "json"),
                  out_ / "items.json");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  Json doc = Json::parse(tt::read_file(out_ / "items.json"));
  // Keys are numbered by column position, and dataType is the declared type in lower case, so
  // VARCHAR(20) becomes varchar(20).
  EXPECT_EQ(
      doc["result"]["columns"].dump(),
      R"x([{"name":"id","key":"c0","dataType":"integer"},{"name":"label","key":"c1","dataType":"varchar(20)"},)x"
      R"x({"name":"price","key":"c2","dataType":"real"},{"name":"raw","key":"c3","dataType":"blob"}])x");
  // Every cell is a string or null. 3.0 is written as 3, 1e20 in full digits, and blobs as hex, so
  // the empty blob is an empty string while NULL stays null. The invalid byte ff becomes U+FFFD
  // (EF BF BD); the literal is split after it because the following b would otherwise be read as
  // part of the hex escape.
  EXPECT_EQ(doc["result"]["rows"].dump(),
            "[[\"1\",\"pen\",\"3\",\"00ff\"],[\"2\",\"a\xEF\xBF\xBD"
            "b\",\"0.5\",\"\"],"
            "[\"3\",null,\"100000000000000000000\",null]]");
  done = export_.run(
      tt::ExportBridge::request(connection, "SELECT count(*) + 1 AS n FROM items", "csv"),
      out_ / "n.csv");
  // A CSV starts with the UTF-8 byte order mark, quotes numbers as well as text, and ends lines
  // with CR LF. Three items plus one gives 4.
  EXPECT_EQ(tt::read_file(out_ / "n.csv"), "\xEF\xBB\xBF\"n\"\r\n\"4\"\r\n");

  // The failing and limited runs from here on aim at dest.csv, so the final expect_kept shows that
  // none of them touched the previous export.
  Json param =
      export_.run(tt::ExportBridge::request(connection, "SELECT ? AS p", "csv"), out_ / "dest.csv");
  EXPECT_EQ(param["status"], "failed");
  EXPECT_EQ(param["message"],
            "SQLite could not complete the export query. Check SQL syntax and database format.");
  Json missing =
      export_.run(tt::ExportBridge::request(connection, "SELECT * FROM no_such_table", "csv"),
                  out_ / "dest.csv");
  // The number in the message is SQLite's general error code, SQLITE_ERROR.
  EXPECT_EQ(missing["message"],
            "SQLite rejected the export query (1). Check SQL syntax, permissions or locks.");
  // The limit of 2 is below the table's 3 rows, so the export stops with data left. That counts as
  // limited, not completed, and the destination is not replaced.
  Json limited = export_.run(tt::ExportBridge::request(connection, "SELECT * FROM items", "csv", 2),
                             out_ / "dest.csv");
  EXPECT_EQ(limited["status"], "limited");
  EXPECT_EQ(limited["rows"], "2");
  EXPECT_EQ(limited["message"], "Export reached its row limit; the destination was preserved.");
  fs::remove(out_ / "items.json");
  fs::remove(out_ / "n.csv");
  expect_kept();

  // The gate refuses a write before the exporter sees it; the exporter refuses one on its own too.
  DirectRun direct;
  wire::ConnectionInput input;
  input.source = wire::Source::kSqlite;
  input.database = sqlite_file_;
  auto insert =
      direct.run(engines::sqlite::SqliteExporter(), input, "INSERT INTO items(id) VALUES (9)");
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error(), "SQLite export queries must be read-only.");
}

TEST_F(LocalExport, SqliteCancelDuringALongStatement) {
  const std::string connection = export_.connect(file_json(wire::Source::kSqlite, sqlite_file_));
  // The recursion has no end and count(*) cannot give a row before it ends, so the cancel must
  // interrupt a statement that is still computing; a check made between rows would never be
  // reached.
  Json started = export_.start(
      tt::ExportBridge::request(connection,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                "SELECT count(*) FROM n",
                                "csv"),
      out_ / "dest.csv");
  ASSERT_TRUE(started["ok"].is_string()) << started.dump();
  // The pause lets the statement get under way, and the status check after it confirms that the
  // cancel meets a running job.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(export_.status(started["ok"])["ok"]["status"], "running");
  const auto asked = std::chrono::steady_clock::now();
  cancelled(started["ok"]);
  const auto took = std::chrono::steady_clock::now() - asked;
  // The wait inside cancelled allows up to 120 seconds, so this tighter bound is what fails when a
  // cancel is slow.
  EXPECT_LT(took, 10s);
  std::printf(
      "cancel to cancelled: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  expect_kept();
}

// A program killed during an export cannot remove its temporary file; the next start does.
TEST_F(LocalExport, AKilledExportLeavesNoTemporaryFileAfterTheNextStart) {
  const std::string connection = export_.connect(file_json(wire::Source::kSqlite, sqlite_file_));
  // An endless query keeps the job running, so its temporary file is still there when the process
  // is killed.
  Json started = export_.start(
      tt::ExportBridge::request(connection,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                "SELECT count(*) FROM n",
                                "csv"),
      out_ / "dest.csv");
  ASSERT_TRUE(started["ok"].is_string()) << started.dump();
  // Temporary files are looked for in the destination's own folder, by their .tmp name prefix.
  auto temporaries = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(out_))
      if (e.path().filename().string().starts_with(".tmp")) found.push_back(e.path());
    return found;
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (temporaries().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // This must stop the test on failure, because the next check reads element 0.
  ASSERT_EQ(temporaries().size(), 1u);
  // The mode must be exactly 0600: the owner may read and write, and nobody else has access.
  EXPECT_EQ(fs::status(temporaries()[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // SIGKILL cannot be caught, so no cleanup code of the bridge gets to run.
  ASSERT_EQ(::kill(export_.bridge.pid(), SIGKILL), 0);
  (void)export_.bridge.finish();
  EXPECT_EQ(temporaries().size(), 1u);  // nothing removed it

  // Built on the same dir_, the second bridge shares the first one's home and data folders, and so
  // the record of the temporary file left behind.
  tt::ExportBridge again(dir_);
  // An answered call shows that the new bridge is up; the leftover file and its record must be
  // gone by then.
  EXPECT_TRUE(again.bridge.call("app_info").contains("ok"));
  expect_kept();
}

TEST_F(LocalExport, DuckDbValuesCastsAndTimeLimit) {
  const std::string connection = export_.connect(file_json(wire::Source::kDuckdb, duck_file_));
  // A list column is refused before any row is written, hence the count of 0 and the kept
  // destination.
  Json nested = export_.run(
      tt::ExportBridge::request(connection, "SELECT id, pair FROM t ORDER BY id", "csv"),
      out_ / "dest.csv");
  EXPECT_EQ(nested["status"], "failed");
  EXPECT_EQ(nested["message"],
            "DuckDB nested, enum and interval exports require explicit scalar casts in the query.");
  EXPECT_EQ(nested["rows"], "0");
  expect_kept();

  // The same column exports once it is cast to text. The query also ends in semicolons and spaces,
  // which must not make it fail.
  Json cast = export_.run(
      tt::ExportBridge::request(
          connection, "SELECT id, pair::VARCHAR AS pair, quarter, seen, raw FROM t ORDER BY id ;; ",
          "csv"),
      out_ / "cast.csv");
  ASSERT_EQ(cast["status"], "completed") << cast.dump();
  EXPECT_EQ(tt::read_file(out_ / "cast.csv"),
            "\xEF\xBB\xBF\"id\",\"pair\",\"quarter\",\"seen\",\"raw\"\r\n"
            "\"0\",\"[0, 1]\",\"0.0\",\"2024-01-31T10:00:00\",\"00ff\"\r\n"
            "\"1\",\"[1, 2]\",\"0.25\",\"2024-01-31T10:00:01\",\"00ff\"\r\n"
            "\"2\",\"[2, 3]\",\"0.5\",\"2024-01-31T10:00:02\",\"00ff\"\r\n");
  Json one =
      export_.run(tt::ExportBridge::request(connection, "SELECT 1 ;; ", "json"), out_ / "one.json");
  EXPECT_EQ(one["status"], "completed") << one.dump();

  // The arguments after the format are the row limit, unset here, and a time limit of 1 second.
  // Both limits end as limited, so the message tells them apart.
  Json slow =
      export_.run(tt::ExportBridge::request(connection, "SELECT sum(a.i * b.i) FROM big a, big b",
                                            "csv", std::nullopt, 1),
                  out_ / "dest.csv");
  EXPECT_EQ(slow["status"], "limited");
  EXPECT_EQ(slow["message"], "Export timed out; the destination was preserved.");
  fs::remove(out_ / "cast.csv");
  fs::remove(out_ / "one.json");
  expect_kept();
}

// DuckDB's largest and smallest instants, its infinities and BIT strings are written as the
// values they are, never as an error text in a completed file, and DuckDB reads each cell of
// the file back as the value stored. (DuckDB's own zone reading shifts its largest instant, so
// the zoned column holds the infinities and an ordinary instant.)
TEST_F(LocalExport, DuckDbExtremeTimesAndBitsRoundTrip) {
  // This text is used twice, to fill the table and later as the expected side of the comparison,
  // so both hold the same values.
  const std::string values =
      "SELECT * FROM (VALUES "
      "(1, TIMESTAMP '294247-01-10 04:00:54.775806', 'infinity'::TIMESTAMPTZ, DATE '5881580-07-10', '1011'::BIT),"
      "(2, TIMESTAMP '290309-12-22 (BC) 00:00:00', '-infinity'::TIMESTAMPTZ, 'infinity'::DATE, '0'::BIT),"
      "(3, 'infinity'::TIMESTAMP, TIMESTAMPTZ '2024-05-01 09:30:00.25+00', '-infinity'::DATE, '101010101'::BIT),"
      "(4, '-infinity'::TIMESTAMP, NULL, DATE '5877642-06-25 (BC)', NULL)) v(id, ts, tz, d, b)";
  const std::string file = (dir_ / "extremes.duckdb").string();
  tt::make_duckdb_file(file, "CREATE TABLE ext AS " + values);
  const std::string connection = export_.connect(file_json(wire::Source::kDuckdb, file));
  Json done = export_.run(tt::ExportBridge::request(connection, "SELECT * FROM ext ORDER BY id", "csv"),
                          out_ / "ext.csv");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  // BC years are written in astronomical numbering, where 1 BC is year 0: 290309 BC becomes
  // -290308 and 5877642 BC becomes -5877641. Zoned times end in Z, and NULL is an unquoted \N
  // while every value is quoted.
  EXPECT_EQ(tt::read_file(out_ / "ext.csv"),
            "\xEF\xBB\xBF\"id\",\"ts\",\"tz\",\"d\",\"b\"\r\n"
            "\"1\",\"294247-01-10T04:00:54.775806\",\"infinity\",\"5881580-07-10\",\"1011\"\r\n"
            "\"2\",\"-290308-12-22T00:00:00\",\"-infinity\",\"infinity\",\"0\"\r\n"
            "\"3\",\"infinity\",\"2024-05-01T09:30:00.250Z\",\"-infinity\",\"101010101\"\r\n"
            "\"4\",\"-infinity\",\\N,\"-5877641-06-25\",\\N\r\n");

  duckdb_database db;
  duckdb_connection c;
  ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
  ASSERT_EQ(duckdb_connect(db, &c), DuckDBSuccess);
  duckdb_result r;
  // Each cell is read as text, cast to its type and compared with the original. IS NOT DISTINCT
  // FROM yields true for two NULLs, as in row 4; a plain equals would yield NULL, which concat_ws
  // skips. A row missing from the file drops out of the join and so out of the verdict, and ORDER
  // BY fixes the order of the string.
  const std::string judge =
      "SELECT string_agg(concat_ws(' ', e.id, c.ts::TIMESTAMP IS NOT DISTINCT FROM e.ts, "
      "c.tz::TIMESTAMPTZ IS NOT DISTINCT FROM e.tz, c.d::DATE IS NOT DISTINCT FROM e.d, "
      "c.b::BIT IS NOT DISTINCT FROM e.b), ', ' ORDER BY e.id) FROM read_csv('" + (out_ / "ext.csv").string() +
      "', header = true, nullstr = '\\N', all_varchar = true) c JOIN (" + values + ") e ON c.id::INTEGER = e.id";
  ASSERT_EQ(duckdb_query(c, judge.c_str(), &r), DuckDBSuccess) << duckdb_result_error(&r);
  char* verdict = duckdb_value_varchar(&r, 0, 0);
  EXPECT_STREQ(verdict, "1 true true true true, 2 true true true true, 3 true true true true, 4 true true true true");
  // The text returned by duckdb_value_varchar belongs to the caller and is released with
  // duckdb_free; the connection is closed before its database.
  duckdb_free(verdict);
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
  duckdb_close(&db);
  fs::remove(out_ / "ext.csv");
  expect_kept();
}

TEST(DuckDbExportText, FloatsAndQueryTexts) {
  // Each entry is a value, whether it is single precision, and the expected text. The entries pin
  // the switch to exponents: doubles are plain at 1e15 and 0.00001 but not at 1e16 and 1e-6,
  // singles are plain at 1e12 and 1e-6 but not at 1e13 and 1e-7. Plain whole numbers keep a
  // trailing .0.
  const std::vector<std::tuple<double, bool, std::string>> floats = {
      {1.0, false, "1.0"},           {100.0, false, "100.0"},
      {12.34, false, "12.34"},       {0.001234, false, "0.001234"},
      {1e16, false, "1e16"},         {1e15, false, "1000000000000000.0"},
      {1.234e33, false, "1.234e33"}, {1e-7, false, "1e-7"},
      {0.00001, false, "0.00001"},   {1e-6, false, "1e-6"},
      {-2.5, false, "-2.5"},         {0.0, false, "0.0"},
      {-0.0, false, "-0.0"},         {0.1, true, "0.1"},
      {1e13, true, "1e13"},          {1e12, true, "1000000000000.0"},
      {1e-6, true, "0.000001"},      {1e-7, true, "1e-7"},
  };
  for (const auto& [v, single, text] : floats)
    EXPECT_EQ(engines::duckdb::duckdb_export_float_text(v, single), text) << v;
  EXPECT_EQ(engines::duckdb::duckdb_export_float_text(std::nan(""), false), "NaN");
  EXPECT_EQ(engines::duckdb::duckdb_export_float_text(-INFINITY, false), "-inf");
  // Outer spaces and the last unbroken run of semicolons are removed.
  EXPECT_EQ(engines::duckdb::duckdb_export_query_text("  SELECT 1 ;; \n"), "SELECT 1");
  // The space between the semicolons ends that run, so just the last one goes and the first stays
  // in the text.
  EXPECT_EQ(engines::duckdb::duckdb_export_query_text("SELECT 1; ;"), "SELECT 1;");
}
