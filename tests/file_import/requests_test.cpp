// The request checks, the table names, the first-record scan and what a preview hands the
// import after it, in process.
#include <gtest/gtest.h>
#include <duckdb.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "file_import/file_import.hpp"
#include "file_import/run_control.hpp"
#include "runtime/clock.hpp"
#include "sources/capabilities/file_staging.hpp"
#include "sources/connector.hpp"
#include "sources/duckdb/duckdb_file_staging.hpp"
#include "support/registrar_test_access.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

const std::string kChoose = "Choose an existing local file using an absolute path.";

// The real staging engine, counting its runs.
class CountingStaging : public sources::FileStagingEngine {
 public:
  explicit CountingStaging(std::shared_ptr<const sources::FileStagingEngine> inner) : inner_(std::move(inner)) {}
  Result<sources::FileStagingResult> stage(const sources::FileStagingRequest& r) const override {
    ++runs;
    return inner_->stage(r);
  }
  std::string_view database_extension() const override { return inner_->database_extension(); }
  mutable std::atomic<int> runs{0};

 private:
  std::shared_ptr<const sources::FileStagingEngine> inner_;
};

// count(*) of `table` in the DuckDB file at `path`, or -1.
long long duckdb_count(const fs::path& path, const std::string& table) {
  duckdb_database db;
  if (duckdb_open(path.c_str(), &db) != DuckDBSuccess) return -1;
  duckdb_connection c;
  long long n = -1;
  if (duckdb_connect(db, &c) == DuckDBSuccess) {
    duckdb_result r;
    if (duckdb_query(c, ("SELECT count(*) FROM \"" + table + "\"").c_str(), &r) == DuckDBSuccess)
      n = duckdb_value_int64(&r, 0, 0);
    duckdb_destroy_result(&r);
    duckdb_disconnect(&c);
  }
  duckdb_close(&db);
  return n;
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(FileImportRuns, AnImportTakesThePreviewOfTheSameBytesOptionsAndTable) {
  tessary::testing::TempDir dir;
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "data");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  auto original = sources::connector_for(wire::Source::kDuckdb);
  auto counting = std::make_shared<CountingStaging>(original->file_staging);
  sources::Connector replaced = *original;
  replaced.file_staging = counting;
  sources::RegistrarTestAccess::register_connector(wire::Source::kDuckdb, replaced);
  struct Restore {
    sources::ConnectorHandle original;
    std::string tmp;
    bool had_tmp;
    ~Restore() {
      sources::RegistrarTestAccess::register_connector(wire::Source::kDuckdb, *original);
      if (had_tmp) ::setenv("TMPDIR", tmp.c_str(), 1);
      else ::unsetenv("TMPDIR");
    }
  } restore{original, saved_tmp, old_tmp != nullptr};

  std::string csv = "id,name\n";
  for (int i = 1; i <= 300; ++i) csv += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  tessary::testing::write_file(dir / "orders.csv", csv);
  auto store = workspace::open_workspace_db(dir / "data" / "workspace.sqlite");
  ASSERT_TRUE(store) << store.error();
  wire::FileImportRequest request;
  request.path = (dir / "orders.csv").string();
  request.format = "csv";
  std::string preview_sha;
  auto preview = [&](const wire::FileImportRequest& r) {
    auto p = file_import::run_file_preview(r);
    EXPECT_TRUE(p) << p.error();
    return p ? p->sha256 : std::string();
  };
  auto import = [&](wire::FileImportRequest r, const std::string& name) {
    r.expected_sha256 = preview_sha;
    return file_import::run_file_import(**store, r, name, std::nullopt);
  };

  // The import of the previewed bytes with the same options publishes the preview's table.
  preview_sha = preview(request);
  EXPECT_EQ(counting->runs, 1);
  EXPECT_EQ(entries_in(dir / "tmp"), 1u);  // the preview's database, kept for the import
  auto first = import(request, "Orders");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(counting->runs, 1);
  EXPECT_EQ(entries_in(dir / "tmp"), 0u);
  ASSERT_TRUE(first->file_import);
  EXPECT_EQ(first->file_import->row_count, "300");
  EXPECT_EQ(duckdb_count(first->database, "orders"), 300);

  // A kept preview serves one import; the next stages the file itself.
  auto second = import(request, "Orders again");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(counting->runs, 2);
  EXPECT_EQ(duckdb_count(second->database, "orders"), 300);

  // Other options stage again and leave the kept preview to the import that matches it.
  preview(request);
  wire::FileImportRequest headerless = request;
  headerless.header = false;
  auto other = import(headerless, "Headerless");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(counting->runs, 4);
  EXPECT_EQ(other->file_import->row_count, "301");
  EXPECT_EQ(duckdb_count(other->database, "orders"), 301);
  auto matching = import(request, "Orders third");
  ASSERT_TRUE(matching) << matching.error();
  EXPECT_EQ(counting->runs, 4);
  EXPECT_EQ(duckdb_count(matching->database, "orders"), 300);

  // A later preview replaces the kept one: the import of the earlier options stages again.
  preview(request);
  preview(headerless);
  EXPECT_EQ(entries_in(dir / "tmp"), 1u);
  auto after = import(request, "Orders fourth");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(counting->runs, 7);
  EXPECT_EQ(duckdb_count(after->database, "orders"), 300);
}

