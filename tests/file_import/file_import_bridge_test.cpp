// File connections through tessary-bridge: previews of CSV, TSV and Parquet files with their
// sample, warnings and refusals; imports into read-only DuckDB snapshots, refreshes, and what a
// failed run leaves (nothing); one run at a time and cancel_file_import.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "runtime/uuid.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "support/duckdb_file.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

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

// A file of `bytes` bytes without its blocks written (reads give zeros).
void sparse_file(const fs::path& path, std::uint64_t bytes) {
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, bytes);
}

Json duck_json(const std::string& file) {
  return Json{{"source", "duckdb"}, {"host", ""},     {"port", 0},    {"database", file},
              {"user", ""},         {"password", ""}, {"tls", false}, {"readOnly", false}};
}

class FileImportBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    bridge_ = std::make_unique<tt::BridgeProcess>(tt::BridgeProcess::Options{
        dir_.path() / "home", dir_.path() / "data", {{"TESSARY_VAULT", "file"}, {"TMPDIR", (dir_ / "tmp").string()}}});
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
      {"data.json", "[]", {}, "This command is not available yet."},
  };
  for (const auto& c : cases) {
    Json extra = c.extra;
    if (c.name == "data.json") extra["format"] = "json";
    Json r = csv_preview(file(c.name, c.content), extra);
    EXPECT_EQ(r.value("err", Json()), c.sentence) << c.name << ": " << r.dump();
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

TEST_F(FileImportBridge, TooLargeFilesAndWhatFailuresLeave) {
  const fs::path big = dir_ / "big.csv";
  sparse_file(big, (512ull << 20) + 1);
  EXPECT_EQ(csv_preview(big)["err"], "Files larger than 512 MiB cannot be imported in this version.");
  fs::remove(big);
  EXPECT_TRUE(no_staging_left());
  EXPECT_EQ(snapshot_files(), std::vector<std::string>{});
}
