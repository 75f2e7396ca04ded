#include "platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace tessary::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// posix_spawn file actions and attributes, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool ok = false;
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Waits for `pid` without a limit on a detached thread; used for children that were just killed.
void wait_detached(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child stays a zombie until this process ends.
  }
}

}  // namespace

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const SpawnOptions& options) {
  ignore_sigpipe_once();
  SpawnSetup setup;
  if (!setup.ok) return std::unexpected(SpawnError::kOther);

  // Parent ends stay close-on-exec; dup2 clears the flag on the child's copies.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      if (p[0] >= 0) ::close(p[0]);
      if (p[1] >= 0) ::close(p[1]);
    }
  };
  bool pipes_ok = (!options.pipe_stdin || ::pipe2(in, O_CLOEXEC) == 0) &&
                  (!options.pipe_stdout || ::pipe2(out, O_CLOEXEC) == 0) &&
                  (!options.pipe_stderr || ::pipe2(err, O_CLOEXEC) == 0);
  if (!pipes_ok) {
    close_all();
    return std::unexpected(SpawnError::kOther);
  }
  auto* fa = &setup.actions;
  int rc = 0;
  rc |= options.pipe_stdin ? posix_spawn_file_actions_adddup2(fa, in[0], 0)
                           : posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  rc |= options.pipe_stdout ? posix_spawn_file_actions_adddup2(fa, out[1], 1)
                            : posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  rc |= options.pipe_stderr ? posix_spawn_file_actions_adddup2(fa, err[1], 2)
                            : posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and an empty mask, whatever this process set
  // (SIGPIPE is ignored here, and an ignored disposition would survive exec).
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  rc |= posix_spawnattr_setsigmask(&setup.attr, &empty);
  rc |= posix_spawnattr_setsigdefault(&setup.attr, &all);
  rc |= posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    close_all();
    return std::unexpected(SpawnError::kOther);
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawn_rc = posix_spawnp(&pid, program.c_str(), fa, &setup.attr, argv.data(), environ);
  if (spawn_rc != 0) {
    close_all();
    return std::unexpected(spawn_rc == ENOENT ? SpawnError::kNotFound : SpawnError::kOther);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  if (options.pipe_stdin) {
    ::close(in[0]);
    child.stdin_.reset(in[1]);
  }
  if (options.pipe_stdout) {
    ::close(out[1]);
    child.stdout_.reset(out[0]);
  }
  if (options.pipe_stderr) {
    ::close(err[1]);
    child.stderr_.reset(err[0]);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(o));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_detached(pid_);
  }
}

bool ChildProcess::kill() {
  if (reaped_ || pid_ <= 0) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

std::optional<bool> ChildProcess::try_wait() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::nullopt;
  if (r == 0) return false;
  reaped_ = true;
  status_ = status;
  return true;
}

int ChildProcess::wait() {
  if (reaped_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  reaped_ = true;
  status_ = status;
  return status;
}

void reap_in_background(ChildProcess child, int max_polls) {
  auto holder = std::make_shared<ChildProcess>(std::move(child));
  try {
    std::thread([holder, max_polls] {
      holder->close_stdin();
      if (max_polls <= 0) {
        holder->wait();
        return;
      }
      for (int i = 0; i < max_polls; ++i) {
        auto done = holder->try_wait();
        if (!done || *done) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      holder->try_wait();
    }).detach();
  } catch (...) {
    // No thread: dropping the holder kills the child and waits for it elsewhere.
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tessary::platform
