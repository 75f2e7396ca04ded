/*
 * Notes on disk what a run is about to create, and uses those notes at the next start to remove
 * what was left. begin() writes the kind and path into a new file, identify() appends device and
 * inode once the target exists, and the destructor unlinks the note.
 * recover_file_import_temporaries() parses each note with read_record() and lets remove_recorded()
 * decide whether its target may go. The folder is shared through g_records under a mutex; while it
 * is empty, begin() makes no record.
 */
#include "file_import/temporaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "file_import/file_import.hpp"
#include "runtime/uuid.hpp"
#include "workspace/workspace.hpp"

namespace tessary::file_import {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDirectoryKind = "directory";
constexpr std::string_view kSnapshotKind = "snapshot";
constexpr std::size_t kMaxRecordBytes = 8192;

std::mutex g_records_mutex;
fs::path g_records;

fs::path records_folder() {
  std::lock_guard lock(g_records_mutex);
  return g_records;
}

bool write_all(int fd, std::string_view text) {
  // Partial writes shorten `text` until nothing is left; a result of zero counts as failure, so
  // the loop cannot spin.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A staging directory's name: ".tmp" or "tessary-preview-", then six letters or digits.
bool staging_name(std::string_view name) {
  for (std::string_view prefix : {std::string_view(".tmp"), std::string_view("tessary-preview-")}) {
    // Exactly six characters must follow the prefix: ".tmpAb12Cd" passes, ".tmpAb12C" and
    // ".tmpAb12C-" do not.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool ok = true;
    for (char c : name.substr(prefix.size())) ok = ok && is_name_char(c);
    if (ok) return true;
  }
  return false;
}

struct Record {
  std::string kind;
  fs::path path;
  std::optional<std::pair<dev_t, ino_t>> identity;
};

std::optional<Record> read_record(const fs::path& file) {
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
  // waiting if the entry is a FIFO. The type is checked on the open descriptor, so it describes
  // the very file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    // One byte more than the limit, so that a file of 8192 bytes can be told from a longer one. A
    // longer one leaves `text` empty, and the missing kind line then rejects it.
    char buf[kMaxRecordBytes + 1];
    ssize_t n = 0;
    std::size_t got = 0;
    while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0) got += static_cast<std::size_t>(n);
    if (got <= kMaxRecordBytes) text.assign(buf, got);
  }
  ::close(fd);
  // kind, path and, once what it names was made, "<device> <inode>": each ended by a line feed.
  Record r;
  std::size_t from = 0;
  auto line = [&]() -> std::optional<std::string> {
    // A line without its line feed counts as absent. If a kill cuts the identity "2049 131" short
    // after "2049 13", the record is read as having no identity, not a wrong inode.
    const std::size_t end = text.find('\n', from);
    if (end == std::string::npos) return std::nullopt;
    std::string out = text.substr(from, end - from);
    from = end + 1;
    return out;
  };
  auto kind = line();
  auto path = line();
  if (!kind || !path) return std::nullopt;
  r.kind = std::move(*kind);
  r.path = fs::path(*path);
  if (auto identity = line()) {
    unsigned long long dev = 0, ino = 0;
    if (std::sscanf(identity->c_str(), "%llu %llu", &dev, &ino) == 2) {
      r.identity = std::pair{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    }
  }
  return r;
}

// Whether `st` is what the record's run made: this user's, and the very inode it noted.
bool made_by_the_run(const struct stat& st, const Record& r) {
  return st.st_uid == ::geteuid() && r.identity && st.st_dev == r.identity->first && st.st_ino == r.identity->second;
}

void remove_recorded(workspace::WorkspaceStore& store, const Record& r) {
  if (!r.path.is_absolute()) return;
  const std::string name = r.path.filename().string();
  struct stat st {};
  // lstat() looks at the entry itself, so a symbolic link put at the path is neither a directory
  // nor a regular file below and stays.
  if (::lstat(r.path.c_str(), &st) != 0) return;
  if (r.kind == kDirectoryKind) {
    if (!staging_name(name) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    if (made_by_the_run(st, r)) {
      std::error_code ec;
      fs::remove_all(r.path, ec);
    } else if (!r.identity) {
      // Killed between making the directory and noting it: nothing was put in it yet.
      ::rmdir(r.path.c_str());
    }
  } else if (r.kind == kSnapshotKind) {
    // A snapshot is removed only with a matching identity; unlike a directory, it has no fallback
    // when none was noted.
    if (!name.starts_with("snapshot-") || r.path.parent_path() != store.snapshot_dir() || !S_ISREG(st.st_mode) ||
        !made_by_the_run(st, r))
      return;
    // Published, and saved before the kill: it belongs to its connection now.
    auto registered = workspace::is_file_snapshot_path(store, r.path);
    // Unlinked only on a definite no: if the lookup fails, the file stays.
    if (registered && !*registered) ::unlink(r.path.c_str());
  }
}

}  // namespace

Result<std::unique_ptr<TemporaryRecord>> TemporaryRecord::begin(Kind kind, const fs::path& path) {
  const fs::path folder = records_folder();
  if (folder.empty()) return std::unique_ptr<TemporaryRecord>();
  // A fresh UUID gives every record its own file, and O_EXCL makes the open fail instead of
  // reusing an existing one.
  const fs::path record = folder / runtime::new_uuid_v4();
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("The record of a staging file could not be written.");
  const std::string text =
      std::string(kind == Kind::kDirectory ? kDirectoryKind : kSnapshotKind) + "\n" + path.string() + "\n";
  const bool written = write_all(fd, text);
  ::close(fd);
  if (!written) {
    ::unlink(record.c_str());
    return fail("The record of a staging file could not be written.");
  }
  return std::unique_ptr<TemporaryRecord>(new TemporaryRecord(record));
}

TemporaryRecord::~TemporaryRecord() { ::unlink(record_.c_str()); }

bool TemporaryRecord::identify(const fs::path& made) {
  struct stat st {};
  if (::lstat(made.c_str(), &st) != 0) return false;
  // O_APPEND puts the identity after the kind and path lines. Without O_CREAT, a record that has
  // vanished makes this fail instead of leaving a file that holds only an identity.
  const int fd = ::open(record_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool written = write_all(fd, std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                                         std::to_string(static_cast<unsigned long long>(st.st_ino)) + "\n");
  ::close(fd);
  return written;
}

void set_temporary_records(const fs::path& records) {
  std::lock_guard lock(g_records_mutex);
  g_records = records;
}

void recover_file_import_temporaries(workspace::WorkspaceStore& store, const fs::path& records) {
  std::error_code ec;
  fs::create_directories(records, ec);
  ::chmod(records.c_str(), 0700);
  // The error_code forms do not throw on a file system error; a folder that cannot be opened or
  // read further ends the sweep.
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path file = it->path();
    if (auto r = read_record(file)) remove_recorded(store, *r);
    ::unlink(file.c_str());
  }
  // Set only after the sweep, so that records written into the folder from here on are not taken
  // for leftovers and their targets removed while in use.
  set_temporary_records(records);
}

}  // namespace tessary::file_import
