// Full exports from a current ClickHouse engine (the test HTTPS server) through tessary-bridge:
// values as the server writes them, the head-only file, the server's own row limit, the query
// checks before any request, and the kill by query id that follows every ending but completion.
// Scripted bodies (a late exception, a cut or oversized line, a stream held open) come from the
// server's stream control.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sources/clickhouse/current_engine.hpp"
#include "transfer_export/export_fixture.hpp"

using namespace tessary;
using namespace std::chrono_literals;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;

namespace clickhouse_export {

const std::string kHead = "[\"n\",\"s\"]\n[\"UInt64\",\"String\"]\n";

class ClickHouseExport : public tt::EngineExport {
 protected:
  static void SetUpTestSuite() { engine_ = new tt::clickhouse::CurrentEngine(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    EngineExport::SetUp();
    engine_->control({{"streams", Json::array()}});
    connection_ = export_.connect(tt::connection_json(engine_->input()));
  }
  Json run(const std::string& sql, const std::string& file = "dest.csv", std::optional<uint64_t> rows = {}) {
    return export_.run(request(sql, "csv", rows), out_ / file);
  }
  // The URL of the export request whose body holds `marker`, and the query id it carried.
  std::pair<std::string, std::string> export_request(const std::string& marker) {
    for (const auto& r : engine_->requests()) {
      const std::string body = r["body"];
      if (body.find(marker) == std::string::npos || body.starts_with("KILL")) continue;
      const std::string url = r["url"];
      const std::size_t at = url.find("query_id=") + 9;
      return {url, url.substr(at, url.find('&', at) - at)};
    }
    return {};
  }
  // The kill requests naming `query_id`, after waiting up to 10 seconds for `want` of them.
  int kills_of(const std::string& query_id, int want) {
    int seen = 0;
    for (int i = 0; i < 400; ++i) {
      seen = 0;
      for (const auto& r : engine_->requests()) {
        seen += r["body"] == "KILL QUERY WHERE query_id = '" + query_id + "' SYNC FORMAT JSONCompact";
      }
      if (seen >= want) break;
      std::this_thread::sleep_for(25ms);
    }
    return seen;
  }
  void stream(const std::string& match, const Json& chunks, bool hold = false) {
    engine_->control({{"streams", Json::array({{{"match", match}, {"chunks", chunks}, {"hold", hold}}})}});
  }

  static inline tt::clickhouse::CurrentEngine* engine_ = nullptr;
};

}  // namespace clickhouse_export

using clickhouse_export::ClickHouseExport;
using clickhouse_export::kHead;

TEST_F(ClickHouseExport, ValuesAsTheServerWritesThemAndNoKillOnCompletion) {
  Json done = run("SELECT toInt64(9007199254740993) AS big, CAST([1, 2] AS Array(Int32)) AS arr, "
                  "CAST(NULL AS Nullable(String)) AS n, 'say \"hi\"' AS s, 'xp2-values' AS m",
                  "values.csv");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(tt::read_file(out_ / "values.csv"),
            "\xEF\xBB\xBF\"big\",\"arr\",\"n\",\"s\",\"m\"\r\n"
            "\"9007199254740993\",\"[1,2]\",\\N,\"say \"\"hi\"\"\",\"xp2-values\"\r\n");
  // The export's request: its own settings, in order, and the line format.
  auto [url, id] = export_request("xp2-values");
  std::size_t at = 0;
  for (const std::string& part : std::vector<std::string>{"query_id=" + id, "&max_execution_time=300", "&max_result_rows=1000001",
                                 "&max_result_bytes=1073741824", "&result_overflow_mode=throw", "&readonly=1"}) {
    const std::size_t found = url.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in " << url;
    at = found;
  }
  EXPECT_EQ(id.size(), 36u);

  ASSERT_EQ(run("SELECT number AS n FROM system.numbers WHERE number < 0 AND 'xp2-empty' != ''", "empty.csv")["status"], "completed");
  EXPECT_EQ(tt::read_file(out_ / "empty.csv"), "\xEF\xBB\xBF\"n\"\r\n");
  ASSERT_EQ(run("SELECT number AS n, 'xp2-exact' AS m FROM system.numbers LIMIT 3", "exact.csv", 3)["status"], "completed");
  EXPECT_EQ(kills_of(export_request("xp2-values").second, 0), 0);
  EXPECT_EQ(kills_of(export_request("xp2-exact").second, 0), 0);
}

TEST_F(ClickHouseExport, NotANumberAndTheInfinitiesKeepTheirTextBesideARealNull) {
  Json done = run("SELECT k, CAST(f AS Nullable(Float64)) AS f, CAST(f AS Nullable(Float32)) AS g, 'xp2-special' AS m "
                  "FROM (SELECT 1 AS k, nan AS f UNION ALL SELECT 2, inf UNION ALL SELECT 3, -inf "
                  "UNION ALL SELECT 4, NULL) ORDER BY k",
                  "special.csv");
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(tt::read_file(out_ / "special.csv"),
            "\xEF\xBB\xBF\"k\",\"f\",\"g\",\"m\"\r\n"
            "\"1\",\"nan\",\"nan\",\"xp2-special\"\r\n\"2\",\"inf\",\"inf\",\"xp2-special\"\r\n"
            "\"3\",\"-inf\",\"-inf\",\"xp2-special\"\r\n\"4\",\\N,\\N,\"xp2-special\"\r\n");
  // Python's float() and DuckDB's DOUBLE and FLOAT read the texts back as the same values.
  static const std::string kFloats = R"PY(
import csv, sys
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.reader(f))[1:]
print(';'.join(','.join('NULL' if v == '\\N' else repr(float(v)) for v in r[1:3]) for r in rows))
)PY";
  EXPECT_EQ(tt::output_of("python3", {"-c", kFloats, (out_ / "special.csv").string()}), "nan,nan;inf,inf;-inf,-inf;NULL,NULL\n");
  const tt::Rows read = tt::duckdb_read_csv(out_ / "special.csv", "isnan(CAST(f AS DOUBLE)), CAST(f AS DOUBLE), CAST(g AS FLOAT)");
  const tt::Rows want = {{"true", "nan", "nan"}, {"false", "inf", "inf"}, {"false", "-inf", "-inf"},
                         {std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(read, want);
}

// A String that is not UTF-8 (alone, and inside an array) is written with each broken sequence
// as U+FFFD, the same bytes Python's own decoder makes of the server's bytes: the JSON file is
// read by json.loads and the CSV file as UTF-8.
TEST_F(ClickHouseExport, BytesThatAreNotUtf8AreWrittenAsReplacements) {
  const std::string sql = "SELECT '\\x00\\xFF\\x80\\xC3(' AS s, ['a\\xFFb'] AS a, 'xp2-bytes' AS m";
  Json json = export_.run(request(sql, "json"), out_ / "bytes.json");
  ASSERT_EQ(json["status"], "completed") << json.dump();
  Json csv = run(sql, "bytes.csv");
  ASSERT_EQ(csv["status"], "completed") << csv.dump();
  static const std::string kJudge = R"PY(
import csv, json, sys
with open(sys.argv[1], 'rb') as f:
    doc = json.loads(f.read().decode('utf-8'))
with open(sys.argv[2], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.reader(f))[1:]
want = [bytes.fromhex('00FF80C328').decode('utf-8', 'replace'),
        '[' + json.dumps(bytes.fromhex('61FF62').decode('utf-8', 'replace'), ensure_ascii=False) + ']', 'xp2-bytes']
print(doc['result']['rows'] == [want], rows == [want])
)PY";
  EXPECT_EQ(tt::output_of("python3", {"-c", kJudge, (out_ / "bytes.json").string(), (out_ / "bytes.csv").string()}),
            "True True\n");
}

