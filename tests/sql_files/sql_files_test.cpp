/*
 * Checks the rules for SQL script files and the two commands that save and open them through a
 * file dialog. The rule tests call the name, read and save functions directly and compare exact
 * error sentences, so a reworded message fails here. The command tests pass a fake shell and a
 * one-permit semaphore: queued answers play the user, recorded dialogs show what was asked, and
 * the permit count shows whether a call gave its permit back.
 */
#include "sql_files/sql_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "platform/shell.hpp"
#include "support/kill_at_rename.hpp"
#include "support/temp_dir.hpp"

namespace sf = tessary::sql_files;
namespace fs = std::filesystem;
using tessary::testing::TempDir;
using tessary::testing::read_file;
using tessary::testing::write_file;

namespace {

// Answers dialogs from a queue; with `hold` set, a dialog waits until it is released.
struct FakeShell : tessary::platform::Shell {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<fs::path>> answers;
  std::vector<tessary::platform::FileDialog> shown;
  bool hold = false;
  bool in_dialog = false;

  std::optional<fs::path> file_dialog(const tessary::platform::FileDialog& d) override {
    std::unique_lock l(mu);
    shown.push_back(d);
    in_dialog = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets a test see `in_dialog` and clear `hold` while the
    // dialog stays open. With `hold` false it returns at once.
    cv.wait(l, [&] { return !hold; });
    in_dialog = false;
    // An empty queue plays a user who cancels the dialog.
    if (answers.empty()) return std::nullopt;
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  bool emit(std::string_view, std::string, std::optional<std::string>) override { return true; }
  bool send_channel(uint64_t, std::string) override { return true; }
  bool write_clipboard(const std::string&) override { return true; }
  bool open_url(const std::string&) override { return true; }
  void close_window(std::string_view) override {}
  void request_exit(int) override {}
  void request_restart() override {}
};

ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

}  // namespace

TEST(SqlFileRules, Names) {
  const std::string bad = "SQL filename is invalid.", not_sql = "Only .sql files are supported.";
  // An empty expected text means the name is accepted. The length limit lies at 120 bytes with the
  // extension: 116 + 4 passes, 117 + 4 = 121 does not. The bytes C2 85 are U+0085, a control
  // character outside ASCII.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"q.sql", ""}, {"Report.SQL", ""}, {".sql", ""}, {std::string(116, 'a') + ".sql", ""},
      {std::string(117, 'a') + ".sql", bad}, {"", bad}, {".", bad}, {"..", bad}, {"a/b.sql", bad},
      {"a\\b.sql", bad}, {"a\x01.sql", bad}, {"a\xc2\x85.sql", bad}, {"report.txt", not_sql},
      {"report", not_sql}, {"a.sqll", not_sql}, {"a.sq", not_sql},
  };
  for (const auto& [name, expected] : cases) {
    auto r = sf::validate_sql_file_name(name);
    EXPECT_EQ(r ? std::string() : r.error(), expected) << name;
  }
  EXPECT_EQ(*sf::suggested_sql_file_name(""), "query.sql");
  EXPECT_EQ(*sf::suggested_sql_file_name("report"), "report.sql");
  EXPECT_EQ(sf::suggested_sql_file_name("report.txt").error(), not_sql);
}

TEST(SqlFileRules, OpenBoundsAndContent) {
  TempDir dir;
  write_file(dir / "max.sql", std::string(65536, 'x'));
  write_file(dir / "over.sql", std::string(65537, 'x'));
  write_file(dir / "bom.sql", "\xEF\xBB\xBFselect 1;");
  // The explicit lengths keep the zero bytes; a string built from the bare literal would end
  // before the first one. FF FE is the UTF-16 little-endian byte order mark.
  write_file(dir / "utf16.sql", std::string("\xFF\xFEs\0", 4));
  write_file(dir / "nul.sql", std::string("select\0", 7));
  fs::create_directory(dir / "folder.sql");
  auto max = sf::read_sql_file(dir / "max.sql");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->name, "max.sql");
  EXPECT_EQ(max->sql.size(), 65536u);
  EXPECT_EQ(sf::read_sql_file(dir / "over.sql").error(), "SQL file exceeds the 64 KiB limit.");
  EXPECT_EQ(sf::read_sql_file(dir / "bom.sql")->sql, "\xEF\xBB\xBFselect 1;");
  EXPECT_EQ(sf::read_sql_file(dir / "utf16.sql").error(),
            "SQL files must use UTF-8 text. Convert the file and try again.");
  EXPECT_EQ(sf::read_sql_file(dir / "nul.sql").error(), "SQL files cannot contain NUL characters.");
  EXPECT_EQ(sf::read_sql_file(dir / "folder.sql").error(), "Select a local .sql file.");
  EXPECT_EQ(sf::read_sql_file(dir / "missing.sql").error(), "The selected SQL file could not be read.");
}

