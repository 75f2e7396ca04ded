/*
 * Exercises the command table, the dispatcher that checks JSON arguments and runs bound bodies,
 * the updater and path settings, and the grant list for shell operations. The dispatcher tests
 * share one shape: states go into a StateRegistry, bodies are bound to names from the table,
 * invoke gets a reply sink, and the outcome is compared as text. Replies may come from other
 * threads, so Replies gathers them under a lock, and a test waits for a count before it reads
 * them. Where timing matters, a Latch holds a body at a known point while the test acts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/app_config.hpp"
#include "lib/commands.hpp"
#include "platform/shell_grants.hpp"
#include "runtime/race.hpp"
#include "wire/value.hpp"
#include "null_shell.hpp"

using namespace tessary::lib;

TEST(CommandTable, HoldsTheHundredEighteenNamesOfTheirLengths) {
  const auto& table = command_table();
  ASSERT_EQ(table.size(), 118u);
  std::set<std::string> names;
  std::set<size_t> lengths;
  // Indexed by the numeric value of CommandKind, so the three kinds must stay 0 to 2. The totals
  // checked below, 72 + 39 + 7, account for all 118 rows.
  int kinds[3] = {0, 0, 0};
  for (const auto& c : table) {
    names.insert(c.name);
    lengths.insert(std::string_view(c.name).size());
    ++kinds[static_cast<int>(c.kind)];
    // Compares addresses, not names: lookup has to return the table's own row. Two rows with the
    // same name would fail here, as both lookups give one address.
    EXPECT_EQ(find_command(c.name), &c) << c.name;
  }
  EXPECT_EQ(names.size(), 118u);
  std::set<size_t> expected;
  // The expected lengths are 8 to 26, 28 to 31, and 36. No name has 27 or 32 to 35 characters, so
  // a new command of such a length fails here even after the counts are raised.
  for (size_t n = 8; n <= 26; ++n) expected.insert(n);
  for (size_t n = 28; n <= 31; ++n) expected.insert(n);
  expected.insert(36);
  EXPECT_EQ(lengths, expected);
  EXPECT_EQ(kinds[static_cast<int>(CommandKind::kAsync)], 72);
  EXPECT_EQ(kinds[static_cast<int>(CommandKind::kSync)], 39);
  EXPECT_EQ(kinds[static_cast<int>(CommandKind::kHandler)], 7);
}

TEST(CommandTable, MatchesOnlyExactBytes) {
  // Near misses: other case, a space at either end, a cut-off name, and `appinfo1`, which has the
  // same 8 characters in length as `app_info`. The 7- and 37-character names fall just outside the
  // shortest and longest lengths in the table, and the empty name has no length at all.
  for (const char* name : {"App_info", "app_info ", " app_info", "app_inf", "appinfo1",
                           "abcdefg", "abcdefghijklmnopqrstuvwxyz0123456789a", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  EXPECT_NE(find_command("app_info"), nullptr);
  // At 36 characters this is the longest length in the table, as `app_info` with 8 is the
  // shortest, so both ends of the range are looked up successfully.
  EXPECT_NE(find_command("update_saved_connection_organization"), nullptr);
}

// Only a non-empty string at updater.pubkey counts. A number there, or a pubkey under another
// parent, reads as not configured and raises no error.
TEST(AppConfig, UpdaterConfiguredOnlyWithANonEmptyKey) {
  struct Case {
    const char* config;
    bool expected;
  } cases[] = {
      {"{}", false},
      {R"({"updater":{}})", false},
      {R"({"updater":{"pubkey":""}})", false},
      {R"({"updater":{"pubkey":5}})", false},
      {R"({"other":{"pubkey":"k"}})", false},
      {R"({"updater":{"pubkey":"k"}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_configured(c.config), c.expected) << c.config;
  EXPECT_FALSE(updater_configured(kBuiltInPluginConfig));
}

namespace {

// Collects replies from whichever thread delivers them. The sinks keep a pointer to this object,
// so it has to outlive the calls that were given one.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // (id, json)
  std::function<void(bool, std::string)> sink(std::string id) {
    return [this, id](bool ok, std::string json) {
      std::lock_guard l(mu);
      // The outcome is folded into the text, so one string comparison checks both success and
      // payload: a successful `1` is stored as `ok:1`.
      got.emplace_back(id, (ok ? "ok:" : "err:") + json);
      cv.notify_all();
    };
  }
  // Returns at once if n replies are already there. After 60 seconds it gives up silently, so
  // callers must still check the count or the contents themselves.
  void wait_for(size_t n) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST(Dispatcher, ArgumentErrorsNameCommandAndKeyAndStopAtTheFirst) {
  auto states = std::make_shared<StateRegistry>();
  // Only these two states are registered, which is why ask_revoke is answered with its missing
  // state although its id is a proper string. The stored ints are placeholders; no body runs to
  // read them.
  states->manage("AppState", std::make_shared<int>(0));
  states->manage("McpState", std::make_shared<int>(0));
  CommandDispatcher d(states);
  NullShell shell;
  Replies replies;
  // No body is bound in this test, so a call that passes the checks, as clear_query_history does,
  // ends in the "not available yet" reply. The port cases sit outside the u16 range of 0 to 65535
  // or are not whole numbers.
  struct Case {
    const char* name;
    const char* args;
    const char* reply;
  } cases[] = {
      {"delete_table_view", R"({"id":"x"})",
       "err:\"invalid args `expectedVersion` for command `delete_table_view`: command "
       "delete_table_view missing required key expectedVersion\""},
      {"mcp_start", R"({"port":70000})",
       "err:\"invalid args `port` for command `mcp_start`: invalid value: integer `70000`, expected u16\""},
      {"mcp_start", R"({"port":-1})",
       "err:\"invalid args `port` for command `mcp_start`: invalid value: integer `-1`, expected u16\""},
      {"mcp_start", R"({"port":8080.5})",
       "err:\"invalid args `port` for command `mcp_start`: invalid type: floating point `8080.5`, expected u16\""},
      // The first wrong argument is the one reported.
      {"saved_query_delete", R"({"id":5,"expectedVersion":"x"})",
       "err:\"invalid args `id` for command `saved_query_delete`: invalid type: integer `5`, expected a string\""},
      {"execute_read_query",
       R"({"connectionId":"c","queryId":"q","knowledgeRefs":null,"parentRunId":null})",
       "err:\"invalid args `sql` for command `execute_read_query`: command execute_read_query missing required key sql\""},
      {"ask_revoke", R"({"id":"x"})",
       "err:\"state not managed for field `ask` on command `ask_revoke`\""},
      {"clear_query_history", "{}", "err:\"This command is not available yet.\""},
      // A repeated argument is named, not read as if the arguments were missing.
      {"delete_table_view", R"({"id":"x","id":"y","expectedVersion":1})",
       "err:\"invalid args `id` for command `delete_table_view`: duplicate field `id`\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // invoke returns true even though each of these calls is answered with an error: the return
    // value does not tell the outcome, the reply does. The id given to the sink is the index of
    // the case.
    ASSERT_TRUE(d.invoke(shell, CommandCall{c.name, c.args, replies.sink(std::to_string(n++))}));
  }
  replies.wait_for(std::size(cases));
  // Replies may arrive in any order, so they are matched by id. A reply that never came reads as
  // an empty string below and shows up as a mismatch.
  std::map<std::string, std::string> by_id(replies.got.begin(), replies.got.end());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(by_id[std::to_string(i)], cases[i].reply) << cases[i].name;
  }
}

// Arguments are read in one pass when they are flat (strings, booleans, null, []) and through the
// value tree otherwise; both readings must give a body the same values and a caller the same
// errors, whichever form a text takes.
TEST(Dispatcher, FlatAndNestedArgumentTextsReadAlike) {
  auto states = std::make_shared<StateRegistry>();
  states->manage("AppState", std::make_shared<int>(0));
  CommandDispatcher d(states);
  // A reader turns a wire value into a std::any for one named argument type. The type it stores
  // must be the one the body later asks opt_record for, here std::string.
  d.add_reader("SelectionMode", [](const tessary::wire::Value& v) -> tessary::Result<std::any> {
    if (!v.is_string()) return tessary::fail("invalid type: expected a mode");
    return std::any(v.as_string());
  });
  d.add_reader("RevisionRef[]", [](const tessary::wire::Value& v) -> tessary::Result<std::any> {
    if (!v.is_array()) return tessary::fail("invalid type: expected a sequence");
    // Keeps just the number of items, as the size_t that opt_record<size_t> asks for below.
    return std::any(v.items().size());
  });
  // Joins what the body sees into one string, so a single comparison covers every argument. An
  // absent or null parentRunId shows as `-`.
  d.bind("execute_read_query", [](const CommandArgs& a) {
    std::string seen = a.text("connectionId") + "|" + a.text("queryId") + "|" + a.text("sql") + "|" +
                       a.opt_text("parentRunId").value_or("-") + "|";
    // opt_record gives a null pointer when the argument is missing, and then nothing is added.
    // With parentRunId `p`, no mode and one ref the result is `c|q|s|p||refs 1`; the double bar
    // marks the empty place of the mode.
    if (const auto* mode = a.opt_record<std::string>("knowledgeMode")) seen += *mode;
    if (const auto* refs = a.opt_record<size_t>("knowledgeRefs")) seen += "|refs " + std::to_string(*refs);
    return CommandReply::value(json_string(seen));
  });
  NullShell shell;
  Replies replies;
  // Text that cannot be parsed is answered as if it held no arguments, so the first required key
  // is named even though connectionId is visible in it. This covers a cut-off UTF-8 sequence, a
  // raw tab inside a string, trailing characters and an unknown escape. A repeated key gets its
  // own message.
  const std::string missing_connection =
      "err:\"invalid args `connectionId` for command `execute_read_query`: command execute_read_query "
      "missing required key connectionId\"";
  struct Case {
    std::string args;
    std::string reply;
  } cases[] = {
      // Every escape but \u in the flat form; the same text written with \u escapes (the tree's).
      {R"({"connectionId":"c","queryId":"q","sql":"a\"b\\c\/d\b\f\n\r\t"})",
       "ok:\"c|q|a\\\"b\\\\c/d\\b\\f\\n\\r\\t|-|\""},
      {R"({"connectionId":"c","queryId":"q","sql":"a\u0022b\u005cc/d\u0008\u000c\u000a\u000d\u0009"})",
       "ok:\"c|q|a\\\"b\\\\c/d\\b\\f\\n\\r\\t|-|\""},
      // Raw UTF-8 and its escaped form, surrogate pair included.
      {"{\"connectionId\":\"c\",\"queryId\":\"q\",\"sql\":\"\xC3\xA9 \xF0\x9F\x98\x80\"}",
       "ok:\"c|q|\xC3\xA9 \xF0\x9F\x98\x80|-|\""},
      {R"({"connectionId":"c","queryId":"q","sql":"\u00e9 \ud83d\ude00"})",
       "ok:\"c|q|\xC3\xA9 \xF0\x9F\x98\x80|-|\""},
      // Optional members: null, absent, a record, an empty list; white space anywhere.
      {" { \"sql\" : \"s\" , \"queryId\":\"q\",\"connectionId\":\"c\",\"parentRunId\":null,"
       "\"knowledgeMode\":\"pinned\",\"knowledgeRefs\":[ ] } \n",
       "ok:\"c|q|s|-|pinned|refs 0\""},
      {R"({"connectionId":"c","queryId":"q","sql":"s","parentRunId":"p","knowledgeRefs":[{"kind":"x"}]})",
       "ok:\"c|q|s|p||refs 1\""},
      // Texts no reading accepts: the same error in either form.
      {"{\"connectionId\":\"c\",\"queryId\":\"q\",\"sql\":\"\xC3\"}", missing_connection},
      {"{\"connectionId\":\"c\",\"queryId\":\"q\",\"sql\":\"a\tb\"}", missing_connection},
      {R"({"connectionId":"c","queryId":"q","sql":"s"} x)", missing_connection},
      {R"({"connectionId":"c","queryId":"q","sql":"\x"})", missing_connection},
      {R"({"connectionId":"c","queryId":"q","sql":"a","sql":"b"})",
       "err:\"invalid args `sql` for command `execute_read_query`: duplicate field `sql`\""},
      {R"({"connectionId":"c","queryId":"q","sql":true})",
       "err:\"invalid args `sql` for command `execute_read_query`: invalid type: boolean `true`, expected a string\""},
      {R"({"connectionId":"c","queryId":"q"})",
       "err:\"invalid args `sql` for command `execute_read_query`: command execute_read_query missing required key sql\""},
      {R"({"connectionId":"c","queryId":"q","sql":"s","knowledgeMode":false})",
       "err:\"invalid args `knowledgeMode` for command `execute_read_query`: invalid type: expected a mode\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(d.invoke(shell, CommandCall{"execute_read_query", c.args, replies.sink(std::to_string(n++))}));
  }
  replies.wait_for(std::size(cases));
  std::map<std::string, std::string> by_id(replies.got.begin(), replies.got.end());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(by_id[std::to_string(i)], cases[i].reply) << cases[i].args;
  }
}

// The slow call starts first and must reply last, which holds only if asynchronous bodies do not
// queue behind one another.
TEST(Dispatcher, AsyncRepliesInCompletionOrderAndThrowingStepsReportTheirArea) {
  auto states = std::make_shared<StateRegistry>();
  states->manage("AppState", std::make_shared<int>(0));
  CommandDispatcher d(states);
  Replies replies;
  d.bind("evidence_get", [&replies](const CommandArgs& a) {
    // The slow call ends only once the two calls started after it have replied.
    if (a.text("id") == "slow") replies.wait_for(2);
    return CommandReply::value(json_string(a.text("id")));
  });
  d.bind("evidence_list", [](const CommandArgs&) {
    // The exception does not leave run_blocking: it comes back as an error built from the label,
    // so "Evidence" gives "Evidence task interrupted."
    auto r = tessary::runtime::run_blocking("Evidence", []() -> int { throw std::runtime_error("x"); });
    return r ? CommandReply::null() : CommandReply::error(r.error());
  });
  NullShell shell;
  d.invoke(shell, CommandCall{"evidence_get", R"({"id":"slow"})", replies.sink("1")});
  d.invoke(shell, CommandCall{"evidence_get", R"({"id":"fast"})", replies.sink("2")});
  d.invoke(shell, CommandCall{"evidence_list", "{}", replies.sink("3")});
  replies.wait_for(3);
  ASSERT_EQ(replies.got.size(), 3u);
  // Only the last place is fixed. The fast call and the list call may finish in either order, so
  // the list reply is looked up by id.
  EXPECT_EQ(replies.got.back(), (std::pair<std::string, std::string>{"1", "ok:\"slow\""}));
  std::map<std::string, std::string> by_id(replies.got.begin(), replies.got.end());
  EXPECT_EQ(by_id["3"], "err:\"Evidence task interrupted.\"");
  // A later call of the same command still works.
  d.invoke(shell, CommandCall{"evidence_get", R"({"id":"again"})", replies.sink("4")});
  replies.wait_for(4);
  EXPECT_EQ(replies.got.back().second, "ok:\"again\"");
}

#include "lib/app_core.hpp"

TEST(AppPaths, VaultChoiceAndFolders) {
  struct Case {
    const char* value;  // nullptr: unset
    bool file;
  } cases[] = {{"file", true}, {"File", false}, {" file", false}, {"files", false},
               {"", false},    {nullptr, false}};
  // The match is exact: other case, a leading space or a longer word does not select the file
  // vault. The environment belongs to the whole process, so each case sets or clears the variable
  // anew.
  for (const auto& c : cases) {
    if (c.value) ::setenv("TESSARY_VAULT", c.value, 1);
    else ::unsetenv("TESSARY_VAULT");
    EXPECT_EQ(file_vault_selected(), c.file) << (c.value ? c.value : "unset");
  }
  ::unsetenv("TESSARY_VAULT");
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // XDG_DATA_HOME moves the data folder and the workspace file inside it, while the credentials
  // stay under HOME.
  auto p = resolve_app_paths().value();
  EXPECT_EQ(p.data_dir, "/data/app.tessary.desktop");
  EXPECT_EQ(p.credentials_dir, "/home/u/.tessary/credentials");
  EXPECT_EQ(p.workspace_path, "/data/app.tessary.desktop/workspace.sqlite");
  ::unsetenv("XDG_DATA_HOME");
  // Without XDG_DATA_HOME the data folder falls back to .local/share under HOME.
  EXPECT_EQ(resolve_app_paths().value().data_dir, "/home/u/.local/share/app.tessary.desktop");
}

namespace {

// Counts the shell requests that reach it.
class CountingShell final : public Shell {
 public:
  // Atomic because command bodies may reach the shell from another thread than the test's.
  std::atomic<int> requests{0};
  // Counts, then reports success. A body that sees false or an empty path therefore did not get
  // that answer from this shell.
  bool emit(std::string_view, std::string, std::optional<std::string>) override { return ++requests, true; }
  bool send_channel(uint64_t, std::string) override { return ++requests, true; }
  std::optional<std::filesystem::path> file_dialog(const FileDialog&) override {
    ++requests;
    return std::filesystem::path("/tmp/x");
  }
  bool write_clipboard(const std::string&) override { return ++requests, true; }
  bool open_url(const std::string&) override { return ++requests, true; }
  void close_window(std::string_view) override { ++requests; }
  void request_exit(int) override { ++requests; }
  void request_restart() override { ++requests; }
};

// A gate that opens once and stays open, so a release that comes before the wait is not lost.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false if the gate is still shut after 60 seconds, so a broken test fails instead of
  // hanging.
  bool wait() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return open; });
  }
};

}  // namespace

TEST(Dispatcher, ABodyAskingForAKeyItsCommandDoesNotReadFailsTheCall) {
  CommandDispatcher d(std::make_shared<StateRegistry>());
  // app_info reads no argument: asking for one is a fault of the body, reported, never undefined.
  d.bind("app_info", [](const CommandArgs& a) { return CommandReply::value(json_string(a.text("queryId"))); });
  // The call below passes a string for sql, which suits the table, but the body reads it as a
  // boolean. The fault lies in the body, so the caller gets the general "interrupted" message and
  // not an argument error.
  d.bind("inspect_manual_query", [](const CommandArgs& a) {
    return CommandReply::value(a.opt_bool("sql").value_or(false) ? "true" : "false");
  });
  NullShell shell;
  Replies replies;
  d.invoke(shell, CommandCall{"app_info", "{}", replies.sink("1")});
  // Read as another type than the table's.
  d.invoke(shell, CommandCall{"inspect_manual_query", R"({"sql":"select 1"})", replies.sink("2")});
  // No wait is needed: synchronous commands bound with bind have replied by the time invoke
  // returns.
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ(replies.got[0].second, "err:\"Command task interrupted.\"");
  EXPECT_EQ(replies.got[1].second, "err:\"Command task interrupted.\"");
}

TEST(Dispatcher, BlockingSyncBodiesLeaveTheCallingThreadAndStillReplyOnce) {
  auto states = std::make_shared<StateRegistry>();
  states->manage("AppState", std::make_shared<int>(0));
  CommandDispatcher d(states);
  Latch latch;
  std::atomic<bool> off_thread{false};
  const auto caller = std::this_thread::get_id();
  // Unlike bind, this runs the body of a synchronous command away from the thread that called
  // invoke.
  d.bind_blocking("settings_get", [&](const CommandArgs&) {
    off_thread = std::this_thread::get_id() != caller;
    // Holds the body until the test has seen invoke return. On the caller's own thread this would
    // block invoke itself, and the latch could not be opened.
    latch.wait();
    return CommandReply::value("1");
  });
  NullShell shell;
  Replies replies;
  // invoke returns while the body still waits: the caller (the window's thread) is free.
  ASSERT_TRUE(d.invoke(shell, CommandCall{"settings_get", "{}", replies.sink("1")}));
  // The body is still held at the latch, so no reply can have been made yet.
  EXPECT_TRUE(replies.got.empty());
  latch.release();
  replies.wait_for(1);
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_EQ(replies.got[0].second, "ok:1");
  EXPECT_TRUE(off_thread.load());
}

TEST(Dispatcher, CloseDropsLateRepliesAndDetachesTheShellFromRunningBodies) {
  auto states = std::make_shared<StateRegistry>();
  states->manage("AppState", std::make_shared<int>(0));
  auto d = std::make_shared<CommandDispatcher>(states);
  // These fix the order: the body signals started, the test closes the dispatcher, go lets the
  // body continue, and done says that its shell calls are over.
  Latch started, go, done;
  // Both start as true, so a false at the end must have been written by the body.
  std::atomic<bool> emitted{true}, dialog{true};
  d->bind("evidence_get", [&](const CommandArgs& a) {
    started.release();
    go.wait();
    // The body still holds its arguments after the close, and app() can still be called. The
    // requests fail quietly: emit gives false and the dialog gives no path.
    emitted = a.app().emit("late", "null");
    dialog = a.app().file_dialog(FileDialog{}).has_value();
    done.release();
    return CommandReply::value("1");
  });
  CountingShell shell;
  Replies replies;
  ASSERT_TRUE(d->invoke(shell, CommandCall{"evidence_get", R"({"id":"x"})", replies.sink("1")}));
  ASSERT_TRUE(started.wait());
  // Must return while the body is still held at go. A close that waited for running bodies would
  // stall here, since go is released only afterwards.
  d->close();
  // New calls are dropped without a reply once the application is ending.
  EXPECT_TRUE(d->invoke(shell, CommandCall{"evidence_get", R"({"id":"y"})", replies.sink("2")}));
  go.release();
  ASSERT_TRUE(done.wait());
  // The reply comes after the body returns: give it a moment to (not) arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(emitted.load());
  EXPECT_FALSE(dialog.load());
  // Zero shows that the requests were stopped before the shell, not refused by it.
  EXPECT_EQ(shell.requests.load(), 0);
  std::lock_guard l(replies.mu);
  EXPECT_TRUE(replies.got.empty());
}

TEST(ShellGrants, NinetyFiveOperationsOnlyForTheMainWindowsOwnPages) {
  const auto& list = tessary::platform::shell_grant_list();
  EXPECT_EQ(list.allowed.size(), 95u);
  EXPECT_TRUE(list.denied.empty());
  EXPECT_FALSE(list.own_commands_included);
  std::map<std::string, int> per_area;
  for (const auto& [name, grants] : list.allowed) {
    // The area is the part of the name before the first dot, so `window.is_maximized` counts under
    // `window`. The ten areas expected below add up to 95.
    ++per_area[name.substr(0, name.find('.'))];
    ASSERT_EQ(grants.size(), 1u) << name;
  }
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"application", 8}, {"dialog", 1}, {"event", 4}, {"image", 5},
                                                  {"menu", 22}, {"path", 8}, {"resources", 1}, {"tray", 12},
                                                  {"webview", 4}, {"window", 30}}));
  using tessary::platform::OperationCaller;
  struct Case {
    std::string name;
    OperationCaller caller;
    bool allowed;
  };
  const OperationCaller own{"main", "main", true};
  // The cases with the own caller vary the operation. The last four ask for dialog.open, which is
  // granted, so only the changed caller can cause the refusal: another name, other case, two names
  // that differ, or the flag set to false.
  std::vector<Case> cases = {
      {"dialog.open", own, true},
      {"window.is_maximized", own, true},
      {"window.start_dragging", own, true},
      {"window.drag_toggle_maximize", own, true},
      {"tray.set_icon", own, true},  // granted; fails later for want of an area
      {"dialog.save", own, false},
      {"dialog.message", own, false},
      {"clipboard.write_text", own, false},
      {"clipboard.read_text", own, false},
      {"updater.check", own, false},
      {"updater.download_and_install", own, false},
      {"window.maximize", own, false},
      {"window.close", own, false},
      {"window.set_size", own, false},
      {"webview.clear_all_browsing_data", own, false},
      {"dialog.open", {"main2", "main2", true}, false},
      {"dialog.open", {"Main", "Main", true}, false},
      {"dialog.open", {"mainx", "main", true}, false},
      {"dialog.open", {"main", "main", false}, false},
  };
  for (const auto& c : cases) {
    // The result is the refusal message, so an empty result means allowed.
    auto r = tessary::platform::check_shell_grant(list, c.name, c.caller);
    if (c.allowed) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << " " << c.caller.window;
      EXPECT_EQ(*r, "Command " + c.name + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(tessary::platform::is_shell_operation("dialog.open"));
  EXPECT_FALSE(tessary::platform::is_shell_operation("workspace_layout_get"));
  // A grant does not make an operation work: tray.set_icon passes the check above and still has
  // this message for its missing area.
  EXPECT_EQ(tessary::platform::operation_area_missing("tray.set_icon"), "Area tray not found");
}
