// What the file runs share (private to file_import): the run lock and the slot of the working
// run's cancel flag, staging directories, the private copy of the chosen file and its checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "file_import/temporaries.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/file_staging.hpp"
#include "wire/requests.hpp"

namespace tessary::file_import {

inline constexpr std::string_view kChooseFile = "Choose an existing local file using an absolute path.";
inline constexpr std::string_view kStagingTimedOut = "File staging timed out; no snapshot was saved.";
inline constexpr std::uint64_t kMaxSourceBytes = 536870912;

// An open descriptor, closed when dropped.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file at an absolute POSIX path, opened for reading without blocking and kept only when it
// is a regular file (links followed); else kChooseFile.
Result<FileDescriptor> open_regular_file(const std::string& path);

// A run's staging directory ".tmp" (or `prefix`) + 6 random characters in `parent`, removed with
// its contents when dropped. Recorded before it is made (temporaries.hpp), so that a start after
// a kill removes it.
class StagingDirectory {
 public:
  static Result<std::unique_ptr<StagingDirectory>> create(const std::filesystem::path& parent,
                                                          std::string_view prefix = ".tmp");
  ~StagingDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  StagingDirectory(std::filesystem::path p, std::unique_ptr<TemporaryRecord> record)
      : path_(std::move(p)), record_(std::move(record)) {}
  std::filesystem::path path_;
  std::unique_ptr<TemporaryRecord> record_;  // goes after the directory
};

struct FileImportControl {
  std::atomic<bool> cancelled{false};
};

// One registered run: holds the run lock and the slot until dropped (the slot is emptied
// first, then the lock released).
class FileImportRun {
 public:
  // Waits for the run lock without a limit, then registers a fresh control.
  static Result<std::unique_ptr<FileImportRun>> begin();
  ~FileImportRun();
  const std::atomic<bool>& cancelled() const { return control_->cancelled; }

 private:
  struct LockHold;
  FileImportRun(std::unique_ptr<LockHold> lock, std::shared_ptr<FileImportControl> control);
  std::unique_ptr<LockHold> lock_;
  std::shared_ptr<FileImportControl> control_;
};

void cancel_active_file_import();

// The run's private copy of the chosen file.
struct StagedSourceFile {
  sources::StagedSource source;  // the copy's path, the fingerprint, the size
  std::string origin_name;
};

// Copies the chosen file into the staging directory in one pass with its SHA-256 and size;
// compares the request's expected fingerprint when it carries one.
Result<StagedSourceFile> stage_selected_file(const wire::FileImportRequest& request,
                                             const std::filesystem::path& staging_directory,
                                             runtime::SteadyTime deadline, const std::atomic<bool>& cancelled);

// For a CSV request: the staged copy must be UTF-8 text.
Result<void> check_staged_csv_utf8(const StagedSourceFile& staged, std::string_view format,
                                   runtime::SteadyTime deadline, const std::atomic<bool>& cancelled);

}  // namespace tessary::file_import