TEST_F(ClickHouseExport, EarlyEndsKeepTheDestinationAndKillTheQuery) {
  struct Case {
    std::string marker;
    Json chunks;
    std::optional<uint64_t> rows;
    std::string state, message;
  };
  const std::vector<Case> cases = {
      {"xp2-limit", nullptr, 3, "limited", "Export reached its row limit; destination preserved."},
      {"xp2-late-error", Json::array({kHead, "[\"1\",\"a\"]\n", "Code: 395. DB::Exception: Value passed. (FUNCTION_THROW_IF_VALUE_IS_NON_ZERO)\n"}),
       {}, "failed", "ClickHouse export returned malformed data or a late server error; destination preserved."},
      {"xp2-mid-line", Json::array({kHead, "[\"1\",\"a\"]\n[\"2\","}), {}, "failed",
       "ClickHouse export ended without complete data; destination preserved."},
      {"xp2-names-only", Json::array({"[\"n\",\"s\"]\n"}), {}, "failed",
       "ClickHouse export ended without complete data; destination preserved."},
      {"xp2-huge-line", Json::array({kHead, "[\"", {{"repeat", "x"}, {"times", 16777217}}}), {}, "limited",
       "An export row exceeded its memory bound."},
      {"xp2-wide-row", Json::array({kHead, "[\"1\"]\n"}), {}, "failed", "ClickHouse export row width differs from metadata."},
  };
  for (const auto& c : cases) {
    if (!c.chunks.is_null()) stream(c.marker, c.chunks);
    // The row-limit case is the engine itself: asked for at most four rows, it sends four.
    Json done = run("SELECT number AS n, '" + c.marker + "' AS s FROM system.numbers LIMIT 4", "dest.csv", c.rows);
    EXPECT_EQ(done["status"], c.state) << c.marker << done.dump();
    EXPECT_EQ(done["message"], c.message) << c.marker;
    if (c.rows) {
      EXPECT_EQ(done["rows"], "3");
    }
    EXPECT_EQ(kills_of(export_request(c.marker).second, 1), 1) << c.marker;
    expect_kept();
  }
  // Trailing white space after the last line feed completes.
  stream("xp2-trailing", Json::array({kHead, "[\"1\",\"a\"]\n", " \r"}));
  Json trailing = run("SELECT 1 AS n, 'xp2-trailing' AS s", "trailing.csv");
  EXPECT_EQ(trailing["status"], "completed") << trailing.dump();
}