TEST(FileImportRequest, ChecksInOrder) {
  tessary::testing::TempDir dir;
  const fs::path file = dir / "a.csv";
  tessary::testing::write_file(file, "a\n1\n");
  const fs::path fifo = dir / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto request = [&](std::string format = "csv") {
    wire::FileImportRequest r;
    r.path = file.string();
    r.format = std::move(format);
    return r;
  };
  std::map<std::string, std::string> overrides;
  for (int i = 0; i <= 1000; ++i) overrides["c" + std::to_string(i)] = "text";
  struct Case {
    const char* what;
    wire::FileImportRequest r;
    bool import;
    std::string sentence;  // empty: valid
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto change, bool import, std::string sentence) {
    auto r = request();
    change(r);
    cases.push_back({what, r, import, std::move(sentence)});
  };
  add("TSV", [](auto& r) { r.format = "TSV"; }, false, "Choose CSV, Parquet, JSON, JSONL, or XLSX for this import.");
  add("Csv", [](auto& r) { r.format = "Csv"; }, false, "Choose CSV, Parquet, JSON, JSONL, or XLSX for this import.");
  add("relative", [](auto& r) { r.path = "a.csv"; }, false, kChoose);
  add("directory", [&](auto& r) { r.path = dir.path().string(); }, false, kChoose);
  add("missing", [&](auto& r) { r.path = (dir / "none.csv").string(); }, false, kChoose);
  add("fifo", [&](auto& r) { r.path = fifo.string(); }, false, kChoose);
  add("preview without fingerprint", [](auto&) {}, false, "");
  add("import without fingerprint", [](auto&) {}, true, "Preview the file first so import can verify its exact fingerprint.");
  add("63 digits", [](auto& r) { r.expected_sha256 = std::string(63, 'a'); }, true, "Expected SHA-256 fingerprint is invalid.");
  add("65 digits", [](auto& r) { r.expected_sha256 = std::string(65, 'a'); }, false, "Expected SHA-256 fingerprint is invalid.");
  add("g among 64", [](auto& r) { r.expected_sha256 = std::string(63, 'a') + "g"; }, true, "Expected SHA-256 fingerprint is invalid.");
  add("upper case", [](auto& r) { r.expected_sha256 = std::string(64, 'A'); }, true, "");
  add("empty delimiter", [](auto& r) { r.delimiter = ""; }, false, "CSV delimiter must be one ASCII character.");
  add("two delimiters", [](auto& r) { r.delimiter = ",;"; }, false, "CSV delimiter must be one ASCII character.");
  add("\u00e9 delimiter", [](auto& r) { r.delimiter = "\u00e9"; }, false, "CSV delimiter must be one ASCII character.");
  add("tab", [](auto& r) { r.delimiter = "\t"; }, false, "");
  add("quote", [](auto& r) { r.delimiter = "\""; }, false, "");
  add("parquet delimiter", [](auto& r) { r.format = "parquet"; r.delimiter = ""; }, false, "");
  add("xlsx without sheet", [](auto& r) { r.format = "xlsx"; }, false, "Choose an XLSX worksheet before previewing the file.");
  add("blank sheet", [](auto& r) { r.format = "xlsx"; r.sheet = "   "; }, false,
      "Choose a valid XLSX worksheet name (1\u2013256 characters).");
  add("256 wide sheet", [](auto& r) { r.format = "xlsx"; std::string s; for (int i = 0; i < 256; ++i) s += "\u00e9"; r.sheet = s; },
      false, "");
  add("257 sheet", [](auto& r) { r.format = "xlsx"; r.sheet = std::string(257, 's'); }, false,
      "Choose a valid XLSX worksheet name (1\u2013256 characters).");
  add("empty token", [](auto& r) { r.format = "parquet"; r.null_token = ""; }, false, "CSV null token must contain 1\u2013256 characters.");
  add("257 token", [](auto& r) { r.null_token = std::string(257, 'n'); }, false, "CSV null token must contain 1\u2013256 characters.");
  add("256 token", [](auto& r) { r.null_token = std::string(256, 'n'); }, false, "");
  add("1,001 overrides", [&](auto& r) { r.column_types = overrides; }, false, "Too many column type overrides.");
  add("1,000 overrides", [&](auto& r) { auto m = overrides; m.erase("c0"); r.column_types = m; }, false, "");
  add("empty override name", [](auto& r) { r.column_types = std::map<std::string, std::string>{{"", "text"}}; }, false,
      "Column type overrides exceed their size limits.");
  add("empty overrides", [](auto& r) { r.column_types = std::map<std::string, std::string>{}; }, false, "");
  for (const auto& c : cases) {
    auto got = file_import::validate_file_import_request(c.r, c.import);
    EXPECT_EQ(got ? std::string() : got.error(), c.sentence) << c.what;
  }
}

