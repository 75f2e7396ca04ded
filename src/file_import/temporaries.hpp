// The records of what file runs leave on disk while they work (private to file_import): every
// staging directory, the kept preview's directory and a snapshot published but not yet saved is
// named by a record in a folder of the data folder before it exists, and the record goes once it
// is gone or saved. A run killed at any point leaves its records behind, and the next start
// removes what they name (recover_file_import_temporaries): only what a record names, only when
// it is still the very directory or file that the run made (same device and inode, this user's,
// a name of ours), and never a published snapshot that a saved connection names.
// Locks: one mutex around the records folder, held to read it.
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/result.hpp"

namespace tessary::file_import {

class TemporaryRecord {
 public:
  enum class Kind { kDirectory, kSnapshot };
  // The record of `path`, written before anything exists there; null while no records folder is
  // set (a process without the data folder's start-up). Fails when the record cannot be written.
  static Result<std::unique_ptr<TemporaryRecord>> begin(Kind kind, const std::filesystem::path& path);
  TemporaryRecord(const TemporaryRecord&) = delete;
  TemporaryRecord& operator=(const TemporaryRecord&) = delete;
  // Removes the record (what it names is gone, or kept for good).
  ~TemporaryRecord();
  // Adds the device and inode of what now exists at `made` (the recorded path itself, or the file
  // that a rename will move there); false when it cannot be written.
  bool identify(const std::filesystem::path& made);

 private:
  explicit TemporaryRecord(std::filesystem::path record) : record_(std::move(record)) {}
  std::filesystem::path record_;
};

// The records folder runs write into from now on.
void set_temporary_records(const std::filesystem::path& records);

}  // namespace tessary::file_import
