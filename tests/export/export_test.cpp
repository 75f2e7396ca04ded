// Result save and copy: the name rules, the one save at a time, and the file that replaces its
// destination only when complete.
#include "export/export.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "platform/shell.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace ex = tessary::exports;
namespace fs = std::filesystem;
using tessary::runtime::Semaphore;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

namespace {

// Answers dialogs from a queue; with `hold` set, a dialog waits until it is released.
struct FakeShell : tessary::platform::Shell {
  // Guards the fields that a dialog on another thread shares with the test. The tests set hold and
  // answers directly, without the lock, only while no dialog is open.
  std::mutex mu;
  // Serves both directions: the test waits for in_dialog and the dialog waits for hold to clear,
  // so each change wakes all waiters.
  std::condition_variable cv;
  std::deque<std::optional<fs::path>> answers;
  std::vector<tessary::platform::FileDialog> shown;
  bool hold = false;
  bool in_dialog = false;
  bool clipboard_works = true;
  std::string clipboard;

  std::optional<fs::path> file_dialog(const tessary::platform::FileDialog& d) override {
    std::unique_lock l(mu);
    shown.push_back(d);
    // Set and announced before the wait on hold; the other way round, wait_in_dialog would never
    // return while a dialog is held.
    in_dialog = true;
    cv.notify_all();
    // The wait gives up mu, so write_clipboard can take it while the dialog is still open.
    cv.wait(l, [&] { return !hold; });
    in_dialog = false;
    // An empty queue stands for a dialog closed without a choice.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  void wait_in_dialog() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return in_dialog; });
  }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  bool write_clipboard(const std::string& text) override {
    std::lock_guard l(mu);
    if (!clipboard_works) return false;
    clipboard = text;
    return true;
  }
  bool emit(std::string_view, std::string, std::optional<std::string>) override { return true; }
  bool send_channel(uint64_t, std::string) override { return true; }
  bool open_url(const std::string&) override { return true; }
  void close_window(std::string_view) override {}
  void request_exit(int) override {}
  void request_restart() override {}
};

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives three distinct results: the error's text, "true" for a saved file, and "false" for a
// dialog closed without a choice.
std::string outcome(const tessary::Result<bool>& r) {
  if (!r) return r.error();
  return *r ? "true" : "false";
}

}  // namespace

TEST(ResultExport, NamesAndTheSizeBound) {
  const std::string bad = "Export filename is invalid.",
                    unsupported = "Only CSV and JSON result exports are supported.";
  // The second value is the extension returned for a good name, or else the error. The longest
  // name is 120 characters: 116 + 4 passes and 117 + 4 does not. Control characters are refused,
  // including DEL and U+009F, while other non-ASCII letters pass. The extension is what follows
  // the last dot, in lower case only.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"result.csv", "csv"},
      {"result.json", "json"},
      {"a.b.c.csv", "csv"},
      {".csv", "csv"},
      {std::string(116, 'r') + ".csv", "csv"},
      {std::string(117, 'r') + ".csv", bad},
      {"", bad},
      {"a/b.csv", bad},
      {"a\\b.csv", bad},
      {"a\tb.csv", bad},
      {"a\x7f.csv", bad},
      {"a\xc2\x9f.csv", bad},
      {"caf\xc3\xa9.csv", "csv"},
      {"result.CSV", unsupported},
      {"result.tsv", unsupported},
      {"result", unsupported},
      {"result.", unsupported},
      {"result.csv.txt", unsupported},
      // Knowledge bundles, by the knowledge page's names only.
      {"tessary-knowledge.yaml", "yaml"},
      {"tessary-knowledge-Window-revenue.yaml", "yaml"},
      {"result.yaml", unsupported},
      {"tessary-knowledge.yml", unsupported},
  };
  for (const auto& [name, expected] : cases) {
    auto r = ex::check_result_export_request(name);
    EXPECT_EQ(r ? *r : r.error(), expected) << name;
  }
  FakeShell shell;
  Semaphore permits(1);
  // The size comes first: a bad name with too much text is refused for its size.
  EXPECT_EQ(outcome(ex::result_export_save(shell, permits, "a/b.csv",
                                           std::string(ex::kMaxResultExportBytes + 1, 'x'))),
            "Export exceeds the 16 MiB limit.");
  EXPECT_EQ(ex::result_copy_text(shell, std::string(ex::kMaxResultExportBytes + 1, 'x')).error(),
            "Export exceeds the 16 MiB limit.");
  EXPECT_EQ(outcome(ex::result_export_save(shell, permits, "result.tsv", "x")), unsupported);
  // None of the refused requests got as far as showing a dialog.
  EXPECT_TRUE(shell.shown.empty());
}