TEST(FileImportRequest, TableNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Sales Report 2024.csv", "sales_report_2024"}, {"2024-Q1.xlsx", "t_2024_q1"},
      {"Order.json", "order_data"},                    {"___.csv", "data"},
      {"\u6570\u636e.csv", "data"},                    {"\u00dcn\u00efcode.csv", "n_code"},
      {"archive.tar.gz", "archive_tar"},               {"imported-file", "imported_file"},
      {std::string(80, 'x') + ".csv", std::string(63, 'x')}};
  for (const auto& [origin, table] : cases) EXPECT_EQ(file_import::snapshot_table_name(origin), table) << origin;
}

// The staging connection reads only inside the run's staging directory: the same copy loads from
// there and is refused from anywhere else, and no statement of the load can change that.
TEST(FileImportStaging, ReadsOnlyTheStagingDirectory) {
  tessary::testing::TempDir dir;
  fs::create_directories(dir / "staging");
  const std::string content = "a,b\n1,2\n";
  tessary::testing::write_file(dir / "staging" / "copy", content);
  tessary::testing::write_file(dir / "outside.csv", content);
  std::atomic<bool> cancelled{false};
  wire::FileImportRequest request;
  request.format = "csv";
  auto stage = [&](const fs::path& source, const std::string& db) {
    sources::StagedSource staged{source, std::string(64, 'a'), content.size()};
    return engines::duckdb::DuckdbFileStaging().stage(sources::FileStagingRequest{
        request, staged, dir / "staging" / db, dir / "staging", runtime::deadline_after(std::chrono::seconds(30)),
        cancelled, "t"});
  };
  auto inside = stage(dir / "staging" / "copy", "in.duckdb");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->row_count, "1");
  auto outside = stage(dir / "outside.csv", "out.duckdb");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "The CSV has inconsistent row widths or malformed quoting; no snapshot was saved.");
  // A cancel seen before the end wins over a finished load.
  cancelled = true;
  EXPECT_EQ(stage(dir / "staging" / "copy", "c.duckdb").error(), "File import cancelled; no snapshot was saved.");
}

