// The export file writer byte for byte: the three formats of the same rows, the markers and
// escapes, and every bound.
#include "sources/export_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

using namespace tessary;
using sources::ExportWriteKind;
using sources::ExportWriter;
using wire::TransferExportFormat;
using Values = std::vector<std::optional<std::string>>;

namespace {

std::vector<wire::Column> columns_of(std::vector<std::pair<std::string, std::string>> named) {
  std::vector<wire::Column> out;
  for (std::size_t i = 0; i < named.size(); ++i)
    out.push_back(wire::make_column(named[i].first, i, named[i].second));
  return out;
}

// A writer over a fresh file; file() reads back what reached it.
struct Written {
  tessary::testing::TempDir dir;
  int fd = -1;
  std::unique_ptr<ExportWriter> writer;
  Written(TransferExportFormat format, uint64_t limit = 1073741824) {
    fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    writer = std::make_unique<ExportWriter>(format, fd, limit);
  }
  ~Written() { ::close(fd); }
  std::string file() { return tessary::testing::read_file(dir / "out"); }
  // The message of a refused write, "" when it was written.
  static std::string said(const sources::ExportWrite& w) { return w ? "" : w.error().message; }
};

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

TEST(ExportWriter, TheTwoRowExampleInEveryFormat) {
  const auto columns = columns_of({{"id", "bigint"}, {"note", "text"}});
  const std::vector<Values> rows = {{"1", std::nullopt}, {"2", "say \"hi\""}};
  const std::vector<std::pair<TransferExportFormat, std::string>> cases = {
      {TransferExportFormat::kCsv,
       kBom + "\"id\",\"note\"\r\n\"1\",\\N\r\n\"2\",\"say \"\"hi\"\"\"\r\n"},
      {TransferExportFormat::kTsv,
       "\"id\"\t\"note\"\r\n\"1\"\t\\N\r\n\"2\"\t\"say \"\"hi\"\"\"\r\n"},
      {TransferExportFormat::kJson,
       R"({"format":"tessary-result","version":1,"result":{"columns":[{"name":"id","key":"c0","dataType":"bigint"},)"
       R"({"name":"note","key":"c1","dataType":"text"}],"rows":[["1",null],["2","say \"hi\""]],"durationMs":12,)"
       R"("truncated":false,"returnedRows":2,"resultBytes":10}})"},
  };
  for (const auto& [format, expected] : cases) {
    Written w(format);
    ASSERT_TRUE(w.writer->write_head(columns));
    for (const auto& row : rows) ASSERT_TRUE(w.writer->write_row(row));
    ASSERT_TRUE(w.writer->write_tail(std::chrono::microseconds(12999)));
    EXPECT_EQ(w.file(), expected) << static_cast<int>(format);
    EXPECT_EQ(w.writer->rows_written(), 2u);
    EXPECT_EQ(w.writer->bytes_written(), expected.size());
    EXPECT_EQ(w.writer->value_bytes(), 10u);
  }
  // The JSON document's fixed head is the 59 bytes before the columns array.
  EXPECT_EQ(
      std::string_view(R"({"format":"tessary-result","version":1,"result":{"columns":)").size(),
      59u);
}