TEST(ResultExport, OneSaveAtATimeWhileCopiesGoOn) {
  TempDir dir;
  FakeShell shell;
  Semaphore permits(1);
  // Set before the thread starts, so the first save is sure to stop inside its dialog and keep the
  // only permit.
  shell.hold = true;
  auto first = std::async(std::launch::async, [&] {
    return ex::result_export_save(shell, permits, "result.json", "{}");
  });
  // Without this wait the second save could run first and take the permit itself.
  shell.wait_in_dialog();
  // The second save has to fail at once. If it waited for the permit, this thread would never
  // reach the release below.
  EXPECT_EQ(outcome(ex::result_export_save(shell, permits, "other.csv", "a")),
            "Another export is awaiting completion.");
  ASSERT_TRUE(ex::result_copy_text(shell, "copied while a dialog is open"));
  EXPECT_EQ(shell.clipboard, "copied while a dialog is open");
  shell.release();  // the dialog closes without a choice
  // After get() the first save is over, so the list of shown dialogs can be read without the lock.
  // Its size of one shows that the refused save opened none.
  EXPECT_EQ(outcome(first.get()), "false");
  ASSERT_EQ(shell.shown.size(), 1u);
  EXPECT_TRUE(shell.shown[0].save);
  EXPECT_EQ(shell.shown[0].title, "Save returned result");
  EXPECT_EQ(shell.shown[0].suggested_name, "result.json");
  ASSERT_EQ(shell.shown[0].filters.size(), 1u);
  EXPECT_EQ(shell.shown[0].filters[0].name, "Result export");
  EXPECT_EQ(shell.shown[0].filters[0].extensions, std::vector<std::string>{"json"});

  // The permit is free again; an empty text makes an empty file, whatever the chosen name.
  shell.answers.push_back(dir / "empty.txt");
  EXPECT_EQ(outcome(ex::result_export_save(shell, permits, "result.csv", "")), "true");
  EXPECT_EQ(read_file(dir / "empty.txt"), "");
  // The chosen path must be absolute, even though the suggested name was fine.
  shell.answers.push_back(fs::path("relative.csv"));
  EXPECT_EQ(outcome(ex::result_export_save(shell, permits, "result.csv", "x")),
            "Select a local file destination.");
  shell.clipboard_works = false;
  EXPECT_EQ(ex::result_copy_text(shell, "x").error(), "The native clipboard is unavailable.");
}

TEST(ResultExport, AFolderThatCannotTakeTheFileKeepsTheOldOne) {
  // File permissions do not stop root, so the refusal can be seen only by a process that runs as
  // another user.
  auto other = tessary::testing::other_local_user();
  ASSERT_TRUE(other) << tessary::testing::kOtherUserMissing;
  TempDir dir;
  const fs::path folder = dir / "kept";
  fs::create_directory(folder);
  write_file(folder / "old.csv", "old,\"content\"\r\n");
  // The other user must be able to pass through both folders to reach old.csv, so that the failure
  // comes from adding a file and not from finding the folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // root's folder: another user may not add files
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Checks made in the child would not reach the parent's test result, so the child sends its
  // outcome through the pipe as text. It leaves by _exit, which skips destructors, so its copy of
  // TempDir cannot remove the folder.
  if (child == 0) {
    ::close(out[0]);
    // Groups go first and the user last, because after the user changes the process may no longer
    // change its groups. Setting the real, effective and saved ids together leaves no way back to
    // root.
    if (::setgroups(0, nullptr) != 0 ||
        ::setresgid(other->second, other->second, other->second) != 0 ||
        ::setresuid(other->first, other->first, other->first) != 0) {
      ::_exit(2);
    }
    auto r = ex::write_result_export_file(folder / "old.csv", "new");
    std::string said = r ? "ok" : r.error();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  // The read loop ends when each copy of the write end is closed: the parent's just above, and the
  // child's when it exits.
  std::string said;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 2 means that the change of user failed, which must not pass for a refused export.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "The destination could not be opened. Nothing was saved.");
  EXPECT_EQ(read_file(folder / "old.csv"), "old,\"content\"\r\n");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"old.csv"});

  // A destination that is a folder cannot be replaced: the temporary file goes again.
  fs::create_directory(folder / "taken.csv");
  // The parent still runs with its own rights, so the temporary file can be created here and the
  // failure comes at the later step of replacing the destination, with a different sentence.
  write_file(folder / "taken.csv" / "inside", "x");
  EXPECT_EQ(ex::write_result_export_file(folder / "taken.csv", "new").error(),
            "Export could not replace the destination. The previous file was preserved.");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"old.csv", "taken.csv"}));
}
