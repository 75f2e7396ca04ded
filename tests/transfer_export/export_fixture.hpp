// Full exports through tessary-bridge: starting a job with its dialog answered, waiting for its
// end, and reading an export file back with Python's csv and json modules and DuckDB's read_csv.
#pragma once

#include <duckdb.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connections/registry.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "support/bridge_process.hpp"
#include "support/engine_bridge.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"
#include "transfer_export/transfer_export.hpp"

namespace tessary::testing {

using Json = nlohmann::ordered_json;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// One bridge with a private home, and the calls of a full export.
class ExportBridge {
 public:
  explicit ExportBridge(const TempDir& dir)
      : bridge(BridgeProcess::Options{
            dir.path() / "home",
            dir.path() / "data",
            // The million-row test measures this bridge's peak.
            {{"TESSARY_VAULT", "file"}, {"ASAN_OPTIONS", asan_options_without_quarantine()}}}) {}

  std::string connect(const Json& input) {
    Json r = bridge.call("connect_postgres", {{"input", input}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"].value("id", "");
  }
  static Json request(const std::string& connection, const std::string& sql,
                      const std::string& format, std::optional<uint64_t> row_limit = std::nullopt,
                      std::optional<uint64_t> time_limit = std::nullopt) {
    Json r{{"connectionId", connection}, {"sql", sql}, {"format", format}};
    if (row_limit) r["rowLimit"] = *row_limit;
    if (time_limit) r["timeLimitSeconds"] = *time_limit;
    return r;
  }
  // transfer_export_start with the next dialog answered by `destination` (none: closed).
  Json start(const Json& request, const std::optional<std::filesystem::path>& destination) {
    if (destination) bridge.send_line(Json{{"dialogAnswer", destination->string()}}.dump());
    return bridge.call("transfer_export_start", {{"request", request}});
  }
  Json status(const std::string& job) {
    return bridge.call("transfer_export_status", {{"jobId", job}});
  }
  Json cancel(const std::string& job) {
    return bridge.call("transfer_export_cancel", {{"jobId", job}});
  }
  // Polls until the job has ended; its last status.
  Json wait(const std::string& job, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Json s;
    while (std::chrono::steady_clock::now() < end) {
      s = status(job);
      if (!s.contains("ok") || s["ok"]["status"] != "running") return s.value("ok", s);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the export did not end: " << s.dump();
    return s.value("ok", s);
  }
  // Starts, checks that a job id came back, and waits for the end.
  Json run(const Json& request, const std::filesystem::path& destination) {
    Json started = start(request, destination);
    if (!started.contains("ok") || !started["ok"].is_string()) {
      ADD_FAILURE() << started.dump();
      return started;
    }
    return wait(started["ok"]);
  }
  // How far the bridge's peak resident size rose above its size before `run` ran `request`
  // to its end, in MiB; the job's last status in `done`.
  long long peak_growth_mib(const Json& request, const std::filesystem::path& destination, Json& done) {
    const std::string proc = "/proc/" + std::to_string(bridge.pid());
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
    done = run(request, destination);
    return (kib("VmHWM:") - before) / 1024;
  }

  BridgeProcess bridge;
};

// The names in `dir`, sorted.
inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Standard output of a program (argument vector, no shell); a failure to run fails the test.
inline std::string output_of(const std::string& program, const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  auto child = platform::ChildProcess::spawn(program, args, options);
  if (!child) throw std::runtime_error("could not start " + program);
  platform::UniqueFd out = child->take_stdout();
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  const int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(program + " failed: " + text);
  return text;
}

// Reads an export (or any CSV/TSV with \N for NULL) with Python's csv module, or a JSON result
// document with its json module: the header names and the rows.
inline std::pair<std::vector<std::string>, Rows> python_read(const std::filesystem::path& file,
                                                             const std::string& format) {
  static const std::string kScript = R"PY(
import csv, json, sys
path, fmt = sys.argv[1], sys.argv[2]
if fmt == 'json':
    with open(path, 'rb') as f:
        doc = json.loads(f.read().decode('utf-8'))
    assert doc['format'] == 'tessary-result' and doc['version'] == 1, doc.keys()
    result = doc['result']
    assert result['returnedRows'] == len(result['rows'])
    print(json.dumps({'names': [c['name'] for c in result['columns']], 'rows': result['rows']}))
else:
    with open(path, newline='', encoding='utf-8-sig') as f:
        rows = list(csv.reader(f, delimiter='\t' if fmt == 'tsv' else ','))
    null = lambda v: None if v == '\\N' else v
    print(json.dumps({'names': rows[0], 'rows': [[null(v) for v in r] for r in rows[1:]]}))
)PY";
  Json doc = Json::parse(output_of("python3", {"-c", kScript, file.string(), format}));
  std::pair<std::vector<std::string>, Rows> out;
  for (const auto& n : doc["names"]) out.first.push_back(n);
  for (const auto& r : doc["rows"]) {
    std::vector<std::optional<std::string>> row;
    for (const auto& v : r)
      row.push_back(v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>()));
    out.second.push_back(std::move(row));
  }
  return out;
}

// Reads a CSV export with DuckDB's read_csv (\N as NULL, every column as text), each row as
// `select` gives it from there (DuckDB casts may read the texts as its own types).
inline Rows duckdb_read_csv(const std::filesystem::path& file, const std::string& select = "*") {
  duckdb_database db;
  duckdb_connection c;
  if (duckdb_open(nullptr, &db) != DuckDBSuccess) throw std::runtime_error("duckdb_open failed");
  if (duckdb_connect(db, &c) != DuckDBSuccess) throw std::runtime_error("duckdb_connect failed");
  std::string quoted;
  for (char ch : file.string()) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  const std::string sql =
      "SELECT " + select + " FROM read_csv('" + quoted +
      "', header = true, delim = ',', quote = '\"', escape = '\"', nullstr = '\\N', "
      "all_varchar = true)";
  duckdb_result r;
  Rows rows;
  std::string error;
  if (duckdb_query(c, sql.c_str(), &r) != DuckDBSuccess) {
    error = duckdb_result_error(&r);
  } else {
    const idx_t cols = duckdb_column_count(&r), n = duckdb_row_count(&r);
    for (idx_t i = 0; i < n; ++i) {
      std::vector<std::optional<std::string>> row;
      for (idx_t j = 0; j < cols; ++j) {
        if (duckdb_value_is_null(&r, j, i)) {
          row.push_back(std::nullopt);
        } else {
          char* v = duckdb_value_varchar(&r, j, i);
          row.push_back(std::string(v));
          duckdb_free(v);
        }
      }
      rows.push_back(std::move(row));
    }
  }
  duckdb_destroy_result(&r);
  duckdb_disconnect(&c);
  duckdb_close(&db);
  if (!error.empty()) throw std::runtime_error(error);
  return rows;
}

// The full exports of one connection through a bridge of the test's own, into a folder that
// holds the previous export at `destination`: what must be kept whenever an export does not
// complete.
class EngineExport : public ::testing::Test {
 protected:
  static inline const std::string kOld = "the previous export, kept\r\n";

