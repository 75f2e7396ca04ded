/*
 * Starts the bridge as a process of its own and talks to it in JSON lines. A request carries id,
 * cmd and args, its reply repeats the id with either ok or err, and events and control lines
 * travel outside that pairing. Each test gets a fresh temporary folder for home and data, so a
 * test that needs kept state starts another process on the same folder. The exit code comes from
 * finish, and the collected lines and stderr text are read after it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using tessary::testing::TempDir;
using Json = nlohmann::ordered_json;

TEST(Bridge, AppInfoAndUnknownNames) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  // The first call of a process gets id 1. Comparing the dumped text also pins the order of the
  // fields, which ordered_json keeps, and the unknown argument does not disturb the command.
  EXPECT_EQ(b.call("app_info", Json{{"anything", 1}}).dump(),
            R"({"id":1,"ok":{"version":"1.0.9","databaseAccess":true,"platform":"linux"}})");
  // Names must match exactly: a different case or a trailing space makes a command unknown, and
  // the error repeats the name as it was sent.
  for (std::string name : std::vector<std::string>{"App_info", "app_info ", "abcdefg", std::string(37, 'a')}) {
    Json r = b.call(name);
    ASSERT_TRUE(r.contains("err")) << name;
    EXPECT_EQ(r["err"], "Command " + name + " not found");
  }
  EXPECT_EQ(b.finish(), 0);
}

TEST(Bridge, CloseProtocolHoldsRequestsOnlyWhileWatching) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  // Nothing is watching for close requests yet, so a restart has no one to ask and is refused. The
  // same command is accepted further down, once watching has begun.
  EXPECT_EQ(b.call("workspace_request_restart")["err"],
            "The workspace is not ready to restart. Try again once it has loaded.");
  EXPECT_EQ(b.call("workspace_watch_close")["ok"], nullptr);
  EXPECT_EQ(b.call("workspace_watch_close")["ok"], nullptr);
  // While the workspace is watching, an exit request does not end the process but becomes an event
  // whose payload names the cause: quit, window or restart.
  b.send_line(R"({"exit":true})");
  // Events have no id to wait for, so next_other hands over the next line that is not a reply,
  // within the given time.
  auto ev = b.next_other(std::chrono::seconds(60));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"event":"workspace-close-requested","payload":"quit"})");
  b.send_line(R"({"closeWindow":"main"})");
  ev = b.next_other(std::chrono::seconds(60));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], "window");
  EXPECT_EQ(b.call("workspace_request_restart")["ok"], nullptr);
  ev = b.next_other(std::chrono::seconds(60));
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], "restart");
  b.send_line(R"({"menu":"tessary.close-tab"})");
  ev = b.next_other(std::chrono::seconds(60));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), R"({"event":"workspace-tab-close-requested","payload":null})");
  b.send_line(R"({"menu":"Tessary.close-tab"})");
  // Closing is the answer that lets the process end, here with no restart asked for.
  EXPECT_EQ(b.call("workspace_close", Json{{"restart", nullptr}})["ok"], nullptr);
  EXPECT_EQ(b.finish(), 0);
  // Only the events above: the mistyped menu item was ignored.
  int events = 0;
  // contains yields true or false, which adds 1 or 0. The expected four are quit, window, restart
  // and the tab close.
  for (const auto& l : b.lines()) events += l.contains("event");
  EXPECT_EQ(events, 4);
}

TEST(Bridge, DataFolderIsPrivate) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  b.call("app_info");
  EXPECT_EQ(b.finish(), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "data" / "app.tessary.desktop").c_str(), &st), 0);
  // The mask removes the file type that st_mode also holds: 040700 & 0777 leaves 0700, access for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Bridge, SetupFailureEndsTheProcess) {
  TempDir dir;
  tessary::testing::write_file(dir.path() / "blocker", "x");
  // The data folder cannot be made where a file stands.
  BridgeProcess b({dir.path() / "home", dir.path() / "blocker", {}});
  EXPECT_NE(b.finish(), 0);
  EXPECT_FALSE(b.stderr_text().empty());
}

TEST(Bridge, SecondProcessOnTheSameWorkspaceFailsSetup) {
  TempDir dir;
  BridgeProcess first({dir.path() / "home", dir.path() / "data", {}});
  // Waiting for this reply makes sure the first process has finished its setup and holds the
  // workspace. Without it the two would race, and the second could be the one that opens it.
  first.call("app_info");
  BridgeProcess second({dir.path() / "home", dir.path() / "data", {}});
  EXPECT_NE(second.finish(), 0);
  EXPECT_NE(second.stderr_text().find(
                "This workspace is already open in another tessary process. Close that process "
                "before opening it again."),
            std::string::npos);
  // The refused second process must not disturb the first, which still answers and ends normally.
  EXPECT_EQ(first.call("app_info")["ok"]["platform"], "linux");
  EXPECT_EQ(first.finish(), 0);
}

TEST(Bridge, WorkspaceCommandsRoundTrip) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  Json saved = b.call("saved_query_save",
                      Json{{"input", Json{{"name", "q1"}, {"sql", "select 1"}, {"id", nullptr},
                                          {"expectedVersion", nullptr}, {"connectionLabel", nullptr},
                                          {"source", "sqlite"}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  Json list = b.call("saved_queries_list");
  ASSERT_EQ(list["ok"].size(), 1u);
  EXPECT_EQ(list["ok"][0]["name"], "q1");
  // The query was only just saved, so version 2 does not match what is stored and the delete is
  // refused.
  Json del = b.call("saved_query_delete", Json{{"id", saved["ok"]["id"]}, {"expectedVersion", 2}});
  EXPECT_EQ(del["err"], "This query changed or was deleted. Refresh before deleting.");
  // Save, list and delete took ids 1 to 3, so this reply carries 4. A call added above changes the
  // expected text.
  EXPECT_EQ(b.call("clear_query_history").dump(), R"({"id":4,"ok":null})");
  EXPECT_EQ(b.call("query_history")["ok"], Json::array());
  Json prefs = b.call("preferences_save",
                      Json{{"preferences", Json{{"startupPage", "home"}, {"theme", "dark"},
                                                {"uiFontSize", 99}, {"editorFontSize", 14},
                                                {"previewRows", 100}}}});
  EXPECT_EQ(prefs["err"], "Invalid application preferences.");
  EXPECT_EQ(b.finish(), 0);
}

namespace {

// The process's peak resident memory so far (VmHWM), in bytes.
long long peak_resident_bytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

}  // namespace

// A field far beyond its bound is refused with its own sentence, and the request line stays the
// one copy of it: the bridge's peak grows by little more than the line itself.
TEST(Bridge, AnOversizedFieldIsRefusedWithoutCopiesOfIt) {
  TempDir dir;
  // In a sanitizer build the address checker holds every freed block in its quarantine, resident,
  // which would count the line's earlier, smaller buffers as copies; without a quarantine the
  // peak is the bridge's own again.
  BridgeProcess b({dir.path() / "home", dir.path() / "data",
                   {{"ASAN_OPTIONS", tessary::testing::asan_options_without_quarantine()}}});
  // One call before the first measurement puts the cost of starting up and of a first command into
  // the idle figure, not into the growth.
  ASSERT_TRUE(b.call("saved_queries_list").contains("ok"));
  const long long idle = peak_resident_bytes(b.pid());
  ASSERT_GT(idle, 0);
  // The id is set by hand, far from the numbers that call gives out, so that reply can pick out
  // this answer.
  const std::string line = R"({"id":900,"cmd":"saved_query_save","args":{"input":{"name":")" +
                           std::string(100 * 1024 * 1024, 'n') +
                           R"(","sql":"select 1","id":null,"expectedVersion":null,"connectionLabel":null,"source":null}}})";
  b.send_line(line);
  Json r = b.reply(900, std::chrono::seconds(120));
  EXPECT_EQ(r["err"], "Give the query a name of 1–100 characters without control characters.");
  // Has to be read before finish, while the process still has its status entry. The peak does not
  // fall when memory is freed, so a short-lived copy shows up too.
  const long long grown = peak_resident_bytes(b.pid()) - idle;
  // The line is a little over 100 MiB, which allows about 150 MiB of growth. The line itself fits,
  // but a second full copy would come to twice its size and fail.
  EXPECT_LE(static_cast<double>(grown), 1.5 * static_cast<double>(line.size())) << grown;
  EXPECT_EQ(b.call("saved_queries_list")["ok"], Json::array());
  EXPECT_EQ(b.finish(), 0);
}

namespace {

// Fills the fields of a query document. The pinned flag is left out, so a test that needs it sets
// it on the result.
Json layout_doc(const std::string& id, const std::string& sql, const std::string& title = "New query") {
  return Json{{"id", id}, {"kind", "Query"}, {"title", title}, {"sql", sql}, {"prompt", ""}, {"table", ""}};
}

Json layout_of(Json documents, Json dashboards = Json::array()) {
  return Json{{"layout", Json{{"documents", std::move(documents)}, {"activeId", nullptr}, {"dashboards", std::move(dashboards)}}}};
}

}  // namespace

TEST(Bridge, WorkspaceLayoutAndQueryRecovery) {
  TempDir dir;
  // The save near the end gets this sentence when the stored layout cannot be read.
  const std::string kRecovery = "Query recovery storage is unavailable. Your saved workspace has been preserved.";
  {
    // The inner scope ends this process before the test opens the database file itself.
    BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
    EXPECT_EQ(b.call("workspace_layout_get")["ok"].dump(), R"({"documents":[],"activeId":null,"dashboards":[]})");
    EXPECT_EQ(b.call("query_recovery_list")["ok"], Json::array());

    Json saved = b.call("workspace_layout_save", layout_of(Json::array({layout_doc("a", "select 1"), layout_doc("b", "  ")})));
    ASSERT_TRUE(saved["ok"].is_number_integer()) << saved.dump();
    Json got = b.call("workspace_layout_get")["ok"];
    // A save answers with its time stamp, and reading the layout gives the same number back as
    // savedAt.
    EXPECT_EQ(got["savedAt"], saved["ok"]);
    EXPECT_EQ(got["documents"].size(), 2u);
    Json list = b.call("query_recovery_list")["ok"];
    ASSERT_EQ(list.size(), 1u);  // the blank document is not kept
    EXPECT_EQ(list[0]["reason"], "checkpoint");
    EXPECT_EQ(list[0]["document"]["sql"], "select 1");

    // Pinning only: no new version. Closing a: one "closed" version.
    Json pinned = layout_doc("a", "select 1");
    pinned["pinned"] = true;
    ASSERT_TRUE(b.call("workspace_layout_save", layout_of(Json::array({pinned})))["ok"].is_number());
    EXPECT_EQ(b.call("query_recovery_list")["ok"].size(), 1u);
    // Saving a layout without a document counts as closing it, which adds a version beside the
    // earlier checkpoint.
    ASSERT_TRUE(b.call("workspace_layout_save", layout_of(Json::array()))["ok"].is_number());
    list = b.call("query_recovery_list")["ok"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["reason"], "closed");
    // An 11th version of one document drops its oldest.
    for (int i = 0; i < 11; ++i) {
      ASSERT_TRUE(b.call("workspace_layout_save", layout_of(Json::array({layout_doc("c", "select " + std::to_string(i))})))["ok"].is_number());
    }
    list = b.call("query_recovery_list")["ok"];
    int c_versions = 0;
    for (const auto& e : list) c_versions += e["document"]["id"] == "c";
    EXPECT_EQ(c_versions, 10);
    EXPECT_EQ(list[0]["document"]["sql"], "select 10");
    EXPECT_EQ(b.call("query_recovery_clear")["ok"], nullptr);
    EXPECT_EQ(b.call("query_recovery_list")["ok"], Json::array());

    Json many = Json::array();
    for (int i = 0; i < 25; ++i) many.push_back(layout_doc("d" + std::to_string(i), ""));
    EXPECT_EQ(b.call("workspace_layout_save", layout_of(many))["err"],
              "Workspace layout exceeds its limits or contains invalid references.");
    // One character over the limit is enough, and the message gives the place of the field within
    // the layout.
    EXPECT_EQ(b.call("workspace_layout_save", layout_of(Json::array({layout_doc("a", "", std::string(201, 't'))})))["err"],
              "documents[0].title exceeds the 200-character limit.");
    Json widget{{"id", "w"}, {"kind", "query"}, {"title", ""}, {"text", ""}, {"savedQueryId", "q"}, {"queryVersion", 1},
                {"sql", "DELETE FROM t"}, {"savedConnectionId", "c"}, {"chart", "table"}, {"width", "half"}};
    EXPECT_EQ(b.call("workspace_layout_save", layout_of(Json::array(), Json::array({Json{{"id", "d"}, {"name", "D"}, {"widgets", Json::array({widget})}}})))["err"],
              "Dashboard widgets support reviewed read queries only.");
    // An argument that does not read as a layout is refused with the reader's words.
    Json bad = b.call("workspace_layout_save", Json{{"layout", Json{{"documents", Json::array()}}}});
    EXPECT_NE(bad["err"].get<std::string>().find("missing field `dashboards`"), std::string::npos) << bad.dump();
    EXPECT_EQ(b.finish(), 0);
  }
  {
    auto db = tessary::sqlite::Database::open(
        (dir.path() / "data" / "app.tessary.desktop" / "workspace.sqlite").string(),
        tessary::sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db);
    // Cuts the stored JSON short so that it no longer parses. The database handle is released at
    // the end of this scope, before the next process opens the same file.
    ASSERT_TRUE(db->exec("UPDATE workspace_layout SET payload='{broken'"));
  }
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  EXPECT_EQ(b.call("workspace_layout_get")["err"], "Workspace layout could not be read. Its data has been preserved.");
  EXPECT_EQ(b.call("workspace_layout_save", layout_of(Json::array({layout_doc("a", "select 1")})))["err"], kRecovery);
  // Still the same error after the refused save: the unreadable payload was neither replaced by
  // the new layout nor reset to an empty one.
  EXPECT_EQ(b.call("workspace_layout_get")["err"], "Workspace layout could not be read. Its data has been preserved.");
  EXPECT_EQ(b.finish(), 0);
}

TEST(Bridge, SampleDatabaseFeedbackAndUpdates) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  const auto sample = dir.path() / "data" / "app.tessary.desktop" / "sample" / "tessary-sample.sqlite";
  EXPECT_EQ(b.call("sample_database")["ok"], sample.string());
  EXPECT_TRUE(std::filesystem::is_regular_file(sample));
  const auto built = std::filesystem::last_write_time(sample);
  // The second call returns the same path, and the unchanged write time shows that the existing
  // file was not built again.
  EXPECT_EQ(b.call("sample_database")["ok"], sample.string());
  EXPECT_EQ(std::filesystem::last_write_time(sample), built);

  // The kind is compared exactly, so a small b is enough to be refused.
  EXPECT_EQ(b.call("feedback_open", Json{{"kind", "bug report"}, {"description", "x"}})["err"],
            "Feedback is too long or has an unsupported type.");
  EXPECT_EQ(b.call("feedback_open", Json{{"kind", "Bug report"}, {"description", "  crash on save "}})["ok"],
            nullptr);
  // The address arrives as a separate line with the key opened, not in the reply.
  auto opened = b.next_other(std::chrono::seconds(60));
  ASSERT_TRUE(opened);
  const std::string url = (*opened)["opened"];
  // Decoded, the title is "[Bug report] " and the body starts with the description without its
  // outer blanks, then an empty line, the version and the platform.
  EXPECT_NE(url.find("?title=%5BBug+report%5D+&body=crash+on+save%0A%0ATessary%3A+1.0.9%0APlatform%3A+linux%0A"),
            std::string::npos)
      << url;

  // The built-in configuration carries no update key: nothing is asked of any server.
  EXPECT_EQ(b.call("update_check")["ok"].dump(), R"({"enabled":false,"currentVersion":"1.0.9","update":null})");
  EXPECT_EQ(b.call("update_install", Json{{"onProgress", Json{{"channel", 3}}}})["err"],
            "This build does not receive automatic updates.");
  EXPECT_EQ(b.finish(), 0);
  // Progress would arrive as lines naming the channel, so a refused install must leave none.
  for (const auto& line : b.lines()) EXPECT_FALSE(line.contains("channel")) << line.dump();
}

// These lines are written by hand because a Json value cannot express them: it holds a key only
// once, and dumping invalid UTF-8 fails by default.
TEST(Bridge, LinesReachTheCommandReaderAsSent) {
  TempDir dir;
  BridgeProcess b({dir.path() / "home", dir.path() / "data", {}});
  // A repeated key inside args reaches the strict reader, which refuses it.
  b.send_line(R"({"id":901,"cmd":"saved_query_save","args":{"input":{"name":"a","name":"b",)"
              R"("sql":"select 1","id":null,"expectedVersion":null,"connectionLabel":null,"source":"sqlite"}}})");
  Json dup = b.reply(901);
  ASSERT_TRUE(dup.contains("err")) << dup.dump();
  EXPECT_NE(dup["err"].get<std::string>().find("duplicate field `name`"), std::string::npos) << dup.dump();
  // Nesting 100,000 deep is the reader's to refuse; the bridge answers.
  b.send_line(R"({"id":902,"cmd":"saved_query_save","args":{"input":)" + std::string(100000, '[') +
              std::string(100000, ']') + "}}");
  // An error reply is enough here, as it shows that the process survived the nesting instead of
  // running out of stack.
  EXPECT_TRUE(b.reply(902).contains("err"));
  // Invalid UTF-8 in a line whose id reads is still answered.
  b.send_line("{\"id\":903,\"cmd\":\"app_info\",\"args\":{\"x\":\"\xff\"}}");
  EXPECT_TRUE(b.reply(903).contains("ok"));
  // A command beside a control key runs too.
  b.send_line(R"({"clipboard":null,"id":904,"cmd":"app_info"})");
  EXPECT_TRUE(b.reply(904).contains("ok"));
  // A malformed line is logged by its kind and length, never its text.
  b.send_line(R"({"id":905,"cmd":"saved_query_save","args":{"password":"hunter2")");
  EXPECT_EQ(b.call("app_info")["ok"]["platform"], "linux");
  EXPECT_EQ(b.finish(), 0);
  // Checked after finish, when the process can no longer add to its error output.
  EXPECT_EQ(b.stderr_text().find("hunter2"), std::string::npos) << b.stderr_text();
}
