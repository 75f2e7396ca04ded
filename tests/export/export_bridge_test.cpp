// result_export_save and result_copy_text through tessary-bridge: its dialog answers and its
// clipboard stand in for the desktop's.
#include <gtest/gtest.h>

#include <chrono>

#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using tessary::testing::BridgeProcess;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Drives one bridge process through a save over an existing file, a closed dialog, several
// refusals and a copy. The calls share one folder, so reading result.csv again after the refusals
// shows that none of them touched it. A dialog answer has to be sent before the save that uses it
// and serves one save only.
TEST(ResultExportBridge, SaveOverAFileAndCopy) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  const fs::path out = dir / "out";
  fs::create_directory(out);
  write_file(out / "result.csv", "an older, longer export\r\n");
  // Doubled quotes, CRLF line ends, a tab and multi-byte UTF-8 would each reveal a change made on
  // the way through JSON or into the file.
  const std::string csv =
      "\"id\",\"note\"\r\n\"1\",\"say \"\"hi\"\"\"\r\n\"2\",\"caf\xc3\xa9\t\xe2\x80\xa6\"\r\n";

  b.send_line(Json{{"dialogAnswer", (out / "result.csv").string()}}.dump());
  EXPECT_EQ(b.call("result_export_save", {{"name", "result.csv"}, {"content", csv}})["ok"], true);
  EXPECT_EQ(read_file(out / "result.csv"), csv);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"result.csv"});  // no temporary file is left

  // No answer queued: the dialog is closed without a choice.
  EXPECT_EQ(b.call("result_export_save", {{"name", "result.json"}, {"content", "{}"}})["ok"],
            false);
  EXPECT_EQ(b.call("result_export_save", {{"name", "result.tsv"}, {"content", "x"}})["err"],
            "Only CSV and JSON result exports are supported.");
  for (const std::string name : {"a/b.csv", "a\tb.csv"}) {
    EXPECT_EQ(b.call("result_export_save", {{"name", name}, {"content", "x"}})["err"],
              "Export filename is invalid.");
  }
  // 16777217 is 16 * 1024 * 1024 + 1. The name is invalid as well, so the size is checked before
  // the name.
  EXPECT_EQ(b.call("result_export_save",
                   {{"name", "a/b.csv"}, {"content", std::string(16777217, 'x')}})["err"],
            "Export exceeds the 16 MiB limit.");
  EXPECT_EQ(read_file(out / "result.csv"), csv);

  EXPECT_TRUE(b.call("result_copy_text", {{"content", csv}})["ok"].is_null());
  // The clipboard is asked for by a plain line, not a call, so its answer is read with next_other.
  b.send_line(R"({"clipboard": null})");
  auto shown = b.next_other(10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["clipboard"], csv);
  EXPECT_EQ(b.finish(), 0);
}
