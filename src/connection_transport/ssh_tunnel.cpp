// The loopback tunnel: a listener on 127.0.0.1 whose every accepted connection is carried by its
// own ssh process.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "connection_transport/connection_transport.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/process.hpp"

namespace tessary::connection_transport {

using platform::UniqueFd;

namespace {

constexpr size_t kCopyBufferBytes = 8192;

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A one-shot wake-up that a blocked poll can watch.
class AbortFlag {
 public:
  AbortFlag() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void fire() {
    uint64_t one = 1;
    if (fd_ && ::write(fd_.get(), &one, sizeof one) < 0) {
      // Already signalled past the counter's limit: still readable, nothing to do.
    }
  }
  int fd() const { return fd_.get(); }
  bool ok() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// One accepted local connection: its abort flag and whether its thread has ended.
struct ConnectionTask {
  AbortFlag abort;
  std::atomic<bool> finished{false};
};

// Shared records of a tunnel. A missing value means nothing recorded.
struct SharedRecords {
  std::mutex error_mu;
  std::optional<std::string> last_error;
  std::mutex diagnostics_mu;
  std::optional<SshDiagnostics> last_diagnostics;
  std::mutex connections_mu;
  std::vector<std::shared_ptr<ConnectionTask>> connections;
  // Connection attempts of ours now waiting for the tunnel; nothing is served while it is 0.
  std::atomic<int> waiting_attempts{0};
};

// Serve only a connection made while an attempt of ours waits, by a peer of this user. The uid
// check comes from the kernel's record of the peer's socket: a port number alone says nothing of
// who connected, and any local user can reach 127.0.0.1.
bool may_serve(const SharedRecords& records, int fd) {
  if (records.waiting_attempts.load() <= 0) return false;
  auto peer = platform::loopback_peer_uid(fd);
  return peer && *peer == ::geteuid();
}

struct TunnelSettings {
  SshConfig config;
  std::string target_host;
  uint16_t target_port = 0;
};

// Relays bytes both ways until both directions reach end of input, either side fails, or the
// tunnel aborts the connection. End of input from ssh shuts down the local sending side; end of
// input from the local side leaves ssh's input open (the forward's shutdown does nothing).
void copy_both_ways(int local, SshForward& forward, int abort_fd) {
  int to_ssh = forward.input_fd();
  int from_ssh = forward.output_fd();
  set_nonblocking(to_ssh);
  set_nonblocking(from_ssh);
  char up[kCopyBufferBytes];    // local -> ssh
  char down[kCopyBufferBytes];  // ssh -> local
  size_t up_len = 0, up_off = 0, down_len = 0, down_off = 0;
  bool local_eof = false, ssh_eof = false, local_shut = false;

  while (!(local_eof && up_len == 0 && ssh_eof && down_len == 0)) {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {abort_fd, POLLIN, 0};
    short local_events = 0;
    if (!local_eof && up_len == 0) local_events |= POLLIN;
    if (down_len > 0) local_events |= POLLOUT;
    int local_i = -1, to_i = -1, from_i = -1;
    if (local_events) local_i = n, fds[n++] = {local, local_events, 0};
    if (up_len > 0) to_i = n, fds[n++] = {to_ssh, POLLOUT, 0};
    if (!ssh_eof && down_len == 0) from_i = n, fds[n++] = {from_ssh, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;

    if (local_i >= 0 && fds[local_i].revents) {
      if ((local_events & POLLIN) && up_len == 0) {
        ssize_t r = ::recv(local, up, sizeof up, 0);
        if (r > 0) {
          up_len = static_cast<size_t>(r), up_off = 0;
        } else if (r == 0) {
          local_eof = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
      if (down_len > 0) {
        ssize_t w = ::send(local, down + down_off, down_len, MSG_NOSIGNAL);
        if (w > 0) {
          down_off += static_cast<size_t>(w), down_len -= static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        }
      }
    }
    if (to_i >= 0 && fds[to_i].revents) {
      ssize_t w = ::write(to_ssh, up + up_off, up_len);
      if (w > 0) {
        up_off += static_cast<size_t>(w), up_len -= static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
    if (from_i >= 0 && fds[from_i].revents) {
      ssize_t r = ::read(from_ssh, down, sizeof down);
      if (r > 0) {
        down_len = static_cast<size_t>(r), down_off = 0;
      } else if (r == 0) {
        ssh_eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return;
      }
    }
    if (ssh_eof && down_len == 0 && !local_shut) {
      ::shutdown(local, SHUT_WR);
      local_shut = true;
    }
  }
}

void serve_ssh_tunnel_connection(UniqueFd local, std::shared_ptr<TunnelSettings> settings,
                                 std::shared_ptr<SharedRecords> records,
                                 std::shared_ptr<ConnectionTask> task) {
  {
    auto forward =
        build_ssh_command(settings->config, settings->target_host, settings->target_port);
    if (!forward) {
      std::lock_guard lock(records->error_mu);
      records->last_error = forward.error();
    } else {
    {
      // A start failure explains one attempt only: a connection whose ssh process started
      // replaces it, so a later driver error is not blamed on an old SSH failure.
      std::lock_guard lock(records->error_mu);
      records->last_error.reset();
    }
    {
      std::lock_guard lock(records->diagnostics_mu);
      records->last_diagnostics = forward->diagnostics();
    }
    copy_both_ways(local.get(), *forward, task->abort.fd());
    }
  }  // the forward is dropped here (its process stops) before the local side closes
  local.reset();
  task->finished.store(true);
}

void run_ssh_tunnel_accept_loop(UniqueFd listener, std::shared_ptr<TunnelSettings> settings,
                                std::shared_ptr<SharedRecords> records, int abort_fd) {
  while (true) {
    pollfd fds[2] = {{abort_fd, POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener closes; running connections go on
    }
    UniqueFd local(fd);
    if (!may_serve(*records, fd)) continue;  // closed unserved
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto task = std::make_shared<ConnectionTask>();
    if (!task->abort.ok()) continue;
    try {
      std::thread(serve_ssh_tunnel_connection, std::move(local), settings, records, task).detach();
    } catch (...) {
      continue;  // no thread: the local connection closes
    }
    std::lock_guard lock(records->connections_mu);
    std::erase_if(records->connections, [](const auto& t) { return t->finished.load(); });
    records->connections.push_back(std::move(task));
  }
}

}  // namespace

struct SshTunnel::Impl {
  uint16_t local_port = 0;
  std::shared_ptr<SharedRecords> records;
  AbortFlag accept_abort;
  std::thread accept_thread;

  ~Impl() {
    accept_abort.fire();
    if (accept_thread.joinable()) accept_thread.join();
    std::vector<std::shared_ptr<ConnectionTask>> tasks;
    {
      std::lock_guard lock(records->connections_mu);
      tasks.swap(records->connections);
    }
    for (auto& t : tasks) t->abort.fire();
  }
};

SshTunnel::SshTunnel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshTunnel::SshTunnel(SshTunnel&&) noexcept = default;
SshTunnel& SshTunnel::operator=(SshTunnel&&) noexcept = default;
SshTunnel::~SshTunnel() = default;
uint16_t SshTunnel::local_port() const { return impl_ ? impl_->local_port : 0; }

SshTunnel::Attempt SshTunnel::expect_connection() const {
  if (!impl_) return Attempt(nullptr);
  std::shared_ptr<SharedRecords> records = impl_->records;
  records->waiting_attempts.fetch_add(1);
  // The count goes down when the last owner of this handle lets go, whatever happens to the
  // tunnel meanwhile.
  return Attempt(std::shared_ptr<void>(records.get(), [records](void*) {
    records->waiting_attempts.fetch_sub(1);
  }));
}

SshTunnel::Attempt::Attempt(Attempt&&) noexcept = default;
SshTunnel::Attempt::~Attempt() = default;

Result<SshTunnel> start_ssh_tunnel(const SshConfig& config, const std::string& target_host,
                                   uint16_t target_port) {
  if (auto r = validate_ssh_config(config); !r) return fail(r.error());
  if (auto r = validate_ssh_host(target_host); !r) return fail(r.error());
  if (target_port == 0) return fail("Database port must be between 1 and 65535.");

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail("Could not open a local loopback port for the SSH tunnel.");
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      ntohs(bound.sin_port) == 0) {
    return fail("Could not determine the local SSH tunnel port.");
  }

  auto impl = std::make_shared<SshTunnel::Impl>();
  impl->local_port = ntohs(bound.sin_port);
  impl->records = std::make_shared<SharedRecords>();
  if (!impl->accept_abort.ok()) {
    return fail("Could not open a local loopback port for the SSH tunnel.");
  }
  auto settings = std::make_shared<TunnelSettings>(TunnelSettings{config, target_host, target_port});
  try {
    impl->accept_thread = std::thread(run_ssh_tunnel_accept_loop, std::move(listener), settings,
                                      impl->records, impl->accept_abort.fd());
  } catch (...) {
    return fail("Could not open a local loopback port for the SSH tunnel.");
  }
  return SshTunnel(std::move(impl));
}

std::optional<std::string> ssh_tunnel_error(const SshTunnel& tunnel) {
  if (!tunnel.impl()) return std::nullopt;
  auto& records = *tunnel.impl()->records;
  {
    std::lock_guard lock(records.error_mu);
    if (records.last_error) return records.last_error;
  }
  std::optional<SshDiagnostics> diagnostics;
  {
    std::lock_guard lock(records.diagnostics_mu);
    diagnostics = records.last_diagnostics;
  }
  if (!diagnostics) return std::nullopt;
  return ssh_tunnel_failure_message(*diagnostics);
}

Result<ConnectionRoute> route_connection(const ConnectionInput& input) {
  ConnectionRoute route;
  route.host = input.host;
  route.port = input.port;
  if (!input.ssh) return route;
  auto tunnel = start_ssh_tunnel(*input.ssh, input.host, input.port);
  if (!tunnel) return fail(std::move(tunnel.error()));
  route.tunnel.emplace(std::move(*tunnel));
  route.attempt.emplace(route.tunnel->expect_connection());
  route.host = "127.0.0.1";
  route.port = route.tunnel->local_port();
  return route;
}

}  // namespace tessary::connection_transport