TEST(ExportWriter, EmptyResultsMarkersAndEscapes) {
  const std::vector<std::pair<TransferExportFormat, std::string>> empty = {
      {TransferExportFormat::kCsv, kBom + "\"a\"\r\n"},
      {TransferExportFormat::kTsv, "\"a\"\r\n"},
      {TransferExportFormat::kJson,
       R"({"format":"tessary-result","version":1,"result":{"columns":[{"name":"a","key":"c0","dataType":"text"}],)"
       R"("rows":[],"durationMs":0,"truncated":false,"returnedRows":0,"resultBytes":0}})"},
  };
  for (const auto& [format, expected] : empty) {
    Written w(format);
    ASSERT_TRUE(w.writer->write_head(columns_of({{"a", "text"}})));
    ASSERT_TRUE(w.writer->write_tail({}));
    EXPECT_EQ(w.file(), expected);
  }
  {
    Written w(TransferExportFormat::kTsv);
    ASSERT_TRUE(w.writer->write_head({}));  // no columns: the header is CR LF alone
    ASSERT_TRUE(w.writer->write_head(columns_of({{"t", "text"}, {"e", "text"}})));
    ASSERT_TRUE(w.writer->write_row(Values{"a\tb\r\nc\\Nd", ""}));
    ASSERT_TRUE(w.writer->write_tail({}));
    EXPECT_EQ(w.file(), "\r\n\"t\"\t\"e\"\r\n\"a\tb\r\nc\\Nd\"\t\"\"\r\n");
  }
  {
    Written w(TransferExportFormat::kJson);
    ASSERT_TRUE(w.writer->write_head(columns_of({{"q\"\\\x01", "text"}})));
    ASSERT_TRUE(
        w.writer->write_row(Values{"\x01\x08\t\n\x0c\r\x1f/\x7f"
                                   "caf\xc3\xa9 \\N"}));
    ASSERT_TRUE(w.writer->write_row(Values{""}));
    ASSERT_TRUE(w.writer->write_tail({}));
    EXPECT_EQ(
        w.file(),
        R"({"format":"tessary-result","version":1,"result":{"columns":[{"name":"q\"\\\u0001","key":"c0",)"
        R"("dataType":"text"}],"rows":[["\u0001\b\t\n\f\r\u001f/)"
        "\x7f"
        "caf\xc3\xa9"
        R"( \\N"],[""]],)"
        R"("durationMs":0,"truncated":false,"returnedRows":2,"resultBytes":17}})");
  }
  // A text that is exactly \N cannot sit beside the NULL marker, in a row or as a column name.
  const std::string literal =
      "CSV/TSV cannot preserve a literal \\N beside the NULL marker; use JSON for this export.";
  for (auto format : {TransferExportFormat::kCsv, TransferExportFormat::kTsv}) {
    Written row(format);
    ASSERT_TRUE(row.writer->write_head(columns_of({{"v", "text"}})));
    auto refused = row.writer->write_row(Values{"\\N"});
    EXPECT_EQ(Written::said(refused), literal);
    EXPECT_EQ(refused.error().kind, ExportWriteKind::kFailure);
    Written head(format);
    EXPECT_EQ(Written::said(head.writer->write_head(columns_of({{"\\N", "text"}}))), literal);
  }
}

