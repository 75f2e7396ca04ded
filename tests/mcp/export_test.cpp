#include <gtest/gtest.h>

#include <fstream>

#include "mcp/result_export/result_export.hpp"
#include "support/source_paths.hpp"

using namespace tessary;
using mcp::result_export::export_retained_result;
using wire::Value;

namespace {

Value snapshot(std::string_view columns, std::string_view rows, bool truncated = false) {
  return wire::parse_json(std::string(R"({"result_id":"r","columns":)") + std::string(columns) +
                          R"(,"rows":)" + std::string(rows) + R"(,"truncated":)" +
                          (truncated ? "true" : "false") + R"(,"duration_ms":7})")
      .value();
}

const char* kOneColumn = R"([{"name":"c","key":"c0","dataType":"text"}])";
const char* kTwoColumns = R"([{"name":"a","key":"c0","dataType":"text"},{"name":"=b","key":"c1","dataType":"int4"}])";

std::string content(const Result<Value>& r) { return r.value().find("content")->as_string(); }

}  // namespace

TEST(ResultExport, CsvFields) {
  auto r = export_retained_result("r", snapshot(kTwoColumns, R"([[null,""],["=1+1","say \"hi\""]])"), "csv", std::nullopt);
  EXPECT_EQ(content(r), "\xEF\xBB\xBF\"a\",\"'=b\"\r\n,\"\"\r\n\"'=1+1\",\"say \"\"hi\"\"\"\r\n");
  EXPECT_EQ(wire::to_json(*r->find("warnings")),
            R"(["CSV prefixes formula-like cells for spreadsheet safety. JSON preserves their exact values. NULL is unquoted empty; empty text is quoted."])");
  EXPECT_EQ(r->find("suggested_filename")->as_string(), "tessary-result.csv");
  EXPECT_EQ(r->find("mime_type")->as_string(), "text/csv; charset=utf-8");
  EXPECT_EQ(r->find("returned_rows")->number_text(), "2");

  // Kept for the client-side check that a CSV reader reads the fields back.
  std::ofstream(tessary::testing::build_dir() + "/tests/mcp/export_sample.csv", std::ios::binary) << content(r);

  struct Cell {
    std::optional<std::string> in;
    std::string out;
  } cells[] = {
      {std::nullopt, ""},
      {"", "\"\""},
      {"=A1", "\"'=A1\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@x", "\"'@x\""},
      {" \t=A1", "\"' \t=A1\""},
      {"  -5", "\"'  -5\""},
      {"\xC2\xA0=x", "\"'\xC2\xA0=x\""},
      {"\x01=x", "\"'\x01=x\""},
      {"\tplain", "\"'\tplain\""},
      {"\nplain", "\"'\nplain\""},
      {"a=b", "\"a=b\""},
      {"1-2", "\"1-2\""},
  };
  for (const auto& c : cells) EXPECT_EQ(mcp::result_export::neutralize_formula_cell(c.in), c.out) << c.out;
}

TEST(ResultExport, JsonDocumentAndEmptyResult) {
  auto csv = export_retained_result("r", snapshot(kOneColumn, "[]"), "csv", std::nullopt);
  EXPECT_EQ(content(csv), "\xEF\xBB\xBF\"c\"\r\n");
  auto json = export_retained_result("r", snapshot(kOneColumn, R"([["é"],[null]])", true), "json", std::nullopt);
  EXPECT_EQ(content(json),
            "{\n  \"format\": \"tessary-result\",\n  \"version\": 1,\n  \"result\": {\n    \"columns\": [\n"
            "      {\n        \"name\": \"c\",\n        \"key\": \"c0\",\n        \"dataType\": \"text\"\n      }\n"
            "    ],\n    \"rows\": [\n      [\n        \"é\"\n      ],\n      [\n        null\n      ]\n    ],\n"
            "    \"durationMs\": 7,\n    \"truncated\": true,\n    \"returnedRows\": 2,\n    \"resultBytes\": 2\n  }\n}");
  EXPECT_EQ(json->find("suggested_filename")->as_string(), "tessary-result-partial.json");
  EXPECT_TRUE(json->find("partial")->as_bool());
  EXPECT_EQ(wire::to_json(*json->find("warnings")), "[]");
  auto empty_json = export_retained_result("r", snapshot(kOneColumn, "[]"), "json", std::nullopt);
  EXPECT_NE(content(empty_json).find("\"rows\": []"), std::string::npos);
  EXPECT_NE(content(empty_json).find("\"returnedRows\": 0"), std::string::npos);
}

TEST(ResultExport, Refusals) {
  Value good = snapshot(kOneColumn, R"([["x"]])");
  struct Case {
    Value snap;
    std::string format;
    std::optional<std::string> filename;
    const char* code;
  } cases[] = {
      {good, "CSV", std::nullopt, "UNSUPPORTED_EXPORT_FORMAT"},
      {snapshot(kOneColumn, R"([["x","y"]])"), "csv", std::nullopt, "INVALID_RESULT_SNAPSHOT"},
      {snapshot(kOneColumn, R"([[1]])"), "csv", std::nullopt, "INVALID_RESULT_SNAPSHOT"},
      {wire::parse_json(R"({"columns":[],"rows":[]})").value(), "csv", std::nullopt, "INVALID_RESULT_SNAPSHOT"},
      {good, "csv", "report.CSV", "INVALID_EXPORT_FILENAME"},
      {good, "csv", "report", "INVALID_EXPORT_FILENAME"},
      {good, "csv", ".csv", "INVALID_EXPORT_FILENAME"},
      {good, "csv", "a/b.csv", "INVALID_EXPORT_FILENAME"},
      {good, "csv", "a\x01.csv", "INVALID_EXPORT_FILENAME"},
      {good, "csv", std::string(117, 'x') + ".csv", "INVALID_EXPORT_FILENAME"},
      {good, "csv", std::string(116, 'x') + ".csv", nullptr},
      {good, "csv", "report.csv", nullptr},
  };
  for (const auto& c : cases) {
    auto r = export_retained_result("r", c.snap, c.format, c.filename);
    if (c.code) {
      ASSERT_FALSE(r) << c.filename.value_or(c.format);
      EXPECT_EQ(r.error(), c.code) << c.filename.value_or(c.format);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->find("suggested_filename")->as_string(), *c.filename);
    }
  }
}

TEST(ResultExport, SizeLimitIsInclusive) {
  // BOM (3) + "c" header line (5) + quoted cell and CR LF (4) around the cell's bytes.
  size_t cell = mcp::result_export::kMaxExportBytes - 12;
  // Built in place: parsing a 16 MiB text would dominate the test's time.
  auto big = [](size_t n) {
    Value snap = snapshot(kOneColumn, "[]");
    for (auto& m : snap.members())
      if (m.key == "rows") m.value.push_back(Value::array()).push_back(Value::string(std::string(n, 'a')));
    return snap;
  };
  auto exact = export_retained_result("r", big(cell), "csv", std::nullopt);
  ASSERT_TRUE(exact);
  EXPECT_EQ(content(exact).size(), mcp::result_export::kMaxExportBytes);
  auto over = export_retained_result("r", big(cell + 1), "csv", "bad/name.csv");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "EXPORT_TOO_LARGE");
}
