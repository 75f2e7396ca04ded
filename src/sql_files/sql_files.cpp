/*
 * Lets a user open or save one script through a native dialog, and does the checking, reading and
 * writing behind it. sql_file_open and sql_file_save take a permit without waiting, then give
 * run_dialog_task a closure that shows the dialog and passes the chosen path to read_sql_file or
 * save_text_atomically. Those two check the path themselves, so the rules do not depend on the
 * dialog's filter. Failures raised here carry the fixed sentences below, while a cancelled dialog
 * is a success with an empty optional.
 */
#include "sql_files/sql_files.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "lib/shell.hpp"
#include "runtime/race.hpp"
#include "workspace/workspace.hpp"

namespace tessary::sql_files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooLarge = "SQL file exceeds the 64 KiB limit.";
constexpr std::string_view kHasNul = "SQL files cannot contain NUL characters.";
constexpr std::string_view kNotUtf8 = "SQL files must use UTF-8 text. Convert the file and try again.";
constexpr std::string_view kBadName = "SQL filename is invalid.";
constexpr std::string_view kNotSql = "Only .sql files are supported.";
constexpr std::string_view kSelectLocal = "Select a local .sql file.";
constexpr std::string_view kUnreadable = "The selected SQL file could not be read.";
constexpr std::string_view kNoParent = "Select a local file destination.";
constexpr std::string_view kCannotOpen = "The destination could not be opened. Nothing was saved.";
constexpr std::string_view kCannotWrite =
    "SQL file could not be written. The previous file was preserved.";
constexpr std::string_view kCannotReplace =
    "SQL file could not replace the destination. The previous file was preserved.";
constexpr std::string_view kBusy = "Another SQL file dialog is already open.";
constexpr std::string_view kOpenInterrupted = "SQL file open task was interrupted.";
constexpr std::string_view kSaveInterrupted = "SQL file save task was interrupted.";
constexpr std::string_view kArea = "SQL file";

// Gives the unexpected half alone, so one call converts to the failure of whatever Result<T> the
// caller returns.
std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

bool is_utf8(std::string_view text) { return workspace::scalar_count(text).has_value(); }

lib::FileDialog sql_dialog(bool save, std::string preset) {
  lib::FileDialog d;
  d.save = save;
  d.title = save ? "Save SQL script" : "Open SQL script";
  d.suggested_name = std::move(preset);
  d.filters.push_back(lib::FileFilter{"SQL script", {"sql"}});
  return d;
}

// Six picks from 62 characters give about 56.8 billion suffixes. A clash is still possible, so the
// caller must create the file exclusively and retry. The generator is per thread and needs no
// lock.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are included: 0 to 61 covers the 62 characters and leaves out the array's closing
  // NUL.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < 6; ++i) s.push_back(kChars[pick(rng)]);
  return s;
}

// The path as text, with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  if (is_utf8(raw)) return raw;
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(raw[i]);
    // The lead byte announces the length of the sequence. A stray continuation byte (0x80 to 0xBF)
    // keeps length 1 and then fails the check below.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // The length test comes first, so a sequence cut off by the end of the path counts as invalid
    // instead of being checked in part.
    if (c >= 0x80 && (i + len > raw.size() || !is_utf8(std::string_view(raw).substr(i, len)))) {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not len, so that good text after a bad lead byte survives: for 'a', 0xFF,
      // 'b' the 0xFF claims 4 bytes, is replaced alone, and 'b' is kept.
      ++i;
      continue;
    }
    out.append(raw, i, len);
    i += len;
  }
  return out;
}


// Releases the dialog permit when the task's body ends, whichever way it ends.
struct PermitRelease {
  // Shared with the task's closure, which may outlive the body. The explicit release frees the
  // permit at the end of the body, not when the last owner goes.
  std::shared_ptr<runtime::SemaphorePermit> permit;
  ~PermitRelease() { permit->release(); }
};

// Runs a dialog task on the blocking pool; a task that ends abnormally gives `interrupted`.
template <class T, class Fn>
Result<T> run_dialog_task(std::string_view interrupted, Fn fn) {
  // `interrupted` is captured as a view, so it must refer to text that outlives the task; the
  // callers pass constants. An exception has already unwound the body, and so released the permit,
  // when the catch is reached.
  auto r = runtime::run_blocking(kArea, [fn = std::move(fn), interrupted]() mutable -> Result<T> {
    try {
      return fn();
    } catch (...) {
      return fail(std::string(interrupted));
    }
  });
  // An interruption reported by the pool itself is recognised only by its exact text, here "SQL
  // file task interrupted.", and is exchanged for the caller's sentence. Changing kArea or that
  // wording on one side alone breaks the match.
  if (!r && r.error() == std::string(kArea) + " task interrupted.") return error(interrupted);
  return r;
}

}  // namespace