TEST(ExportWriter, Bounds) {
  {  // 256 columns pass; 257 stop the export before anything is written.
    std::vector<std::pair<std::string, std::string>> named(256, {"c", "text"});
    Written ok(TransferExportFormat::kCsv);
    EXPECT_TRUE(ok.writer->write_head(columns_of(named)));
    named.push_back({"c", "text"});
    Written over(TransferExportFormat::kCsv);
    auto refused = over.writer->write_head(columns_of(named));
    EXPECT_EQ(Written::said(refused), "Export has more than 256 columns.");
    EXPECT_EQ(refused.error().kind, ExportWriteKind::kLimit);
    ASSERT_TRUE(over.writer->flush());
    EXPECT_EQ(over.file(), "");
    Written wide(TransferExportFormat::kJson);
    EXPECT_EQ(
        Written::said(wide.writer->write_head(columns_of({{"c", std::string(1048577, 't')}}))),
        "A column value exceeds the 1048576 byte value limit.");
  }
  {  // A value of exactly 1 MiB is written; one byte more is a limit.
    Written w(TransferExportFormat::kCsv);
    ASSERT_TRUE(w.writer->write_head(columns_of({{"v", "text"}})));
    EXPECT_TRUE(w.writer->write_row(Values{std::string(1048576, 'x')}));
    auto refused = w.writer->write_row(Values{std::string(1048577, 'x')});
    EXPECT_EQ(Written::said(refused), "A value exceeds the 1048576 byte value limit.");
    EXPECT_EQ(refused.error().kind, ExportWriteKind::kLimit);
    auto outcome = w.writer->outcome_of(refused.error());
    EXPECT_EQ(outcome.end, sources::ExportEnd::kLimited);
    EXPECT_EQ(outcome.rows, 1u);
  }
  {  // A row too wide fails at its extra value; a row too narrow after its last one.
    Written w(TransferExportFormat::kJson);
    ASSERT_TRUE(w.writer->write_head(columns_of({{"a", "text"}, {"b", "text"}})));
    const std::string wrong = "Database returned a row with an unexpected number of columns.";
    EXPECT_EQ(Written::said(w.writer->write_row(Values{"1", "2", "3"})), wrong);
    EXPECT_EQ(Written::said(w.writer->write_row(Values{"1"})), wrong);
    EXPECT_EQ(w.writer->rows_written(), 0u);
  }
  {  // The file limit reached in the middle of a row: the file ends at the last whole piece.
    Written w(TransferExportFormat::kCsv, 10);
    ASSERT_TRUE(w.writer->write_head(columns_of({{"a", "text"}})));  // 8 bytes
    auto refused = w.writer->write_row(Values{"hello"});  // the quote fits, the text does not
    EXPECT_EQ(Written::said(refused), "Export reached its 10 byte file limit.");
    EXPECT_EQ(refused.error().kind, ExportWriteKind::kLimit);
    EXPECT_EQ(w.writer->bytes_written(), 9u);
    ASSERT_TRUE(w.writer->flush());
    EXPECT_EQ(w.file(), kBom + "\"a\"\r\n\"");
  }
  {  // A row that reaches the file limit exactly is written whole; with one byte less of room
     // the file ends at its last whole piece, as it does for a row far past the limit.
    const uint64_t head = 12, row = 14;  // BOM "a","b" CR LF; "he""llo",\N CR LF
    for (const uint64_t limit : {head + row, head + row - 1}) {
      Written w(TransferExportFormat::kCsv, limit);
      ASSERT_TRUE(w.writer->write_head(columns_of({{"a", "text"}, {"b", "text"}})));
      auto written = w.writer->write_row(Values{"he\"llo", std::nullopt});
      ASSERT_TRUE(w.writer->flush());
      if (limit == head + row) {
        EXPECT_TRUE(written);
        EXPECT_EQ(w.file(), kBom + "\"a\",\"b\"\r\n\"he\"\"llo\",\\N\r\n");
      } else {
        EXPECT_EQ(Written::said(written), "Export reached its 25 byte file limit.");
        EXPECT_EQ(w.file(), kBom + "\"a\",\"b\"\r\n\"he\"\"llo\",\\N");
        EXPECT_EQ(w.writer->bytes_written(), 24u);
      }
    }
  }
  {  // A write the system refuses inside a JSON value is the serializer's failure, and the
     // count holds the pieces before it.
    Written w(TransferExportFormat::kJson);
    ::close(w.fd);
    w.fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w.fd, 0);
    w.writer = std::make_unique<ExportWriter>(TransferExportFormat::kJson, w.fd, 1073741824);
    ASSERT_TRUE(w.writer->write_head(columns_of({{"a", "text"}})));
    const uint64_t head = w.writer->bytes_written();
    auto refused = w.writer->write_row(Values{std::string(9000, 'x')});
    EXPECT_EQ(Written::said(refused), "JSON serialization failed: No space left on device");
    EXPECT_EQ(refused.error().kind, ExportWriteKind::kFailure);
    EXPECT_EQ(w.writer->bytes_written(), head + 2);  // [ and the opening quote
  }
  {  // Rows well past the 8 KiB buffer and a value larger than it arrive whole and in order.
    Written w(TransferExportFormat::kTsv);
    ASSERT_TRUE(w.writer->write_head(columns_of({{"n", "bigint"}, {"t", "text"}})));
    std::string expected = "\"n\"\t\"t\"\r\n";
    const std::string big(20000, 'b');
    for (int i = 0; i < 3000; ++i) {
      const std::string t = i == 1500 ? big : "row \"" + std::to_string(i) + "\"";
      ASSERT_TRUE(w.writer->write_row(Values{std::to_string(i), t}));
      std::string quoted;
      for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      expected += "\"" + std::to_string(i) + "\"\t\"" + quoted + "\"\r\n";
    }
    ASSERT_TRUE(w.writer->write_tail({}));
    EXPECT_EQ(w.file(), expected);
    EXPECT_EQ(w.writer->bytes_written(), expected.size());
  }
}
