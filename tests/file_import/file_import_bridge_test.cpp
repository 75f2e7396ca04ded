// File connections through tessary-bridge: previews of CSV, TSV, Parquet, JSON and XLSX files
// with their sample, warnings and refusals (hostile workbooks among them); imports into
// read-only DuckDB snapshots, refreshes, and what a failed run leaves (nothing); one run at a
// time and cancel_file_import.
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "runtime/uuid.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "support/duckdb_file.hpp"
#include "support/services.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"
#include "workbooks.hpp"

using namespace tessary;
namespace tt = tessary::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kSampleLimited = "Preview limited to 200 rows or 256 KiB; the saved snapshot contains all rows.";
const std::string kCancelled = "File import cancelled; no snapshot was saved.";

std::string rows_csv(int rows, const std::string& header = "id,name,amount") {
  std::string s = header + "\n";
  for (int i = 1; i <= rows; ++i) s += std::to_string(i) + ",name" + std::to_string(i) + "," + std::to_string(i * 10) + "\n";
  return s;
}

// The digest as Python's hashlib computes it.
std::string python_sha256(const fs::path& file) {
  const std::string cmd =
      "python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' '" +
      file.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs a program with an argument vector (no shell); its exit status, or -1.
int run_program(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file of `bytes` bytes without its blocks written (reads give zeros).
void sparse_file(const fs::path& path, std::uint64_t bytes) {
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, bytes);
}

// Appends `rows` rows of `width` bytes each (a number, the delimiter, letters and a line feed;
// at least 10 bytes) to `out`, in blocks of about 1 MiB.
void put_rows(std::ofstream& out, std::uint64_t rows, std::size_t width, char delimiter = ',') {
  std::string row(width, 'r');
  row.back() = '\n';
  std::string block;
  const std::uint64_t per_block = std::max<std::uint64_t>(1, 1048576 / width);
  for (std::uint64_t done = 0; done < rows;) {
    block.clear();
    const std::uint64_t n = std::min(per_block, rows - done);
    for (std::uint64_t i = 0; i < n; ++i, ++done) {
      std::snprintf(row.data(), 8, "%07llu", static_cast<unsigned long long>(done % 10000000));
      row[7] = delimiter;
      block += row;
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Appends one line of `bytes` bytes before its line break ("1," and x's), written in pieces.
void put_long_line(std::ofstream& out, std::uint64_t bytes, const char* line_break = "\n") {
  out << "1,";
  const std::string piece(1u << 20, 'x');
  for (std::uint64_t left = bytes - 2; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << line_break;
}

// A record of `bytes` bytes (its line break excluded) whose second field is quoted and holds a
// line break every MiB, so that no line of it is long.
void put_quoted_record(std::ofstream& out, std::uint64_t bytes) {
  out << "1,\"";
  std::string piece(1u << 20, 'q');
  piece.back() = '\n';
  for (std::uint64_t left = bytes - 4; left > 0;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
    out.write(piece.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  out << "\"\n";
}

// A figure of process `pid`'s status in KiB ("VmHWM:", the peak resident memory; "VmRSS:"), or -1.
int64_t status_kib(int pid, const std::string& key = "VmHWM:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  return -1;
}
int64_t peak_kib(int pid) { return status_kib(pid); }

// Makes process `pid`'s peak its present resident size; that size in KiB, or -1.
int64_t reset_peak_kib(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return out.flush() ? status_kib(pid, "VmRSS:") : -1;
}

// The lines of `file` as wc counts them.
std::uint64_t wc_lines(const fs::path& file) {
  std::FILE* p = ::popen(("wc -l < '" + file.string() + "'").c_str(), "r");
  if (!p) return 0;
  unsigned long long n = 0;
  if (std::fscanf(p, "%llu", &n) != 1) n = 0;
  ::pclose(p);
  return n;
}

Json duck_json(const std::string& file) {
  return Json{{"source", "duckdb"}, {"host", ""},     {"port", 0},    {"database", file},
              {"user", ""},         {"password", ""}, {"tls", false}, {"readOnly", false}};
}

class FileImportBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "work");
    start_bridge();
  }
  // `clock_speed` below 1 slows the bridge's clock, so that its time limits stretch; with
  // `own_peak` the bridge's peak memory is its own (no address checker's quarantine).
  void start_bridge(const char* clock_speed = nullptr, bool own_peak = false) {
    bridge_.reset();
    std::map<std::string, std::string> env{{"TESSARY_VAULT", "file"}, {"TMPDIR", (dir_ / "tmp").string()}};
    if (clock_speed) env["TESSARY_TEST_CLOCK_SPEED"] = clock_speed;
    if (own_peak) env["ASAN_OPTIONS"] = tt::asan_options_without_quarantine();
    bridge_ = std::make_unique<tt::BridgeProcess>(
        tt::BridgeProcess::Options{dir_.path() / "home", dir_.path() / "data", std::move(env), {}, dir_ / "work"});
    bridge_->call("app_info");  // start-up done: the data folder exists
  }
  fs::path file(const std::string& name, const std::string& content) {
    tt::write_file(dir_ / name, content);
    return dir_ / name;
  }
  Json preview(Json request) { return bridge_->call("preview_file_connection", {{"request", std::move(request)}}, 120s); }
  Json csv_preview(const fs::path& path, Json extra = Json::object()) {
    Json r{{"path", path.string()}, {"format", "csv"}};
    if (extra.is_object()) r.update(extra);
    return preview(r);
  }
  Json import(Json request, const std::string& name, std::optional<std::string> saved_id = std::nullopt) {
    Json args{{"request", std::move(request)}, {"name", name}};
    if (saved_id) args["savedId"] = *saved_id;
    return bridge_->call("import_file_connection", args, 120s);
  }
  // Previews, then imports with the preview's fingerprint.
  Json preview_and_import(const fs::path& path, const std::string& name, std::optional<std::string> saved_id = std::nullopt,
                          const std::string& format = "csv") {
    Json request{{"path", path.string()}, {"format", format}};
    Json p = preview(request);
    EXPECT_TRUE(p.contains("ok")) << p.dump().substr(0, 400);
    request["expectedSha256"] = p["ok"].value("sha256", "");
    return import(request, name, std::move(saved_id));
  }
  fs::path data_folder() const { return dir_ / "data" / "app.tessary.desktop"; }
  fs::path snapshot_dir() const { return data_folder() / "file-snapshots"; }
  std::vector<std::string> snapshot_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(snapshot_dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Nothing of a run is left in the temporary folder or the snapshot folder.
  bool no_staging_left() const {
    for (const auto& d : {dir_ / "tmp", snapshot_dir()})
      for (const auto& e : fs::directory_iterator(d))
        if (e.path().filename().string().starts_with(".tmp")) return false;
    return true;
  }
  // (path, active) of every file_snapshots row, oldest first.
  std::vector<std::pair<std::string, int>> snapshot_rows() {
    auto db = sqlite::Database::open((data_folder() / "workspace.sqlite").string(), sqlite::open_flags::kReadOnly);
    EXPECT_TRUE(db.has_value());
    std::vector<std::pair<std::string, int>> out;
    if (!db) return out;
    auto st = db->prepare("SELECT path, active FROM file_snapshots ORDER BY created_at, rowid");
    while (st) {
      auto row = st->step();
      if (!row || !*row) break;
      out.emplace_back(st->column_text(0), static_cast<int>(st->column_int64(1)));
    }
    return out;
  }
  Json read(const std::string& connection, const std::string& sql) {
    return bridge_->call("execute_read_query", {{"connectionId", connection}, {"queryId", runtime::new_uuid_v4()}, {"sql", sql}});
  }

  tt::TempDir dir_;
  std::unique_ptr<tt::BridgeProcess> bridge_;
};

}  // namespace

TEST_F(FileImportBridge, PreviewShowsTheStagedTable) {
  const fs::path ten = file("Sales Report 2024.csv", rows_csv(10));
  Json p = csv_preview(ten);
  ASSERT_TRUE(p.contains("ok")) << p.dump();
  const Json& ok = p["ok"];
  EXPECT_EQ(ok["table"], "sales_report_2024");
  EXPECT_EQ(ok["sha256"], python_sha256(ten));
  EXPECT_EQ(ok["originName"], "Sales Report 2024.csv");
  EXPECT_EQ(ok["format"], "csv");
  EXPECT_EQ(ok["rowCount"], "10");
  EXPECT_EQ(ok["sourceBytes"], fs::file_size(ten));
  EXPECT_EQ(ok["warnings"], Json::array());
  ASSERT_EQ(ok["columns"].size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ok["columns"][i]["key"], "c" + std::to_string(i));
  EXPECT_EQ(ok["columns"][0]["name"], "id");
  EXPECT_EQ(ok["columns"][0]["dataType"], "text");  // without inference every column is text
  ASSERT_EQ(ok["rows"].size(), 10u);
  EXPECT_EQ(ok["rows"][9].dump(), R"(["10","name10","100"])");
  std::vector<std::string> keys;
  for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"table", "sha256", "originName", "format", "columns", "rows",
                                            "rowCount", "sourceBytes", "warnings"}));

  // An empty field stays empty text; the file's own token reads as NULL only when asked.
  const fs::path blanks = file("blanks.csv", "a,b\n,x\nNA,y\n");
  EXPECT_EQ(csv_preview(blanks)["ok"]["rows"].dump(), R"([["","x"],["NA","y"]])");
  EXPECT_EQ(csv_preview(blanks, {{"nullToken", "NA"}})["ok"]["rows"].dump(), R"([["","x"],[null,"y"]])");

  // A TSV file is a CSV request with a tab; a file without a header gets DuckDB's column names.
  const fs::path tsv = file("items.tsv", "x\ty\n1\t2\n");
  Json t = csv_preview(tsv, {{"delimiter", "\t"}});
  EXPECT_EQ(t["ok"]["rows"].dump(), R"([["1","2"]])") << t.dump();
  EXPECT_EQ(csv_preview(tsv, {{"delimiter", "\t"}, {"header", false}})["ok"]["rowCount"], "2");

  Json big = csv_preview(file("big.csv", rows_csv(300)));
  EXPECT_EQ(big["ok"]["rowCount"], "300");
  EXPECT_EQ(big["ok"]["rows"].size(), 200u);
  EXPECT_EQ(big["ok"]["warnings"], Json::array({kSampleLimited}));

  // Inference is DuckDB's, and says so.
  Json inferred = csv_preview(ten, {{"inferTypes", true}});
  EXPECT_EQ(inferred["ok"]["columns"][0]["dataType"], "bigint") << inferred.dump();
  EXPECT_EQ(inferred["ok"]["warnings"],
            Json::array({"CSV types were inferred by DuckDB; use explicit overrides for reproducible types."}));
  EXPECT_TRUE(no_staging_left());
}

TEST_F(FileImportBridge, PreviewRefusesWhatCannotBeStagedStrictly) {
  struct Case {
    std::string name, content;
    Json extra;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"wide.csv", "a,b\n1,2,3\n", {}, "The CSV has inconsistent row widths or malformed quoting; no snapshot was saved."},
      {"amounts.csv", "id,amount\n1,12.5\n2,1e3\n", {{"columnTypes", {{"amount", "numeric"}}}},
       "Column `amount` contains values that cannot be converted to numeric without loss."},
      {"flags.csv", "id,flag\n1,TRUE\n2,yes\n", {{"columnTypes", {{"flag", "boolean"}}}},
       "Column `flag` contains values that cannot be converted to boolean."},
      {"flags2.csv", "id,flag\n1,yes\n", {{"columnTypes", {{"flag", "bool "}}}},
       "Column `flag` contains values that cannot be converted to boolean."},
      {"ids.csv", "id\n1\n", {{"columnTypes", {{"id", "uuid"}}}}, "Unsupported column type override `uuid`."},
      {"case.csv", "id\n1\n", {{"columnTypes", {{"ID", "integer"}}}}, "Column type override does not match `ID`."},
      {"latin1.csv", "name\ncaf\xE9\n", {}, "CSV imports currently require UTF-8 text. Convert the file to UTF-8 and preview it again."},
      {"empty.csv", "", {}, "The CSV file does not contain a header or first row."},
      {"open.csv", "a,\"b\n", {}, "CSV contains an unterminated quoted field."},
  };
  for (const auto& c : cases) {
    Json r = csv_preview(file(c.name, c.content), c.extra);
    EXPECT_EQ(r.value("err", Json()), c.sentence) << c.name << ": " << r.dump();
  }
  // A row of another width far past what DuckDB samples to sniff the file: the shape pass reads
  // every record, so it refuses these before the load does.
  std::string good = "a,b\n";
  for (int i = 0; i < 50000; ++i) good += "1,2\n";
  for (const char* late : {"1,2,3\n", "1\n"}) {
    EXPECT_EQ(csv_preview(file("late.csv", good + late + "1,2\n")).value("err", Json()),
              "The CSV has inconsistent row widths or malformed quoting; no snapshot was saved.")
        << late;
  }

  // Overrides that fit give their types; unoverridden columns stay text.
  Json typed = csv_preview(file("typed.csv", "id,amount,flag,day\n1, 12.5 ,TRUE,2024-01-02\n-2,7,0,2024-02-03\n"),
                           {{"columnTypes", {{"id", "Integer "}, {"amount", "numeric"}, {"flag", "bool"}}}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  std::vector<std::string> types;
  for (const auto& c : typed["ok"]["columns"]) types.push_back(c["dataType"]);
  EXPECT_EQ(types, (std::vector<std::string>{"numeric", "numeric", "boolean", "text"}));  // HUGEINT and DECIMAL fold into numeric
  EXPECT_EQ(typed["ok"]["rows"][0].dump(), R"(["1","12.500000000000000000","true","2024-01-02"])");

  // The first record's limits: 1,001 fields, and a first line of 8 MiB and one byte.
  std::string wide;
  for (int i = 0; i <= 1000; ++i) wide += (i ? ",c" : "c") + std::to_string(i);
  EXPECT_EQ(csv_preview(file("columns.csv", wide + "\n"))["err"], "Files with more than 1,000 columns are not supported.");
  EXPECT_EQ(csv_preview(file("long.csv", std::string(8388608, 'a') + "\n"))["err"],
            "CSV header or first row exceeds the 8 MiB record limit.");
  EXPECT_TRUE(no_staging_left());
}

TEST_F(FileImportBridge, ParquetShowsItsOwnTypes) {
  const fs::path parquet = dir_ / "orders.parquet";
  tt::make_duckdb_file((dir_ / "maker.duckdb").string(),
                       "COPY (SELECT i::INTEGER AS id, 'n' || i AS label, i * 1.5::DOUBLE AS price, DATE '2024-01-01' + i::INTEGER AS day "
                       "FROM range(3) r(i)) TO '" + parquet.string() + "' (FORMAT parquet)");
  Json p = preview({{"path", parquet.string()}, {"format", "parquet"}, {"inferTypes", true}});
  ASSERT_TRUE(p.contains("ok")) << p.dump();
  std::vector<std::string> types;
  for (const auto& c : p["ok"]["columns"]) types.push_back(c["dataType"]);
  EXPECT_EQ(types, (std::vector<std::string>{"bigint", "text", "double precision", "date"}));
  EXPECT_EQ(p["ok"]["rows"][1].dump(), R"(["1","n1","1.5","2024-01-02"])");
  EXPECT_EQ(p["ok"]["warnings"], Json::array());  // inference means nothing for Parquet
  EXPECT_EQ(p["ok"]["table"], "orders");
}

TEST_F(FileImportBridge, ImportPublishesAReadOnlySnapshotAndRefreshesIt) {
  const fs::path csv = file("orders.csv", rows_csv(10));
  Json saved = preview_and_import(csv, "Orders");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json& s = saved["ok"];
  EXPECT_EQ(s["source"], "duckdb");
  EXPECT_EQ(s["readOnly"], true);
  EXPECT_EQ(s["name"], "Orders");
  EXPECT_EQ(s["fileImport"]["version"], 1);
  EXPECT_EQ(s["fileImport"]["table"], "orders");
  EXPECT_EQ(s["fileImport"]["rowCount"], "10");
  EXPECT_EQ(s["fileImport"]["sourceSha256"], python_sha256(csv));
  EXPECT_FALSE(s["fileImport"].contains("delimiter"));  // not sent, not written
  const std::string snapshot_id = s["fileImport"]["snapshotId"];
  const std::string v1 = "snapshot-" + snapshot_id + "-v1.duckdb";
  EXPECT_EQ(snapshot_files(), std::vector<std::string>{v1});
  EXPECT_EQ(s["database"], (fs::canonical(snapshot_dir()) / v1).string());
  EXPECT_EQ(snapshot_rows(), (std::vector<std::pair<std::string, int>>{{s["database"], 1}}));

  // Reads through the connection see the rows; writes are refused, even when the connection is
  // asked for as writable.
  Json c = bridge_->call("connect_postgres", {{"input", duck_json(s["database"])}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  const std::string id = c["ok"]["id"];
  Json rows = read(id, "SELECT count(*) AS n, max(name) AS top FROM orders");
  EXPECT_EQ(rows["ok"]["rows"].dump(), R"([["10","name9"]])") << rows.dump();
  Json insert = bridge_->call("execute_manual_query", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                                       {"sql", "INSERT INTO orders VALUES ('11','x','1')"},
                                                       {"mode", "commit"}});
  EXPECT_EQ(insert.value("err", Json()),
            "This connection is read-only. Turn off Read-only in its connection settings before making changes.")
      << insert.dump();
  bridge_->call("disconnect_postgres", {{"connectionId", id}});

  // A file changed by one byte after its preview is refused, and nothing new is published.
  Json request{{"path", csv.string()}, {"format", "csv"}};
  const std::string fingerprint = preview(request)["ok"]["sha256"];
  std::string changed = rows_csv(10);
  changed[changed.size() - 2] = '9';
  tt::write_file(csv, changed);
  request["expectedSha256"] = fingerprint;
  EXPECT_EQ(import(request, "Orders again")["err"], "The file changed after preview; preview it again before importing.");
  EXPECT_EQ(snapshot_files(), std::vector<std::string>{v1});

  // A refresh: a new file and identifier at version 2, the same table, the old row inactive.
  Json refreshed = preview_and_import(csv, "Orders", s["id"].get<std::string>());
  ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
  const Json& r = refreshed["ok"];
  EXPECT_EQ(r["id"], s["id"]);
  EXPECT_EQ(r["fileImport"]["version"], 2);
  EXPECT_EQ(r["fileImport"]["table"], "orders");
  EXPECT_NE(r["fileImport"]["snapshotId"], snapshot_id);
  const std::string v2 = "snapshot-" + r["fileImport"]["snapshotId"].get<std::string>() + "-v2.duckdb";
  auto files = snapshot_files();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_NE(std::find(files.begin(), files.end(), v1), files.end());
  EXPECT_NE(std::find(files.begin(), files.end(), v2), files.end());
  EXPECT_EQ(snapshot_rows(), (std::vector<std::pair<std::string, int>>{{s["database"], 0}, {r["database"], 1}}));

  // A name the store refuses leaves no file behind.
  EXPECT_EQ(preview_and_import(csv, std::string(101, 'n'))["err"], "Give the saved connection a name of 1\u2013100 characters.");
  EXPECT_EQ(snapshot_files().size(), 2u);
  EXPECT_TRUE(no_staging_left());
}

TEST_F(FileImportBridge, OnlyDuckdbFileConnectionsAreRefreshed) {
  tt::FreshDatabase db;
  const auto in = db.input();
  Json pg{{"source", "postgres"}, {"host", in.host}, {"port", in.port}, {"database", in.database},
          {"user", in.user}, {"password", in.password}, {"tls", in.tls}, {"caCertificate", *in.ca_certificate},
          {"ssh", nullptr}, {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}};
  Json c = bridge_->call("connect_postgres", {{"input", pg}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  Json saved = bridge_->call("save_postgres_connection", {{"name", "Warehouse"}, {"connectionId", c["ok"]["id"]}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(preview_and_import(file("x.csv", "a\n1\n"), "X", saved["ok"]["id"].get<std::string>())["err"],
            "Only DuckDB file connections can be refreshed.");
  EXPECT_EQ(snapshot_files(), std::vector<std::string>{});
}

TEST_F(FileImportBridge, OneRunAtATimeAndCancel) {
  // Nothing runs: the cancel answers null and is forgotten.
  Json idle = bridge_->call("cancel_file_import");
  EXPECT_TRUE(idle.contains("ok") && idle["ok"].is_null()) << idle.dump();
  const fs::path small = file("small.csv", rows_csv(3));
  EXPECT_EQ(csv_preview(small)["ok"]["rowCount"], "3");

  // A preview started while a 300 MiB import copies waits for it, then runs on its own clock;
  // a cancel reaches only the working run and ends it within a second.
  const fs::path huge = dir_ / "huge.csv";
  sparse_file(huge, 300ull << 20);
  const int import_id = bridge_->send(
      "import_file_connection",
      {{"request", {{"path", huge.string()}, {"format", "csv"}, {"expectedSha256", std::string(64, '0')}}},
       {"name", "Huge"}});
  // The import's copy appears in its staging directory once its run has begun.
  const auto until = Clock::now() + 30s;
  auto copying = [&] {
    for (const auto& e : fs::recursive_directory_iterator(snapshot_dir()))
      if (e.path().filename().string().starts_with("tessary-file-")) return true;
    return false;
  };
  while (!copying() && Clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(copying());
  const int preview_id = bridge_->send("preview_file_connection", {{"request", {{"path", small.string()}, {"format", "csv"}}}});
  // The preview has made its staging directory and waits for the run lock.
  auto waiting = [&] {
    for (const auto& e : fs::directory_iterator(dir_ / "tmp"))
      if (e.path().filename().string().starts_with(".tmp")) return true;
    return false;
  };
  while (!waiting() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(waiting());
  const auto cancelled_at = Clock::now();
  bridge_->call("cancel_file_import");
  Json ended = bridge_->reply(import_id, 120s);
  EXPECT_EQ(ended.value("err", Json()), kCancelled) << ended.dump();
  EXPECT_LT(Clock::now() - cancelled_at, 1s);
  Json waited = bridge_->reply(preview_id, 120s);
  EXPECT_EQ(waited["ok"]["rowCount"], "3") << waited.dump();
  EXPECT_TRUE(no_staging_left());
}

namespace {

// Every entry below `folder` (its own name relative to it), sorted.
std::vector<std::string> entries_below(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A preview or an import killed at any point of its run, twelve times each over a 40 MB CSV (the
// last preview once it answered, its database kept for the import), leaves nothing that the next
// start does not remove: no copy of the file, no staging folder, no database in the temporary
// folder, the data folder or the bridge's working folder. What the data folder's records do not
// name as ours is left alone: another process's staging folder in the temporary folder, and a
// record that names a path of the user.
TEST_F(FileImportBridge, KilledRunsLeaveNothingTheNextStartKeeps) {
  const fs::path csv = dir_ / "forty.csv";
  {
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    out << "id,text\n";
    put_rows(out, 40'000'000 / 64, 64);
  }
  Json request{{"path", csv.string()}, {"format", "csv"}};
  // Copying and staging 40 MB under the address checker on a busy machine may come near the
  // preview's 15 seconds; the runs here are about where they are killed, so their clock runs slow.
  static constexpr const char* kClockSpeed = "0.5";
  Json import_request = request;
  import_request["expectedSha256"] = python_sha256(csv);
  // How long each run takes here, on bridges with folders of their own (a fresh one for the
  // import, which then stages the file itself rather than take the kept preview's database).
  auto timed = [&](const std::string& cmd, const Json& args) {
    tt::TempDir own;
    fs::create_directories(own / "tmp");
    tt::BridgeProcess b(tt::BridgeProcess::Options{own / "home", own / "data",
                                                   {{"TESSARY_VAULT", "file"},
                                                    {"TMPDIR", (own / "tmp").string()},
                                                    {"TESSARY_TEST_CLOCK_SPEED", kClockSpeed}}});
    const auto t0 = Clock::now();
    Json r = b.call(cmd, args, 120s);
    EXPECT_TRUE(r.contains("ok")) << cmd << r.dump().substr(0, 300);
    return Clock::now() - t0;
  };
  const auto preview_time = timed("preview_file_connection", {{"request", request}});
  const auto import_time = timed("import_file_connection", {{"request", import_request}, {"name", "Timed"}});

  // Not ours: another process's staging folder, and a record of ours that names the user's file.
  const fs::path foreign = dir_ / "tmp" / ".tmpForeig";
  fs::create_directories(foreign);
  tt::write_file(foreign / "tessary-file-AbCdEf", "theirs");
  const fs::path records = data_folder() / "file-import-temporaries";
  ASSERT_TRUE(fs::is_directory(records));
  tt::write_file(records / "planted", "directory\n" + dir_.path().string() + "\n");
  tt::write_file(records / "planted-file", "snapshot\n" + csv.string() + "\n");

  bool left_something = false;
  for (const auto& [cmd, args, full] :
       std::vector<std::tuple<std::string, Json, Clock::duration>>{
           {"preview_file_connection", {{"request", request}}, preview_time},
           {"import_file_connection", {{"request", import_request}, {"name", "Killed"}}, import_time}}) {
    for (int i = 0; i < 12; ++i) {
      SCOPED_TRACE(cmd + " killed " + std::to_string(i));
      start_bridge(kClockSpeed);
      const int id = bridge_->send(cmd, args);
      if (cmd == "preview_file_connection" && i == 11) {
        ASSERT_TRUE(bridge_->reply(id, 120s).contains("ok"));  // its database is kept now
      } else {
        std::this_thread::sleep_for(full * (2 * i + 1) / 24);
      }
      ::kill(bridge_->pid(), SIGKILL);
      bridge_.reset();
      const auto tmp = entries_below(dir_ / "tmp");
      left_something = left_something || tmp.size() > 2 || entries_below(snapshot_dir()).size() > 0;
    }
  }
  EXPECT_TRUE(left_something);  // the kills did land in the runs

  // A kill between publishing a snapshot and saving its connection, as its record tells it; and
  // a staging folder whose record notes another inode than the folder's (not the one made).
  auto identity = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n";
  };
  const fs::path unsaved = snapshot_dir() / "snapshot-5f0e2a4e-7c1b-4d5e-9f3a-2b1c0d9e8f7a-v1.duckdb";
  tt::write_file(unsaved, "a published copy");
  tt::write_file(records / "unsaved", "snapshot\n" + unsaved.string() + "\n" + identity(unsaved));
  const fs::path replaced = dir_ / "tmp" / ".tmpXyZ123";
  fs::create_directories(replaced);
  tt::write_file(records / "replaced", "directory\n" + replaced.string() + "\n" + identity(dir_ / "tmp"));

  start_bridge();
  EXPECT_FALSE(fs::exists(unsaved));
  EXPECT_TRUE(fs::exists(replaced));
  fs::remove(replaced);
  EXPECT_EQ(entries_below(dir_ / "tmp"), (std::vector<std::string>{".tmpForeig", ".tmpForeig/tessary-file-AbCdEf"}));
  // An import the kill came too late for saved its connection, whose snapshot stays.
  std::vector<std::string> saved;
  for (const auto& [path, active] : snapshot_rows()) saved.push_back(fs::path(path).filename().string());
  std::sort(saved.begin(), saved.end());
  EXPECT_EQ(entries_below(snapshot_dir()), saved);
  EXPECT_LT(saved.size(), 12u);
  EXPECT_EQ(entries_below(dir_ / "work"), std::vector<std::string>{});
  EXPECT_EQ(entries_below(records), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(csv));
  for (const auto& e : entries_below(data_folder())) EXPECT_EQ(e.find("tessary-file-"), std::string::npos) << e;
  // And the runs still work.
  Json p = bridge_->call("preview_file_connection", {{"request", request}}, 120s);
  EXPECT_TRUE(p.contains("ok")) << p.dump().substr(0, 300);
}

TEST_F(FileImportBridge, TooLargeFilesAndWhatFailuresLeave) {
  const fs::path big = dir_ / "big.csv";
  sparse_file(big, (512ull << 20) + 1);
  EXPECT_EQ(csv_preview(big)["err"], "Files larger than 512 MiB cannot be imported in this version.");
  fs::remove(big);
  EXPECT_TRUE(no_staging_left());
  EXPECT_EQ(snapshot_files(), std::vector<std::string>{});
}

// Files DuckDB's strict reader refused by its defaults: records ending partly in CR LF and
// partly in LF, a field above 2 MiB.
TEST_F(FileImportBridge, MixedLineEndsAndLongLines) {
  const fs::path mixed = file("mixed.csv", "a,b\r\n1,2\n3,\"x\r\ny\"\r\n5,6\n");
  Json saved = preview_and_import(mixed, "Mixed");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["fileImport"]["rowCount"], "3");
  Json c = bridge_->call("connect_postgres", {{"input", duck_json(saved["ok"]["database"])}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  // The line break inside the quoted field is kept as it was.
  EXPECT_EQ(read(c["ok"]["id"], "SELECT a, b FROM mixed ORDER BY a")["ok"]["rows"].dump(),
            R"([["1","2"],["3","x\r\ny"],["5","6"]])");

  const std::uint64_t field = 3u << 20;
  const fs::path wide = file("wide.csv", "id,blob\n1," + std::string(field, 'w') + "\n2,y\n");
  saved = preview_and_import(wide, "Wide");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 400);
  c = bridge_->call("connect_postgres", {{"input", duck_json(saved["ok"]["database"])}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  EXPECT_EQ(read(c["ok"]["id"], "SELECT id, length(blob) AS n FROM wide ORDER BY id")["ok"]["rows"].dump(),
            R"([["1","3145728"],["2","1"]])");

  EXPECT_TRUE(no_staging_left());
}

// A line of 64 MiB is taken wherever it falls (here with CR LF, whose two bytes DuckDB counts
// with the line); one byte more is refused, and so is one of 500 MiB, before DuckDB reads the
// file: refusing it costs the bridge far less than the line.
TEST_F(FileImportBridge, CsvLineLimit) {
  constexpr std::uint64_t kLimit = 67108864;
  const std::string kTooLong = "A CSV line exceeds the 64 MiB line limit; no snapshot was saved.";
  start_bridge("0.2");
  const fs::path at_limit = dir_ / "at_limit.csv";
  {
    std::ofstream out(at_limit, std::ios::binary);
    out << "a,b\r\n";
    put_long_line(out, kLimit, "\r\n");
    out << "2,y\r\n";
  }
  Json saved = preview_and_import(at_limit, "Limit");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 400);
  EXPECT_EQ(saved["ok"]["fileImport"]["rowCount"], "2");
  Json c = bridge_->call("connect_postgres", {{"input", duck_json(saved["ok"]["database"])}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  EXPECT_EQ(read(c["ok"]["id"], "SELECT a, length(b) AS n FROM at_limit ORDER BY a")["ok"]["rows"].dump(),
            R"([["1","67108862"],["2","1"]])");
  bridge_->call("disconnect_postgres", {{"connectionId", c["ok"]["id"]}});
  fs::remove(saved["ok"]["database"].get<std::string>());
  fs::remove(at_limit);

  const fs::path past = dir_ / "past.csv";
  {
    std::ofstream out(past, std::ios::binary);
    out << "a,b\n";
    put_long_line(out, kLimit + 1);
    out << "2,y\n";
  }
  EXPECT_EQ(csv_preview(past).value("err", Json()), kTooLong);
  fs::remove(past);

  // One line of 500 MiB (two fields, the file under its 512 MiB limit): what the bridge's peak
  // rises by while it refuses it stays under the line limit.
  start_bridge("0.2", true);
  const fs::path huge = dir_ / "huge.csv";
  {
    std::ofstream out(huge, std::ios::binary);
    out << "a,b\n";
    put_long_line(out, 500 * 1048576);
  }
  const int64_t before = reset_peak_kib(bridge_->pid());
  ASSERT_GT(before, 0);
  EXPECT_EQ(csv_preview(huge).value("err", Json()), kTooLong);
  EXPECT_LT(peak_kib(bridge_->pid()) - before, 64 * 1024);
  fs::remove(huge);
  EXPECT_TRUE(no_staging_left());
}

// The same limit holds a quoted record whose line breaks keep every line short: at 64 MiB it is
// taken; one byte more, 70 MiB or 500 MiB name the line limit, never malformed quoting.
TEST_F(FileImportBridge, CsvQuotedRecordLimit) {
  constexpr std::uint64_t kLimit = 67108864;
  const std::string kTooLong = "A CSV line exceeds the 64 MiB line limit; no snapshot was saved.";
  start_bridge("0.2");
  const struct {
    std::uint64_t bytes;
    bool taken;
  } cases[] = {{kLimit, true}, {kLimit + 1, false}, {70 * 1048576, false}, {500 * 1048576, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const fs::path csv = dir_ / "quoted.csv";
    {
      std::ofstream out(csv, std::ios::binary | std::ios::trunc);
      out << "a,b\n";
      put_quoted_record(out, c.bytes);
      out << "2,y\n";
    }
    Json p = csv_preview(csv);
    if (c.taken) {
      EXPECT_EQ(p.value("ok", Json::object()).value("rowCount", Json()), "2") << p.dump().substr(0, 300);
    } else {
      EXPECT_EQ(p.value("err", Json()), kTooLong) << p.dump().substr(0, 300);
    }
    fs::remove(csv);
  }
  EXPECT_TRUE(no_staging_left());
}

// CSV and TSV files past 64 MiB: each opens with every row (wc's count less the header) and
// imports whole, wherever its last line or a long line falls. DuckDB's reader, split at an explicit
// buffer size, lost the last row of the first two files and refused the others.
TEST_F(FileImportBridge, LargeCsvFilesOpenWithEveryRow) {
  // Copying and loading 100 MiB under the address checker on a busy machine can outlast the
  // preview's 15 seconds; these cases are about rows, so the bridge's clock runs slow.
  start_bridge("0.2");
  struct Case {
    std::string name;
    std::function<void(std::ofstream&)> write;
    std::string delimiter = ",";
  };
  constexpr std::uint64_t kMiB = 1048576;
  const std::vector<Case> cases = {
      // 8 bytes of header, 1,048,575 rows of 64 bytes and one of 57: 67,108,865 bytes in all.
      {"64 MiB and one byte", [](std::ofstream& out) { out << "id,text\n"; put_rows(out, 1048575, 64); put_rows(out, 1, 57); }},
      // The last line runs from byte 67,108,745 to byte 67,108,944.
      {"the last line across byte 67,108,865",
       [](std::ofstream& out) { out << "id,text\n"; put_rows(out, 1048574, 64); put_rows(out, 1, 200); }},
      {"100 MiB of tab-separated rows",
       [](std::ofstream& out) { out << "id\ttext\n"; put_rows(out, 100 * kMiB / 64, 64, '\t'); }, "\t"},
      {"a 60 MiB line in the middle",
       [&](std::ofstream& out) {
         out << "id,text\n";
         put_rows(out, 20 * kMiB / 64, 64);
         put_long_line(out, 60 * kMiB);
         put_rows(out, 20 * kMiB / 64, 64);
       }},
  };
  for (const auto& c : cases) {
    const fs::path csv = dir_ / "large.csv";
    {
      std::ofstream out(csv, std::ios::binary | std::ios::trunc);
      c.write(out);
    }
    const std::string rows = std::to_string(wc_lines(csv) - 1);
    Json request{{"path", csv.string()}, {"format", "csv"}, {"delimiter", c.delimiter}};
    Json p = preview(request);
    const Json shown = p.value("ok", Json::object());
    EXPECT_EQ(shown.value("rowCount", Json()), rows) << c.name << ": " << p.dump().substr(0, 300);
    request["expectedSha256"] = shown.value("sha256", "");
    Json saved = import(request, "Large");
    EXPECT_EQ(saved.value("ok", Json::object()).value("fileImport", Json::object()).value("rowCount", Json()), rows)
        << c.name << ": " << saved.dump().substr(0, 300);
    if (saved.contains("ok")) {
      Json conn = bridge_->call("connect_postgres", {{"input", duck_json(saved["ok"]["database"])}});
      ASSERT_TRUE(conn.contains("ok")) << conn.dump();
      EXPECT_EQ(read(conn["ok"]["id"], "SELECT count(*) AS n FROM large")["ok"]["rows"].dump(), "[[\"" + rows + "\"]]")
          << c.name;
      bridge_->call("disconnect_postgres", {{"connectionId", conn["ok"]["id"]}});
      bridge_->call("forget_postgres_connection", {{"savedId", saved["ok"]["id"]}});
      fs::remove(saved["ok"]["database"].get<std::string>());
    }
    fs::remove(csv);
  }
  EXPECT_TRUE(no_staging_left());
}

// ---------------------------------------------------------------------------------------------
// XLSX worksheets and JSON documents.

namespace {

std::string inline_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// Data (values of every kind, header row), Notes, a hidden sheet and a chart sheet.
void write_sample_workbook(const fs::path& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* data = workbook_add_worksheet(wb, "Data");
  lxw_worksheet* notes = workbook_add_worksheet(wb, "Notes");
  lxw_worksheet* hidden = workbook_add_worksheet(wb, "Hidden");
  worksheet_hide(hidden);
  lxw_chartsheet* chart_sheet = workbook_add_chartsheet(wb, "Chart");
  lxw_format* day = workbook_add_format(wb);
  format_set_num_format(day, "yyyy-mm-dd");
  lxw_format* span = workbook_add_format(wb);
  format_set_num_format(span, "[h]:mm:ss");
  const char* header[] = {"id", "label", "amount", "day", "span", "flag"};
  for (int c = 0; c < 6; ++c) worksheet_write_string(data, 0, static_cast<lxw_col_t>(c), header[c], nullptr);
  worksheet_write_number(data, 1, 0, 1, nullptr);
  worksheet_write_string(data, 1, 1, "x", nullptr);
  worksheet_write_number(data, 1, 2, 100.0, nullptr);
  lxw_datetime march{2024, 3, 1, 0, 0, 0};
  worksheet_write_datetime(data, 1, 3, &march, day);
  worksheet_write_number(data, 1, 4, 1.5, span);
  worksheet_write_boolean(data, 1, 5, 1, nullptr);
  worksheet_write_number(data, 2, 0, 2, nullptr);
  worksheet_write_formula_num(data, 2, 2, "=1/10", nullptr, 0.1);
  worksheet_write_string(notes, 0, 0, "topic", nullptr);
  worksheet_write_string(notes, 0, 1, "text", nullptr);
  worksheet_write_string(notes, 1, 0, "setup", nullptr);
  worksheet_write_formula_str(notes, 1, 1, "=\"read \"&\"me\"", nullptr, "read me");
  worksheet_write_string(hidden, 0, 0, "h", nullptr);
  lxw_chart* chart = workbook_add_chart(wb, LXW_CHART_BAR);
  chart_add_series(chart, nullptr, "=Data!$A$2:$A$3");
  chartsheet_set_chart(chart_sheet, chart);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

}  // namespace

TEST_F(FileImportBridge, XlsxWorksheetsPreviewAndImport) {
  const fs::path book = dir_ / "Quarter Book.xlsx";
  write_sample_workbook(book);
  Json sheets = bridge_->call("list_excel_sheets", {{"path", book.string()}});
  EXPECT_EQ(sheets["ok"], Json::array({"Data", "Notes", "Hidden", "Chart"})) << sheets.dump();
  EXPECT_EQ(bridge_->call("list_excel_sheets", {{"path", "book.xlsx"}})["err"],
            "Choose an existing local XLSX file using an absolute path.");

  Json p = preview({{"path", book.string()}, {"format", "xlsx"}, {"sheet", "Data"}});
  ASSERT_TRUE(p.contains("ok")) << p.dump();
  EXPECT_EQ(p["ok"]["table"], "quarter_book");
  EXPECT_EQ(p["ok"]["rowCount"], "2");
  EXPECT_EQ(p["ok"]["rows"].dump(),
            R"([["1","x","100","2024-03-01 00:00:00","PT36H0M0S","true"],["2",null,"0.1",null,null,null]])");
  EXPECT_EQ(p["ok"]["warnings"],
            Json::array({"Formula cells are not evaluated; cached values are imported when present.",
                         "Excel numbers have limited precision. Store exact identifiers and long decimals as text in the workbook."}));

  Json notes = preview({{"path", book.string()}, {"format", "xlsx"}, {"sheet", "Notes"}});
  EXPECT_EQ(notes["ok"]["rows"].dump(), R"([["setup","read me"]])") << notes.dump();
  EXPECT_EQ(notes["ok"]["warnings"], Json::array({"Formula cells are not evaluated; cached values are imported when present."}));
  EXPECT_EQ(preview({{"path", book.string()}, {"format", "xlsx"}, {"sheet", " Data"}})["err"],
            "The XLSX worksheet ' Data' was not found.");

  // Quotes and empty texts stay text, a missing cell is NULL, in the published snapshot.
  const fs::path odd = dir_ / "odd.xlsx";
  tt::write_zip(odd, tt::workbook_entries({{"S", tt::sheet_xml("<row r=\"1\">" + inline_cell("A1", "q") + inline_cell("B1", "e") +
                                                                inline_cell("C1", "m") + "</row><row r=\"2\">" +
                                                                inline_cell("A2", "a&quot;b") + inline_cell("B2", "") + "</row>")}}));
  Json request{{"path", odd.string()}, {"format", "xlsx"}, {"sheet", "S"}};
  Json op = preview(request);
  ASSERT_TRUE(op.contains("ok")) << op.dump();
  EXPECT_EQ(op["ok"]["rows"].dump(), R"([["a\"b","",null]])");
  request["expectedSha256"] = op["ok"]["sha256"];
  Json saved = import(request, "Odd");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["fileImport"]["sheet"], "S");
  Json c = bridge_->call("connect_postgres", {{"input", duck_json(saved["ok"]["database"])}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  Json rows = read(c["ok"]["id"], "SELECT q, e, e = '' AS empty_text, m IS NULL AS missing FROM odd");
  EXPECT_EQ(rows["ok"]["rows"].dump(), R"([["a\"b","","true","true"]])") << rows.dump();
  EXPECT_TRUE(no_staging_left());
}

// A workbook as openpyxl writes it: every formula with an empty stored value, since openpyxl
// never calculates. Those cells are missing; the rest of the sheet is read.
TEST_F(FileImportBridge, XlsxFormulasWithoutCachedValues) {
  const fs::path book = dir_ / "calc.xlsx";
  const std::string script =
      "import openpyxl, sys\n"
      "wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Calc'\n"
      "ws.append(['item', 'qty', 'total', 'label'])\n"
      "ws.append(['a', 2, '=B2*10', '=\"x\"&A2'])\n"
      "ws.append(['b', 3.5, '=B3*10', 'plain'])\n"
      "wb.save(sys.argv[1])\n";
  // Debian's openpyxl belongs to the system interpreter.
  ASSERT_EQ(run_program("/usr/bin/python3", {"-c", script, book.string()}), 0);
  Json request{{"path", book.string()}, {"format", "xlsx"}, {"sheet", "Calc"}};
  Json p = preview(request);
  ASSERT_TRUE(p.contains("ok")) << p.dump();
  EXPECT_EQ(p["ok"]["rows"].dump(), R"([["a","2",null,null],["b","3.5",null,"plain"]])");
  EXPECT_EQ(p["ok"]["warnings"][0], "Formula cells are not evaluated; cached values are imported when present.");
  request["expectedSha256"] = p["ok"]["sha256"];
  Json saved = import(request, "Calc");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  Json c = bridge_->call("connect_postgres", {{"input", duck_json(saved["ok"]["database"])}});
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  EXPECT_EQ(read(c["ok"]["id"], "SELECT item, total IS NULL AS missing FROM calc ORDER BY item")["ok"]["rows"].dump(),
            R"([["a","true"],["b","true"]])");
}

TEST_F(FileImportBridge, XlsxArchivesAndWorksheetsThatAreRefused) {
  const std::string sheet = tt::sheet_xml("<row r=\"1\">" + inline_cell("A1", "a") + "</row>");
  auto book = [&](std::vector<tt::ZipEntry> extra) { return tt::workbook_entries({{"S", sheet}}, "", "", std::move(extra)); };
  std::vector<tt::ZipEntry> many = book({});
  for (int i = 0; many.size() < 10001; ++i) many.push_back({"f/" + std::to_string(i), "", false});
  std::vector<tt::ZipEntry> declared = book({});
  declared[3].declared_size = 134217729;
  std::vector<tt::ZipEntry> bad_crc = book({});
  bad_crc[1].crc = 12345;
  std::vector<tt::ZipEntry> document = {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", false},
                                        {"content.xml", "<office:document-content/>"},
                                        {"META-INF/manifest.xml", "<manifest/>"}};
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\"><!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;\">]>"
      "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>&lol9;</t></is></c></row></sheetData></worksheet>";
  std::string wide_cell(8388609, 'w');
  struct Case {
    std::string name;
    std::vector<tt::ZipEntry> entries;
    std::string sentence;  // a prefix when it ends with ": "
    bool header = true;
  };
  const std::vector<Case> cases = {
      {"macro", book({{"xl/vbaProject.bin", "x"}}), "Macro-enabled XLSX content is not supported."},
      {"macro-upper", book({{"XL\\VBAPROJECT.BIN", "x"}}), "Macro-enabled XLSX content is not supported."},
      {"links", book({{"xl/externalLinks/externalLink1.xml", "<externalLink/>"}}), "XLSX external links are not supported."},
      {"entries", many, "The XLSX archive exceeds the 10000 entry limit."},
      {"declared", declared,
       "The XLSX archive entry 'xl/worksheets/sheet1.xml' exceeds the 134217728 byte uncompressed entry limit."},
      {"bomb", book({{"xl/media/image1.bin", "", true, 1024, std::nullopt, 1ull << 30}}),
       "The XLSX archive produced more data than its declared bounds."},
      {"crc", bad_crc, "The XLSX ZIP entry 'xl/workbook.xml' could not be read: "},
      {"opendocument", document, "Only .xlsx OOXML workbooks are supported in this release."},
      {"laughs", tt::workbook_entries({{"S", laughs}}), "The XLSX worksheet could not be opened: "},
      {"shared-doctype",
       tt::workbook_entries({{"S", tt::sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>")}},
                            "<?xml version=\"1.0\"?><!DOCTYPE sst [<!ENTITY a \"b\">]><sst><si><t>&a;</t></si></sst>"),
       "The XLSX workbook could not be opened: the part xl/sharedStrings.xml declares a DOCTYPE, which is not allowed"},
      {"error", tt::workbook_entries({{"S", tt::sheet_xml("<row r=\"5\"><c r=\"C5\" t=\"e\"><v>#N/A</v></c></row>", "A1:C5")}}),
       "The XLSX cell at row 4, column 2 contains the error #N/A.", false},
      {"cell", tt::workbook_entries({{"S", tt::sheet_xml("<row r=\"1\">" + inline_cell("A1", wide_cell) + "</row>")}}),
       "The XLSX cell at row 0, column 0 exceeds the 8388608 byte cell limit."},
      {"columns", tt::workbook_entries({{"S", tt::sheet_xml("", "A1:ALM1")}}), "The XLSX worksheet exceeds the 1000 column limit."},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / (c.name + ".xlsx");
    tt::write_zip(path, c.entries);
    const auto started = Clock::now();
    Json r = preview({{"path", path.string()}, {"format", "xlsx"}, {"sheet", "S"}, {"header", c.header}});
    const std::string err = r.value("err", "");
    if (c.sentence.ends_with(": ")) EXPECT_TRUE(err.starts_with(c.sentence)) << c.name << ": " << r.dump();
    else EXPECT_EQ(err, c.sentence) << c.name << ": " << r.dump();
    EXPECT_LT(Clock::now() - started, 30s) << c.name;
    fs::remove(path);
  }
  EXPECT_TRUE(no_staging_left());
}

TEST_F(FileImportBridge, XlsxBoundsAndRowLimit) {
  auto rows_of = [&](const std::string& name, const std::string& cells, const std::string& dimension) {
    const fs::path path = dir_ / (name + ".xlsx");
    tt::write_zip(path, tt::workbook_entries({{"S", tt::sheet_xml(cells, dimension)}}));
    return preview({{"path", path.string()}, {"format", "xlsx"}, {"sheet", "S"}, {"header", false}});
  };
  Json declared = rows_of("declared", "<row r=\"3\">" + inline_cell("C3", "x") + "</row>", "B2:D4");
  EXPECT_EQ(declared["ok"]["rows"].dump(), R"([[null,null,null],[null,"x",null],[null,null,null]])") << declared.dump();
  EXPECT_EQ(declared["ok"]["columns"][0]["name"], "column_1");
  Json scanned = rows_of("scanned", "<row r=\"1\">" + inline_cell("A1", "a") + "</row><row r=\"5\">" + inline_cell("C5", "c") + "</row>", "");
  EXPECT_EQ(scanned["ok"]["rowCount"], "5") << scanned.dump();
  EXPECT_EQ(scanned["ok"]["columns"].size(), 3u);

  // A row of 1,000 cells that all name one 8 MiB shared string.
  std::string row = "<row r=\"1\">";
  for (int i = 0; i < 1000; ++i) row += "<c t=\"s\"><v>0</v></c>";
  row += "</row>";
  const fs::path shared = dir_ / "shared.xlsx";
  tt::write_zip(shared, tt::workbook_entries({{"S", tt::sheet_xml(row)}},
                                             "<sst><si><t>" + std::string(8388608, 's') + "</t></si></sst>"));
  EXPECT_EQ(preview({{"path", shared.string()}, {"format", "xlsx"}, {"sheet", "S"}})["err"],
            "The XLSX worksheet row 0 exceeds the 67108864 byte row limit.");
}

TEST_F(FileImportBridge, XlsxLargeSharedStringsAndCancel) {
  // Parsing a 127 MiB strings part under a sanitizer on a busy machine can outlast the preview's
  // 15-second limit; this case is about memory and cancelling, so the limit is stretched tenfold.
  start_bridge("0.1");
  // A shared-string part just under 128 MiB: 7 million short strings.
  std::string sst = "<sst>";
  sst.reserve(7000000 * 19 + 16);
  for (int i = 0; i < 7000000; ++i) sst += "<si><t>abc</t></si>";
  sst += "</sst>";
  ASSERT_LT(sst.size(), 134217728u);
  const fs::path strings = dir_ / "strings.xlsx";
  tt::write_zip(strings, tt::workbook_entries({{"S", tt::sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>6999999</v></c></row>"
                                                                    "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c></row>")}},
                                              sst));
  sst.clear();
  sst.shrink_to_fit();
  Json big = preview({{"path", strings.string()}, {"format", "xlsx"}, {"sheet", "S"}});
  EXPECT_EQ(big["ok"]["rows"].dump(), R"([["abc"]])") << big.dump().substr(0, 300);
  EXPECT_LT(peak_kib(bridge_->pid()), 512 * 1024 * tt::kPeakSlackFactor);

  // A cancel during a 5,000,000-cell worksheet ends the read at its next check.
  std::string cells;
  cells.reserve(500000 * 175);
  for (int r = 0; r < 500000; ++r) {
    cells += "<row>";
    for (int c = 0; c < 10; ++c) cells += "<c><v>" + std::to_string(c) + "</v></c>";
    cells += "</row>";
  }
  const fs::path huge = dir_ / "huge.xlsx";
  tt::write_zip(huge, tt::workbook_entries({{"S", tt::sheet_xml(cells)}}));
  cells.clear();
  cells.shrink_to_fit();
  const int id = bridge_->send("preview_file_connection", {{"request", {{"path", huge.string()}, {"format", "xlsx"}, {"sheet", "S"}}}});
  const auto until = Clock::now() + 30s;
  auto staging = [&] {
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "tmp"))
      if (e.path().filename().string().starts_with("tessary-file-")) return true;
    return false;
  };
  while (!staging() && Clock::now() < until) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(300ms);
  const auto cancelled_at = Clock::now();
  bridge_->call("cancel_file_import");
  Json ended = bridge_->reply(id, 120s);
  const std::string err = ended.value("err", "");
  EXPECT_TRUE(err == kCancelled || err == "The XLSX worksheet could not be read: " + kCancelled) << ended.dump();
  EXPECT_LT(Clock::now() - cancelled_at, 2s);
  EXPECT_TRUE(no_staging_left());
}

// JSON Lines and a worksheet whose normalised copy, the CSV that DuckDB reads, passes 64 MiB
// open and import with every row.
TEST_F(FileImportBridge, LargeJsonLinesAndWorksheetsOpenWhole) {
  start_bridge("0.2");
  // Long values keep the parsing short: 70,000 lines of about 1 KiB.
  const std::string text(1000, 't');
  const fs::path lines = dir_ / "events.jsonl";
  {
    std::ofstream out(lines, std::ios::binary);
    std::string block;
    for (int i = 0; i < 70000; ++i) {
      block += "{\"id\":" + std::to_string(i) + ",\"text\":\"" + text + "\"}\n";
      if (block.size() > 1048576) {
        out << block;
        block.clear();
      }
    }
    out << block;
  }
  // 100,000 rows of two cells that name one shared string of 350 characters.
  std::string cells = "<row r=\"1\">" + inline_cell("A1", "a") + inline_cell("B1", "b") + "</row>";
  const std::string row = "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c></row>";
  cells.reserve(cells.size() + 100000 * row.size());
  for (int r = 0; r < 100000; ++r) cells += row;
  const fs::path book = dir_ / "wide.xlsx";
  tt::write_zip(book, tt::workbook_entries({{"S", tt::sheet_xml(cells)}}, "<sst><si><t>" + std::string(350, 's') + "</t></si></sst>"));

  struct Case {
    Json request;
    std::string rows, table;
  };
  const std::vector<Case> cases = {
      {{{"path", lines.string()}, {"format", "jsonl"}}, "70000", "events"},
      {{{"path", book.string()}, {"format", "xlsx"}, {"sheet", "S"}}, "100000", "wide"},
  };
  for (const auto& c : cases) {
    Json request = c.request;
    Json p = preview(request);
    const Json shown = p.value("ok", Json::object());
    EXPECT_EQ(shown.value("rowCount", Json()), c.rows) << p.dump().substr(0, 300);
    request["expectedSha256"] = shown.value("sha256", "");
    Json saved = import(request, c.table);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump().substr(0, 300);
    Json conn = bridge_->call("connect_postgres", {{"input", duck_json(saved["ok"]["database"])}});
    ASSERT_TRUE(conn.contains("ok")) << conn.dump();
    EXPECT_EQ(read(conn["ok"]["id"], "SELECT count(*) AS n FROM " + c.table)["ok"]["rows"].dump(), "[[\"" + c.rows + "\"]]");
    bridge_->call("disconnect_postgres", {{"connectionId", conn["ok"]["id"]}});
    fs::remove(saved["ok"]["database"].get<std::string>());
  }
  EXPECT_TRUE(no_staging_left());
}

TEST_F(FileImportBridge, JsonDocumentsPreviewAndImport) {
  const fs::path array = file("events.json", R"([{"a":1,"b":"x"},{"b":null,"c":[1, 2]}])");
  Json p = preview({{"path", array.string()}, {"format", "json"}});
  ASSERT_TRUE(p.contains("ok")) << p.dump();
  std::vector<std::string> names;
  for (const auto& c : p["ok"]["columns"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p["ok"]["rows"].dump(), R"([["1","x",null],[null,null,"[1,2]"]])");
  EXPECT_EQ(p["ok"]["warnings"][0], "JSON values are imported as text; nested objects and arrays use compact JSON.");
  // A JSON Lines file sent as "json" is read all the same, and imports.
  const fs::path lines = file("lines.json", "{\"n\":1.50}\r\n\r\n{\"n\":-0}\r\n");
  Json saved = preview_and_import(lines, "Lines", std::nullopt, "json");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["fileImport"]["rowCount"], "2");

  // A million nested brackets are refused as malformed at once; the bridge lives on.
  const fs::path deep = file("deep.jsonl", "{\"a\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}\n");
  const auto started = Clock::now();
  Json refused = preview({{"path", deep.string()}, {"format", "jsonl"}});
  EXPECT_TRUE(refused.value("err", "").starts_with("Malformed nested JSON array: ")) << refused.dump().substr(0, 300);
  EXPECT_LT(Clock::now() - started, 10s);  // generous for a loaded machine; the refusal itself is immediate
  EXPECT_TRUE(bridge_->call("app_info").contains("ok"));
  EXPECT_TRUE(no_staging_left());
}
