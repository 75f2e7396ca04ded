// The bounded writer of a file import's normalised output (private to file_import): every piece
// passes three guards first, in this order: the run's cancel flag, its deadline, and a 512 MiB
// cap on the total. A piece that passes is counted whole; the bytes go to the file through a
// 64 KiB buffer, flushed when full and by finish(). The writer reports; it deletes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

namespace tessary::file_import {

inline constexpr std::uint64_t kSnapshotByteCap = 536870912;

enum class SnapshotWriteError { kNone, kCancelled, kDeadline, kByteLimit, kWriteZero, kFile };

class BoundedSnapshotWriter {
 public:
  // `fd` stays the caller's to close.
  BoundedSnapshotWriter(int fd, const std::atomic<bool>& cancelled, runtime::SteadyTime deadline)
      : fd_(fd), cancelled_(cancelled), deadline_(deadline) {}

  SnapshotWriteError write(std::string_view piece);
  // Writes what the buffer holds.
  SnapshotWriteError finish();
  std::uint64_t written() const { return written_; }

 private:
  SnapshotWriteError flush();
  int fd_;
  const std::atomic<bool>& cancelled_;
  runtime::SteadyTime deadline_;
  std::uint64_t written_ = 0;
  std::string buffer_;
};

// The user's sentence for a failed write.
std::string snapshot_write_error_message(SnapshotWriteError e);

}  // namespace tessary::file_import