// Every record of the file is a row of the table, however its quotes and line ends fall; what
// DuckDB reads of it otherwise ends the staging with the two counts. A record past 1 MiB that
// only quoting holds together takes the long-line reader.
TEST(FileImportStaging, RowsAreTheFilesRecords) {
  tessary::testing::TempDir dir;
  std::atomic<bool> cancelled{false};
  struct Case {
    std::string name, content;
    std::string outcome;  // the row count, or the sentence
    bool header = true;
  };
  const std::string mib(1048576, 'm');
  std::string backslashed = "a,b\n1,\"";
  for (int i = 0; i < 30000; ++i) backslashed += std::string(90, 'y') + "\\\"\n";
  backslashed += "\"\n2,z\n";
  const std::vector<Case> cases = {
      {"plain", "a,b\n1,2\n3,4\n", "2"},
      {"no final line break", "a,b\n1,2\n3,4", "2"},
      {"blank lines are not rows", "a,b\n\n1,2\n\n\n3,4\n\n", "2"},
      {"one column, blank lines", "a\n1\n\n3\n", "2"},
      {"CR LF", "a,b\r\n1,2\r\n\r\n3,4\r\n", "2"},
      {"CR", "a,b\r1,2\r3,4\r", "2"},
      {"quoted line breaks", "a,b\n1,\"x\ny\"\n2,\"p\r\nq\"\n", "2"},
      {"doubled quotes", "a,b\n1,\"x\"\"\ny\"\n2,z\n", "2"},
      {"one blank before a quote", "a,b\n\"0\",1\n2, \"x\ny\"\n", "2"},
      {"a quote inside a field", "a,b\n\"0\",1\n2,x\"y\n3,z\"\n", "3"},
      {"a quote again after a blank", "a,b\n\"0\",1\n2,\"x\" \"y\nz\"\n3,4\n", "3"},
      {"backslash escapes", "a,b\n\"1\",\"x\\\"\ny\"\n2,z\n", "2"},
      {"single quotes", "a,b\n'1','x\ny'\n2,z\n", "2"},
      {"byte order mark before a quoted header", "\xEF\xBB\xBF\"a\",b\n1,2\n", "1"},
      {"no header", "1,2\n3,4\n", "2", false},
      {"header only", "a,b\n", "0"},
      {"a quoted record of 3 MiB", "a,b\n1,\"" + mib + "\n" + mib + "\n" + mib + "\"\n2,z\n", "2"},
      {"a backslashed record of 2.8 MB", backslashed, "2"},
      // DuckDB's sniffer would take such lines for comments once some begin so.
      {"rows that begin with #", "a,b\n#1,2\n#3,4\n5,6\n", "3"},
      {"every row begins with #", "#a,b\n#1,2\n#3,4\n", "2"},
  };
  for (const auto& c : cases) {
    const fs::path staging = dir / ("staging-" + std::to_string(&c - cases.data()));
    fs::create_directories(staging);
    tessary::testing::write_file(staging / "copy", c.content);
    wire::FileImportRequest request;
    request.format = "csv";
    request.header = c.header;
    sources::StagedSource staged{staging / "copy", std::string(64, 'a'), c.content.size()};
    auto got = engines::duckdb::DuckdbFileStaging().stage(sources::FileStagingRequest{
        request, staged, staging / "t.duckdb", staging, runtime::deadline_after(std::chrono::seconds(60)), cancelled, "t"});
    EXPECT_EQ(got ? got->row_count : got.error(), c.outcome) << c.name;
  }
}