TEST(SqlFileRules, SaveKeepsTheModeAndLeavesNoTemporaryFileAfterACrash) {
  TempDir dir;
  const auto path = dir / "private.sql";
  write_file(path, "old");
  // A replacement file starts with the mode of its own creation, so the save has to carry 0600
  // over or a private script could become readable to others.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(sf::save_text_atomically(path, "select 1;"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A save killed at its rename leaves its temporary file; the next save of the file removes it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Armed in the child only, which has its own copy of the process after the fork. If no kill
    // happened, the child would leave with status 0 and the WIFSIGNALED check would fail.
    tessary::testing::kill_at_next_rename();
    (void)sf::save_text_atomically(path, "select 2;");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(read_file(path), "select 1;");
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) leftovers += e.path() != path;
  EXPECT_EQ(leftovers, 1);  // the killed save's temporary file
  ASSERT_TRUE(sf::save_text_atomically(path, "select 3;"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"private.sql"});
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SqlFileRules, SaveReplacesAtomically) {
  TempDir dir;
  write_file(dir / "q.sql", "old");
  // The old file and its replacement exist side by side until the rename, so their inode numbers
  // differ. An equal number afterwards would mean the old file was written in place.
  ino_t before = inode(dir / "q.sql");
  ASSERT_TRUE(sf::save_text_atomically(dir / "q.sql", "select 2;\r\n"));
  EXPECT_EQ(read_file(dir / "q.sql"), "select 2;\r\n");
  EXPECT_NE(inode(dir / "q.sql"), before);  // a new file renamed over the old one
  // A destination that cannot be replaced keeps its content; no temporary file stays.
  fs::create_directory(dir / "taken.sql");
  write_file(dir / "taken.sql" / "inside", "keep");
  EXPECT_EQ(sf::save_text_atomically(dir / "taken.sql", "x").error(),
            "SQL file could not replace the destination. The previous file was preserved.");
  EXPECT_EQ(sf::save_text_atomically(dir / "nope" / "q.sql", "x").error(),
            "Select a local file destination.");
  // The listing is not recursive: `q.sql` and the folder `taken.sql` make 2, and the file inside
  // the folder is not counted. The failed save must not have created `nope` either.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST(SqlFileCommands, DialogsAndCancel) {
  TempDir dir;
  FakeShell shell;
  tessary::runtime::Semaphore permits(1);
  // Refused before any dialog.
  EXPECT_EQ(sf::sql_file_save(shell, permits, "x", "report.txt").error(), "Only .sql files are supported.");
  EXPECT_EQ(sf::sql_file_save(shell, permits, std::string("a\0", 2), "").error(),
            "SQL files cannot contain NUL characters.");
  EXPECT_TRUE(shell.shown.empty());
  // Cancelled: null, nothing written, the permit free again.
  auto cancelled = sf::sql_file_save(shell, permits, "select 1;", "");
  // The outer result says whether the command worked, the inner optional whether a file was
  // chosen: cancelling is a success without a path.
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  ASSERT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(shell.shown[0].title, "Save SQL script");
  EXPECT_EQ(shell.shown[0].suggested_name, "query.sql");
  EXPECT_EQ(shell.shown[0].filters.at(0).name, "SQL script");
  EXPECT_EQ(permits.available(), 1u);

  // The suggested name only fills in the dialog. The path that comes back decides where the text
  // goes, here `out.sql` and not `report.sql`.
  shell.answers.push_back(dir / "out.sql");
  auto saved = sf::sql_file_save(shell, permits, "select 1;", "report");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(**saved, (dir / "out.sql").string());
  shell.answers.push_back(dir / "out.sql");
  auto opened = sf::sql_file_open(shell, permits);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ(**opened, (sf::OpenedSqlFile{"out.sql", "select 1;"}));
  EXPECT_EQ(shell.shown.back().title, "Open SQL script");
  // A name typed in the dialog is checked after it closes.
  shell.answers.push_back(dir / "typed.txt");
  EXPECT_EQ(sf::sql_file_save(shell, permits, "x", "").error(), "Only .sql files are supported.");
  EXPECT_FALSE(fs::exists(dir / "typed.txt"));
}

TEST(SqlFileCommands, SecondDialogAtOnceIsRefused) {
  FakeShell shell;
  tessary::runtime::Semaphore permits(1);
  shell.hold = true;
  // The async policy forces a real thread. A deferred call would run only inside `get()`, and the
  // wait for `in_dialog` would time out.
  auto first = std::async(std::launch::async, [&] { return sf::sql_file_open(shell, permits); });
  {
    std::unique_lock l(shell.mu);
    // Once `in_dialog` is true, the first call holds the only permit, so the refusals that follow
    // do not depend on timing.
    ASSERT_TRUE(shell.cv.wait_for(l, std::chrono::seconds(60), [&] { return shell.in_dialog; }));
  }
  EXPECT_EQ(sf::sql_file_open(shell, permits).error(), "Another SQL file dialog is already open.");
  EXPECT_EQ(sf::sql_file_save(shell, permits, "x", "").error(), "Another SQL file dialog is already open.");
  {
    std::lock_guard l(shell.mu);
    // Changed under the mutex, so the waiting dialog cannot read the old value, miss the
    // notification and then sleep on.
    shell.hold = false;
  }
  shell.cv.notify_all();
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The two refused calls never reached the shell.
  EXPECT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(permits.available(), 1u);
}