// Exactly 65,536 bytes pass and 65,537 fail. NUL needs its own test because it is valid UTF-8; the
// encoding is not tested here, read_sql_file does that itself.
Result<void> validate_sql_file_text(std::string_view text) {
  if (text.size() > kMaxSqlFileBytes) return error(kTooLarge);
  if (text.find('\0') != std::string_view::npos) return error(kHasNul);
  return {};
}

Result<void> validate_sql_file_name(std::string_view name) {
  // The limit of 120 counts bytes, not characters. It also leaves room for the temporary name of a
  // save: 1 + 120 + 14 + 6 = 141 bytes, under the 255 that common file systems allow.
  bool bad = name.empty() || name == "." || name == ".." || name.size() > 120 ||
             name.find_first_of("/\\") != std::string_view::npos || workspace::has_control(name);
  if (bad) return error(kBadName);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return error(kNotSql);
  // Only the text after the last dot counts, in either case of ASCII letters: "report.v2.SQL"
  // passes, "report.sql.txt" does not.
  std::string_view ext = name.substr(dot + 1);
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  if (ext.size() != 3 || lower(ext[0]) != 's' || lower(ext[1]) != 'q' || lower(ext[2]) != 'l') {
    return error(kNotSql);
  }
  return {};
}

Result<void> validate_sql_file_path(const fs::path& path) {
  std::string name = path.filename().string();
  // A path that ends in a separator, such as "/tmp/scripts/", has an empty filename and is refused
  // here.
  if (name.empty() || !is_utf8(name)) return error(kSelectLocal);
  return validate_sql_file_name(name);
}

// The result is held to the same rules as a chosen name, so a suggestion can fail: "report"
// becomes "report.sql", but "notes.txt" or "v1.2" already has a dot, stays as it is and is
// refused.
Result<std::string> suggested_sql_file_name(std::string_view suggested) {
  std::string name;
  if (suggested.empty()) name = "query.sql";
  else if (suggested.find('.') != std::string_view::npos) name = std::string(suggested);
  else name = std::string(suggested) + ".sql";
  if (auto v = validate_sql_file_name(name); !v) return std::unexpected(v.error());
  return name;
}

Result<OpenedSqlFile> read_sql_file(const fs::path& path) {
  if (auto v = validate_sql_file_path(path); !v) return std::unexpected(v.error());
  // Opened without waiting and checked through the descriptor: a FIFO or device in the file's
  // place (even one swapped in after a look at the path) never blocks the read or feeds it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    struct stat lst {};
    // Looks at the path only to choose the message: something that exists but is no regular file,
    // such as a socket, gets the "select a local file" sentence.
    if (::stat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode)) return error(kSelectLocal);
    return error(kUnreadable);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return error(kUnreadable);
  }
  // A directory can be opened for reading, so a successful open alone does not prove a regular
  // file.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return error(kSelectLocal);
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSqlFileBytes) {
    ::close(fd);
    return error(kTooLarge);
  }
  // One byte past the limit tells a file that grew since its size was read.
  std::string text;
  text.resize(kMaxSqlFileBytes + 1);
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop goes on until end of file or a full
  // buffer, and repeats a read that a signal interrupted.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return error(kUnreadable);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Reached with got = 65,537 when the file grew after fstat; the text is refused, not cut short.
  if (got > kMaxSqlFileBytes) return error(kTooLarge);
  text.resize(got);
  if (!is_utf8(text)) return error(kNotUtf8);
  if (auto v = validate_sql_file_text(text); !v) return std::unexpected(v.error());
  return OpenedSqlFile{path.filename().string(), std::move(text)};
}