TEST(FileImportRequest, FirstRecordScan) {
  tessary::testing::TempDir dir;
  std::atomic<bool> cancelled{false};
  const auto later = runtime::deadline_after(std::chrono::hours(1));
  auto fields = [&](const std::string& content) {
    tessary::testing::write_file(dir / "f.csv", content);
    auto n = engines::duckdb::count_first_record_fields(dir / "f.csv", ',', cancelled, later);
    return n ? std::to_string(*n) : n.error();
  };
  EXPECT_EQ(fields("a,\"b,c\",d\nx"), "3");
  EXPECT_EQ(fields("\"a\"\"b\",c\n"), "2");
  EXPECT_EQ(fields("\n"), "1");
  EXPECT_EQ(fields("a,b"), "2");
  EXPECT_EQ(fields("a,\"b\n"), "CSV contains an unterminated quoted field.");
  EXPECT_EQ(fields("a,\"b\""), "2");  // a closing quote pending at the end ends the record
  EXPECT_EQ(fields(""), "The CSV file does not contain a header or first row.");
  EXPECT_EQ(fields(std::string(8388607, 'a') + "\n"), "1");
  EXPECT_EQ(fields(std::string(8388608, 'a') + "\n"), "CSV header or first row exceeds the 8 MiB record limit.");
  cancelled = true;
  EXPECT_EQ(fields("a\n"), "File import cancelled; no snapshot was saved.");
}

TEST(FileImportStaging, StagedCopyAndItsUtf8Check) {
  tessary::testing::TempDir dir;
  std::atomic<bool> cancelled{false};
  const auto later = runtime::deadline_after(std::chrono::hours(1));
  const std::string kNotUtf8 = "CSV imports currently require UTF-8 text. Convert the file to UTF-8 and preview it again.";
  const std::string ascii(100, 'a');
  const std::string mib(1048576 - 1, 'a');  // a character after it straddles the first chunk's end
  struct Case {
    std::string name, content, outcome;  // outcome: "" passes
  };
  const std::vector<Case> cases = {
      {"ascii", ascii + "\n", ""},
      {"bom", "\xEF\xBB\xBF" + ascii, ""},
      {"bad byte after ascii blocks", ascii + "\xE9" + ascii, kNotUtf8},
      {"bad byte at a block's last place", std::string(31, 'a') + "\xFF" + ascii, kNotUtf8},
      {"bad byte at the end", ascii + "\x80", kNotUtf8},
      {"two-byte character between blocks", std::string(32, 'a') + "caf\xC3\xA9" + ascii, ""},
      {"surrogate", ascii + "\xED\xA0\x80" + ascii, kNotUtf8},
      {"overlong", ascii + "\xC0\xAF", kNotUtf8},
      {"straddles the 1 MiB chunk", mib + "\xE2\x82\xAC" + ascii, ""},
      {"broken across the 1 MiB chunk", mib + "\xE2\x82" + ascii, kNotUtf8},
      {"ends in half a character", ascii + "\xE2\x82", kNotUtf8},
  };
  for (const auto& c : cases) {
    const fs::path source = dir / "source.csv";
    tessary::testing::write_file(source, c.content);
    const fs::path staging = dir / ("staging-" + std::to_string(&c - cases.data()));
    fs::create_directories(staging);
    wire::FileImportRequest request;
    request.path = source.string();
    request.format = "csv";
    auto staged = file_import::stage_selected_file(request, staging, later, cancelled);
    ASSERT_TRUE(staged) << c.name << ": " << staged.error();
    EXPECT_EQ(staged->source.source_bytes, c.content.size()) << c.name;
    std::ifstream copy(staged->source.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), c.content) << c.name;
    auto checked = file_import::check_staged_csv_utf8(*staged, "csv", later, cancelled);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.outcome) << c.name;
    // Only CSV is checked.
    EXPECT_TRUE(file_import::check_staged_csv_utf8(*staged, "parquet", later, cancelled)) << c.name;
  }
}
