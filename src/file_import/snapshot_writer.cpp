/*
 * Gathers pieces of output in buffer_ and hands them to the descriptor in large writes. Both
 * write() and finish() empty the buffer through flush(), so finish() has to follow the last piece:
 * until then the tail exists only in memory.
 */
#include "file_import/snapshot_writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessary::file_import {

namespace {
constexpr std::size_t kBufferBytes = 65536;
}

SnapshotWriteError BoundedSnapshotWriter::write(std::string_view piece) {
  if (piece.empty()) return SnapshotWriteError::kNone;
  if (cancelled_.load(std::memory_order_relaxed)) return SnapshotWriteError::kCancelled;
  if (runtime::steady_now() >= deadline_) return SnapshotWriteError::kDeadline;
  // Subtracting instead of adding keeps the sum from wrapping, and the first test keeps the
  // subtraction from going below zero. With 536870900 bytes counted, a piece of 12 passes and one
  // of 13 is refused.
  if (piece.size() > kSnapshotByteCap || written_ > kSnapshotByteCap - piece.size()) return SnapshotWriteError::kByteLimit;
  written_ += piece.size();
  if (buffer_.size() + piece.size() > kBufferBytes) {
    if (auto e = flush(); e != SnapshotWriteError::kNone) return e;
  }
  // The buffer is empty here: one held byte plus a piece this long exceeds 65536 and was flushed
  // above, so assign() overwrites nothing.
  if (piece.size() >= kBufferBytes) {
    buffer_.assign(piece);
    return flush();
  }
  buffer_.append(piece);
  return SnapshotWriteError::kNone;
}

SnapshotWriteError BoundedSnapshotWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // The system may take fewer bytes than offered; the next turn resumes at `done`.
    const ssize_t put = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return SnapshotWriteError::kFile;
    if (put == 0) return SnapshotWriteError::kWriteZero;
    done += static_cast<std::size_t>(put);
  }
  buffer_.clear();
  return SnapshotWriteError::kNone;
}

SnapshotWriteError BoundedSnapshotWriter::finish() { return flush(); }

std::string snapshot_write_error_message(SnapshotWriteError e) {
  switch (e) {
    case SnapshotWriteError::kByteLimit: return "Normalized file output exceeds the 512 MiB limit; no snapshot was saved.";
    case SnapshotWriteError::kDeadline: return "File import timed out; no snapshot was saved.";
    case SnapshotWriteError::kCancelled: return "File import cancelled; no snapshot was saved.";
    default: return "Tessary could not write the normalized file.";
  }
}

}  // namespace tessary::file_import