namespace {

// The temporary files of a save are named after their destination, so that a save killed before
// its rename leaves a file the next save of the same destination recognises and removes.
std::string temporary_prefix(const fs::path& path) {
  // For "q.sql" the prefix is ".q.sql.tessary-save-". Saving and cleaning up must build it the
  // same way, or leftovers are no longer found.
  return "." + path.filename().string() + ".tessary-save-";
}

// Removes the temporary files that earlier saves of `path` left behind. A save in progress holds
// a lock on its temporary file, so only a dead writer's file is removed.
void remove_abandoned_saves(const fs::path& path) {
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec);
  // The clean-up is done as far as it can be: a failure here or below is not reported and does not
  // stop the save.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path found = it->path();
    if (!found.filename().string().starts_with(prefix)) continue;
    // O_NOFOLLOW makes the open fail on a symbolic link, which is then skipped.
    int fd = ::open(found.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    // The lock is tried without waiting: a live save still holds it, while the system drops a dead
    // process's lock. Closing the descriptor gives up the lock taken here.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(found.c_str());
    }
    ::close(fd);
  }
}

}  // namespace

Result<void> save_text_atomically(const fs::path& path, std::string_view text) {
  if (auto v = validate_sql_file_text(text); !v) return v;
  if (auto v = validate_sql_file_path(path); !v) return v;
  fs::path parent = path.parent_path();
  std::error_code ec;
  // A bare name such as "query.sql" has no parent and is refused. The folder is needed because the
  // temporary file must lie beside the destination: rename works only within one file system.
  if (parent.empty() || !fs::is_directory(parent, ec)) return error(kNoParent);
  remove_abandoned_saves(path);
  int fd = -1;
  fs::path temp;
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    temp = parent / (temporary_prefix(path) + random_suffix());
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the text private until the
    // final mode is set. Only EEXIST leads to another suffix; other errors end the loop.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return error(kCannotOpen);
  ::flock(fd, LOCK_EX);  // held until the rename: this save is alive
  // The replacement keeps the permissions of the file it replaces (a private file stays
  // private); a new file gets the usual mode under the umask.
  struct stat existing {};
  mode_t mode;
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else {
    // The umask can be read only by setting it, so it is put back at once. With a umask of 022 the
    // mode is 0666 & ~022 = 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // The mode is set by fchmod because the mode given to open is narrowed by the umask. The fsync
  // must come before the rename, or a crash could leave the destination's name on text that never
  // reached the disk.
  if (::fchmod(fd, mode) != 0 || !platform::write_all(fd, text) || ::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return error(kCannotWrite);
  }
  // The rename swaps the file in one step: a reader finds the old text or the new one, never a
  // part. If it fails, the destination is untouched and the temporary file is removed.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    return error(kCannotReplace);
  }
  ::close(fd);
  return {};
}

Result<std::optional<OpenedSqlFile>> sql_file_open(lib::Shell& shell, runtime::Semaphore& permits) {
  auto permit = permits.try_acquire();
  if (!permit) return error(kBusy);
  using Out = std::optional<OpenedSqlFile>;
  return run_dialog_task<Out>(
      kOpenInterrupted,
      [&shell, permit = std::make_shared<runtime::SemaphorePermit>(std::move(*permit))]() -> Result<Out> {
        // Declared first and so destroyed last: the permit covers the dialog and the reading of
        // the file.
        PermitRelease release{permit};
        auto chosen = shell.file_dialog(sql_dialog(false, ""));
        if (!chosen) return Out();
        if (!chosen->is_absolute()) return error(kSelectLocal);
        auto file = read_sql_file(*chosen);
        if (!file) return std::unexpected(file.error());
        return Out(std::move(*file));
      });
}

Result<std::optional<std::string>> sql_file_save(lib::Shell& shell, runtime::Semaphore& permits,
                                                 std::string_view sql, std::string_view suggested_name) {
  // Text and suggested name are checked before the permit is taken, so a save that cannot succeed
  // shows no dialog and does not block another.
  if (auto v = validate_sql_file_text(sql); !v) return std::unexpected(v.error());
  auto preset = suggested_sql_file_name(suggested_name);
  if (!preset) return std::unexpected(preset.error());
  auto permit = permits.try_acquire();
  if (!permit) return error(kBusy);
  using Out = std::optional<std::string>;
  return run_dialog_task<Out>(
      kSaveInterrupted,
      [&shell, text = std::string(sql), preset = std::move(*preset),
       permit = std::make_shared<runtime::SemaphorePermit>(std::move(*permit))]() -> Result<Out> {
        PermitRelease release{permit};
        auto chosen = shell.file_dialog(sql_dialog(true, preset));
        if (!chosen) return Out();
        if (!chosen->is_absolute()) return error(kSelectLocal);
        if (auto s = save_text_atomically(*chosen, text); !s) return std::unexpected(s.error());
        return Out(path_text(*chosen));
      });
}

}  // namespace tessary::sql_files
