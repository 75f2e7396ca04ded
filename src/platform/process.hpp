// Child processes started from an argument vector, never through a shell.
//
// Owns: the child's pid and the parent's ends of its piped standard streams.
// Offers: spawn with the program looked up on PATH, non-blocking exit polls, blocking waits,
// SIGKILL, and an owned file descriptor type for the pipe ends.
// Never: runs /bin/sh; signals a pid after it has been reaped (the pid may have been reused).
// A ChildProcess still running when it is destroyed is killed and reaped on a short-lived thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// Writes all of `bytes` to `fd`, retrying after interruptions; false on any other failure.
bool write_all(int fd, std::string_view bytes);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class SpawnError {
  kNotFound,  // no executable of that name on PATH
  kOther,     // any other start failure (pipes, fork, exec permissions)
};

struct SpawnOptions {
  bool pipe_stdin = false;   // otherwise /dev/null
  bool pipe_stdout = false;  // otherwise /dev/null
  bool pipe_stderr = false;  // otherwise /dev/null
};

class ChildProcess {
 public:
  // Starts `program` (looked up on PATH when it holds no slash) with argv[0] = program followed by
  // `args`, in the caller's environment and working directory. Writing to a pipe whose reader is
  // gone returns EPIPE instead of killing this process: SIGPIPE is ignored from the first spawn.
  static std::expected<ChildProcess, SpawnError> spawn(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const SpawnOptions& options);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The parent's pipe ends; empty when not piped or already taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  bool has_stdin() const { return static_cast<bool>(stdin_); }
  void close_stdin() { stdin_.reset(); }

  // Sends SIGKILL unless the child has already been reaped. False when the signal failed.
  bool kill();

  // Whether the child has exited, without waiting (reaps it when it has). nullopt: the state
  // could not be read.
  std::optional<bool> try_wait();

  // Waits for the child to exit and reaps it; returns its wait status, or -1 on error.
  int wait();

  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool reaped_ = true;
  int status_ = 0;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Reaps `child` on a detached thread: closes its input, then polls for its exit every 10 ms, at
// most `max_polls` times (0: waits without a limit), then drops it (which kills it if needed).
void reap_in_background(ChildProcess child, int max_polls);

}  // namespace tessary::platform
