// The fixture of the transfer-import tests through tessary-bridge: a bridge with a file vault and
// a private temporary folder, the dialog answers, and the open, start and status calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

namespace tessary::testing {

namespace import_detail {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace tt = tessary::testing;

// Starting from Json::array() keeps an empty list as [] and not null. {{0, "id"}, {2, "note"}}
// becomes [{"sourceIndex":0,"targetColumn":"id"},{"sourceIndex":2,"targetColumn":"note"}].
inline Json mappings(std::initializer_list<std::pair<int, const char*>> m) {
  Json out = Json::array();
  for (auto [i, name] : m) out.push_back({{"sourceIndex", i}, {"targetColumn", name}});
  return out;
}

// Each test gets its own bridge process. The id from connect goes to open, the token of open's
// preview to start, and the job id of start to status and the waits.
class ImportBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before use: it is the bridge's TMPDIR, and no_copy_left's iterator
    // throws on a missing directory.
    fs::create_directories(dir_ / "tmp");
    bridge_ = std::make_unique<tt::BridgeProcess>(tt::BridgeProcess::Options{
        dir_.path() / "home", dir_.path() / "data", {{"TESSARY_VAULT", "file"}, {"TMPDIR", (dir_ / "tmp").string()}}});
  }
  std::string connect(const Json& input) {
    Json r = bridge_->call("connect_postgres", {{"input", input}});
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r["ok"].value("id", "");
  }
  fs::path file(const std::string& name, const std::string& content) {
    tt::write_file(dir_ / name, content);
    return dir_ / name;
  }
  // Queue the answer before the open that uses it. An empty path is sent as JSON null, which open
  // reports as a null "ok" and not as an error.
  void answer(const std::optional<fs::path>& path) {
    bridge_->send_line(path ? Json{{"dialogAnswer", path->string()}}.dump() : R"({"dialogAnswer":null})");
  }
  Json open(const std::string& id, const std::string& schema, const std::string& table,
            const std::string& format = "csv") {
    return bridge_->call("transfer_import_open", {{"request", {{"connectionId", id}, {"schema", schema},
                                                              {"table", table}, {"format", format}}}});
  }
  // Opens with `content` as the chosen file; the preview's token.
  std::string open_file(const std::string& id, const std::string& table, const std::string& content,
                        const std::string& schema = "public") {
    answer(file("chosen.csv", content));
    Json r = open(id, schema, table);
    // A null "ok" means the dialog was dismissed, so it fails here too. An ineligible target
    // passes, but with an empty token.
    EXPECT_TRUE(r.contains("ok") && r["ok"].is_object()) << r.dump().substr(0, 400);
    return r.contains("ok") && r["ok"].is_object() ? r["ok"].value("token", "") : "";
  }
  Json start(const std::string& token, Json maps, Json null_token = nullptr, bool confirmed = true) {
    Json request{{"token", token}, {"mappings", std::move(maps)}};
    // A null null_token leaves the key out of the request altogether.
    if (!null_token.is_null()) request["nullToken"] = null_token;
    request["confirmed"] = confirmed;
    return bridge_->call("transfer_import_start", {{"request", request}});
  }
  std::string start_job(const std::string& token, Json maps, Json null_token = nullptr) {
    Json r = start(token, std::move(maps), std::move(null_token));
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.contains("ok") ? r["ok"].value("jobId", "") : "";
  }
  Json status(const std::string& job) { return bridge_->call("transfer_import_status", {{"jobId", job}}); }
  Json wait_final(const std::string& job) {
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
      Json s = status(job);
      // An error reply ends the wait as well and is returned whole; otherwise the caller gets the
      // object inside "ok".
      if (!s.contains("ok") || s["ok"]["status"] != "running") return s.value("ok", s);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << job << " did not end";
    return {};
  }
  // Waits until the running job has written at least `rows` rows.
  void wait_rows(const std::string& job, int rows) {
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      Json s = status(job)["ok"];
      // The row count travels as a string, hence stoi. A job that has ended also returns, even
      // short of `rows`, so the caller's own checks must notice that.
      if (s["status"] != "running" || std::stoi(s["rows"].get<std::string>()) >= rows) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "job " << job << " did not reach " << rows << " rows";
  }
  // No copy of a chosen file in the temporary folder (names of the import's copies: ".tmp…").
  bool no_copy_left() const {
    // Files made by file() lie one level up in dir_, so they don't count as copies.
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
      if (e.path().filename().string().starts_with(".tmp")) return false;
    }
    return true;
  }

  // Declared before bridge_, so it is destroyed after it: the process object goes before its
  // folders.
  tt::TempDir dir_;
  std::unique_ptr<tt::BridgeProcess> bridge_;
};

}  // namespace import_detail

using import_detail::ImportBridge;
using import_detail::mappings;

}  // namespace tessary::testing
