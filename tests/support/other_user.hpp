// A second local user for tests of listeners that serve only this user, and a connection made
// from a child process running as that user. Tests run as root (as CI does). scripts/test-services
// start makes the user once, before any test runs; a test never makes it, since two binaries
// running useradd at once find /etc/passwd locked and one fails.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tessary::testing {

inline constexpr const char* kOtherUserName = "tessary-peer";

// What a test says when the second local user is missing.
inline constexpr const char* kOtherUserMissing =
    "the second local user tessary-peer does not exist: run scripts/test-services start as root";

// The uid and gid of the second local user; nullopt when it does not exist.
inline std::optional<std::pair<uid_t, gid_t>> other_local_user() {
  if (passwd* pw = ::getpwnam(kOtherUserName)) return std::pair{pw->pw_uid, pw->pw_gid};
  return std::nullopt;
}

// A TCP connection to 127.0.0.1:`port` made by a child process running as `uid`/`gid`. The child
// sends `send`, then copies what it reads to `reply_fd`'s pipe until the peer closes, and exits.
// Only async-signal-safe calls run in the child (the test process has threads).
class ConnectionAsUser {
 public:
  ConnectionAsUser(uid_t uid, gid_t gid, uint16_t port, std::string send) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      // A connection that is served and never closed ends after 5 s of silence, with what it got.
      timeval quiet{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
      if (!send.empty() && ::send(fd, send.data(), send.size(), MSG_NOSIGNAL) < 0) ::_exit(4);
      char buf[4096];
      ssize_t r;
      while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        if (::write(out[1], buf, static_cast<size_t>(r)) < 0) break;
      }
      ::_exit(0);
    }
    ::close(out[1]);
    reply_fd_ = out[0];
  }
  ~ConnectionAsUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reply_fd_ >= 0) ::close(reply_fd_);
  }
  ConnectionAsUser(const ConnectionAsUser&) = delete;
  ConnectionAsUser& operator=(const ConnectionAsUser&) = delete;

  bool started() const { return pid_ > 0 && reply_fd_ >= 0; }

  // Everything the child received, once its connection has closed, and its exit status (0 when
  // it connected and read to the end).
  std::pair<std::string, int> finish() {
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(reply_fd_, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {got, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  pid_t pid_ = -1;
  int reply_fd_ = -1;
};

}  // namespace tessary::testing
