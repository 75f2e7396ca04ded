// Full exports of the hard values, compared byte for byte with the files the exporters wrote when
// these fixtures were made (tests/transfer_export/fixtures): a faster path through the writer or
// an engine's rows must still write the same bytes. The JSON documents' durationMs is the run's
// own and is compared as 0. With TESSARY_WRITE_EXPORT_FIXTURES=1 the test writes the fixtures
// instead (only when an intended change of the bytes is made).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sources/postgres/fresh_database.hpp"
#include "sqlite/sqlite.hpp"
#include "support/source_paths.hpp"
#include "transfer_export/export_fixture.hpp"

using namespace tessary;
namespace tt = tessary::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace export_bytes {

// A long text that crosses the writer's 8 KiB buffer, with quotes to double inside it.
constexpr int kLongRepeats = 5000;  // of the 4 bytes ab"c: 20,000 bytes

fs::path fixture(const std::string& name) {
  return fs::path(tt::source_dir()) / "tests/transfer_export/fixtures" / name;
}

std::string without_duration(std::string text) {
  static const std::regex kDuration(R"("durationMs":[0-9]+)");
  return std::regex_replace(text, kDuration, R"("durationMs":0)");
}

class ExportBytes : public tt::EngineExport {
 protected:
  // Exports `sql` in every format and compares each file with its fixture `<stem>.<format>`.
  void expect_fixtures(const std::string& stem, const std::string& sql) {
    const bool write = std::getenv("TESSARY_WRITE_EXPORT_FIXTURES") != nullptr;
    for (const std::string format : {"csv", "tsv", "json"}) {
      SCOPED_TRACE(stem + "." + format);
      const fs::path file = out_ / ("hard." + format);
      Json done = export_.run(request(sql, format), file);
      ASSERT_EQ(done["status"], "completed") << done.dump();
      std::string bytes = tt::read_file(file);
      if (format == "json") bytes = without_duration(std::move(bytes));
      if (write) {
        tt::write_file(fixture(stem + "." + format), bytes);
        continue;
      }
      const std::string expected = tt::read_file(fixture(stem + "." + format));
      ASSERT_EQ(bytes.size(), expected.size());
      const auto at = std::mismatch(bytes.begin(), bytes.end(), expected.begin());
      EXPECT_TRUE(at.first == bytes.end())
          << "first difference at byte " << (at.first - bytes.begin()) << ": "
          << bytes.substr(static_cast<size_t>(at.first - bytes.begin()), 80);
    }
  }
};

}  // namespace export_bytes

using export_bytes::ExportBytes;