  explicit EngineExport(std::string destination = "dest.csv") : destination_(std::move(destination)) {}
  void SetUp() override {
    out_ = dir_ / "out";
    std::filesystem::create_directory(out_);
    write_file(out_ / destination_, kOld);
  }
  Json request(const std::string& sql, const std::string& format = "csv",
               std::optional<uint64_t> rows = std::nullopt,
               std::optional<uint64_t> seconds = std::nullopt) const {
    return ExportBridge::request(connection_, sql, format, rows, seconds);
  }
  // The previous export is untouched and nothing else was left beside it.
  void expect_kept() const {
    EXPECT_EQ(read_file(out_ / destination_), kOld);
    EXPECT_EQ(files_in(out_), std::vector<std::string>{destination_});
  }
  // Starts an export of `sql` into the destination and waits until it runs with more than
  // `rows` rows written; its job id, or "" (a failure) when it stopped first.
  std::string streaming(const Json& request, uint64_t rows = 1000) {
    Json started = export_.start(request, out_ / destination_);
    if (!started.contains("ok") || !started["ok"].is_string()) {
      ADD_FAILURE() << started.dump();
      return "";
    }
    const std::string job = started["ok"];
    Json s;
    for (int i = 0; i < 3000; ++i) {
      s = export_.status(job)["ok"];
      if (s["status"] != "running" || std::stoull(s["rows"].get<std::string>()) > rows) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (s["status"] == "running") return job;
    ADD_FAILURE() << "the export is not running: " << s.dump();
    return "";
  }
  // Cancels `job`, waits for its end and checks that it ended cancelled; its last status.
  Json cancelled(const std::string& job) {
    EXPECT_TRUE(export_.cancel(job)["ok"].is_null());
    Json done = export_.wait(job);
    EXPECT_EQ(done["status"], "cancelled");
    EXPECT_EQ(done["message"], "Export cancelled; the destination was preserved.");
    return done;
  }

  std::string destination_;
  TempDir dir_;
  std::filesystem::path out_;
  ExportBridge export_{dir_};
  std::string connection_;
};

// A shell whose save dialogs all answer `answer`.
struct AnsweringShell : platform::Shell {
  std::filesystem::path answer;
  std::optional<std::filesystem::path> file_dialog(const platform::FileDialog&) override { return answer; }
  bool emit(std::string_view, std::string, std::optional<std::string>) override { return true; }
  bool send_channel(uint64_t, std::string) override { return true; }
  bool write_clipboard(const std::string&) override { return true; }
  bool open_url(const std::string&) override { return true; }
  void close_window(std::string_view) override {}
  void request_exit(int) override {}
  void request_restart() override {}
};

// In process: an export of `sql` (rows enough to stream for a while) whose open connection is
// replaced once its first rows are written, as a Read-only change replaces it. It fails with the
// connection-changed sentence, counts nothing as written and keeps the destination.
inline void expect_replaced_connection_fails_the_export(const wire::ConnectionInput& input,
                                                        const std::string& sql) {
  using namespace std::chrono_literals;
  const std::string kept = "the previous export, kept\r\n";
  TempDir dir;
  write_file(dir / "dest.csv", kept);
  auto registry = connections::ConnectionRegistry::create(nullptr);
  auto live = [&] {
    return std::make_shared<const connections::LiveConnection>(connections::LiveConnection{input});
  };
  ASSERT_TRUE(registry->insert_live_connection("conn", live()));
  auto state = transfer_export::new_transfer_export_state();
  AnsweringShell shell;
  shell.answer = dir / "dest.csv";
  wire::TransferExportRequest request{"conn", sql, wire::TransferExportFormat::kCsv, 10000000};
  auto started = transfer_export::transfer_export_start(shell, registry, state, request);
  ASSERT_TRUE(started && *started) << (started ? "closed" : started.error());
  auto status = [&] { return *transfer_export::transfer_export_status(*state, **started); };
  for (int i = 0; i < 6000 && status().status == wire::TransferExportJobState::kRunning &&
                  status().rows == "0";
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(status().status, wire::TransferExportJobState::kRunning);
  ASSERT_NE(status().rows, "0");
  ASSERT_TRUE(*registry->replace_live_connection("conn", live()));
  for (int i = 0; i < 12000 && status().status == wire::TransferExportJobState::kRunning; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status().status, wire::TransferExportJobState::kFailed);
  EXPECT_EQ(status().message,
            "The connection changed while the export was running; the destination was preserved.");
  EXPECT_EQ(status().rows, "0");
  EXPECT_EQ(status().bytes, "0");
  EXPECT_EQ(read_file(dir / "dest.csv"), kept);
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"dest.csv"});
}

}  // namespace tessary::testing