TEST_F(ClickHouseExport, QueriesWithTheirOwnFormatOrSettingsSendNothing) {
  for (const std::string& sql : std::vector<std::string>{"SELECT 1, 'xp2-format' FORMAT JSON", "SELECT 1, 'xp2-settings' SETTINGS max_threads = 1"}) {
    Json started = export_.start(request(sql), out_ / "dest.csv");
    if (started.contains("ok") && started["ok"].is_string()) started = export_.wait(started["ok"]);
    EXPECT_FALSE(started.dump().find("completed") != std::string::npos) << started.dump();
  }
  EXPECT_EQ(export_request("xp2-format").first, "");
  EXPECT_EQ(export_request("xp2-settings").first, "");
  expect_kept();
}

TEST_F(ClickHouseExport, ACancelMidStreamEndsCancelledAndKillsTheQuery) {
  std::string rows = kHead;
  for (int i = 0; i < 2000; ++i) rows += "[\"" + std::to_string(i) + "\",\"r\"]\n";
  stream("xp2-cancel", Json::array({rows}), true);
  // Every row of the held stream written: the export waits for more.
  const std::string job = streaming(request("SELECT 1 AS n, 'xp2-cancel' AS s"), 1999);
  ASSERT_FALSE(job.empty());
  cancelled(job);
  EXPECT_EQ(kills_of(export_request("xp2-cancel").second, 1), 1);
  expect_kept();
}