// Every value of the hard set PostgreSQL keeps (its text holds no NUL and only valid UTF-8; bytea
// holds both), one column per type, several rows, NULLs between them.
TEST_F(ExportBytes, PostgresHardValuesKeepTheirBytes) {
  const std::string long_text = "repeat('ab\"c', " + std::to_string(export_bytes::kLongRepeats) + ")";
  const std::vector<std::string> rows = {
      "1, '', '12345678901234567890123456789012345678', -9223372036854775808, -32768, 0.1, "
      "3.4028235e38, '4713-01-01 BC', '4713-01-01 00:00:00 BC', '', '{\"k\": \"\\u0000\"}', "
      "'{\"a\": \"x\\\"y\", \"n\": 1e23}', true, '-178000000 years', "
      "'00000000-0000-0000-0000-000000000000', 'a', ''",
      "2, " + long_text + ", '-0.00000000000000000000000000000000000001', 9223372036854775807, "
      "32767, 1e23, 1.4e-45, '5874897-12-31', '294276-12-31 23:59:59.999999', '\\x00ff', '[]', "
      "'[1, 2.50, \"caf\\u00e9\"]', false, '1 day 02:03:04.5', "
      "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'abc', 'v\"q'",
      "3, E'quote \" tab \\t cr \\r lf \\n backslash \\\\ ctrl \\x01 del \\x7f end', 'NaN', 0, 0, "
      "5e-324, '-0', 'infinity', 'infinity', '\\x5c22', 'null', '{}', NULL, '0', NULL, NULL, NULL",
      "4, 'caf' || chr(233) || ' ' || chr(128512) || ' ' || chr(26085), 'Infinity', NULL, NULL, "
      "'-0', 'NaN', '-infinity', '-infinity', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
      "5, 'a\\Nb \\N', '-Infinity', NULL, NULL, 'Infinity', 'Infinity', '2024-02-29', "
      "'2024-02-29 12:34:56.5', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
      "6, NULL, '0.000010', NULL, NULL, '-Infinity', '-Infinity', NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL",
      "7, NULL, NULL, NULL, NULL, 'NaN', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL",
  };
  std::string sql =
      "CREATE TABLE hard (id int, t text, n numeric, i bigint, s smallint, f float8, r real, "
      "d date, ts timestamp, b bytea, j json, jb jsonb, flag boolean, span interval, u uuid, "
      "c char(3), v varchar(5)); INSERT INTO hard VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) sql += (i ? ", (" : "(") + rows[i] + ")";
  tt::FreshDatabase db;
  db.exec(sql + ";");
  connection_ = export_.connect(tt::connection_json(db.input()));
  expect_fixtures("postgres_hard", "SELECT *, id * 2 AS doubled FROM hard ORDER BY id");
}

// SQLite's hard values: integer limits, the special doubles, text with NUL and with invalid UTF-8,
// long text, blobs, declared and undeclared types.
TEST_F(ExportBytes, SqliteHardValuesKeepTheirBytes) {
  const std::string long_text = "replace(hex(zeroblob(" +
                                std::to_string(export_bytes::kLongRepeats) + ")), '00', 'ab\"c')";
  const std::vector<std::string> rows = {
      "1, -9223372036854775808, 0.1, '', x'', 5, 'caf' || char(233), 1",
      "2, 9223372036854775807, 1e23, " + long_text +
          ", x'00ff', 1.5, '12345678901234567890123456789012345678', 2.5",
      "3, 0, 4.9406564584124654e-324, CAST(x'61006200' AS TEXT), x'5c22', "
      "'12345678901234567890123456789012345678', NULL, 'text'",
      "4, -1, -0.0, CAST(x'61ff62c3' AS TEXT), NULL, NULL, NULL, x'01'",
      "5, NULL, 9e999, 'quote \" tab ' || char(9) || ' cr ' || char(13) || ' lf ' || char(10) || "
      "' backslash \\ ctrl ' || char(1) || ' del ' || char(127) || ' end', NULL, NULL, NULL, NULL",
      "6, NULL, -9e999, 'a\\Nb \\N', NULL, NULL, NULL, NULL",
      "7, NULL, 1e20, '{\"a\":[1,2,{\"b\":\"\\u00e9\"}]}', NULL, NULL, NULL, NULL",
      "8, NULL, 2.0, 'caf' || char(233) || ' ' || char(128512), NULL, NULL, NULL, NULL",
      "9, NULL, 123456.789e-300, NULL, NULL, NULL, NULL, NULL",
  };
  std::string sql =
      "CREATE TABLE hard (id INTEGER PRIMARY KEY, i INTEGER, r REAL, t TEXT, b BLOB, "
      "d NUMERIC(10,2), v VARCHAR(20), x); INSERT INTO hard VALUES ";
  for (size_t i = 0; i < rows.size(); ++i) sql += (i ? ", (" : "(") + rows[i] + ")";
  const std::string file = (dir_ / "hard.sqlite").string();
  {
    auto db =
        sqlite::Database::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(sql + ";")) << db->errmsg();
  }
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = file;
  connection_ = export_.connect(tt::connection_json(in));
  expect_fixtures("sqlite_hard", "SELECT *, typeof(x) AS kind FROM hard ORDER BY id");
}
