#include "platform/peer_credentials.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tessary::platform {

namespace {

constexpr uint8_t kTcpListen = 10;  // TCP_LISTEN in the kernel's state numbering

class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One side of a connection as the diagnostics describe it: family, address words, port.
struct Endpoint {
  uint8_t family = 0;
  uint32_t addr[4] = {0, 0, 0, 0};  // network byte order, as inet_diag_sockid holds it
  uint16_t port = 0;                // network byte order
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    std::memcpy(&e.addr[0], &in.sin_addr, 4);
    e.port = in.sin_port;
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.family = AF_INET6;
    std::memcpy(e.addr, &in6.sin6_addr, 16);
    e.port = in6.sin6_port;
    return e;
  }
  return std::nullopt;
}

bool is_loopback(const Endpoint& e) {
  if (e.family == AF_INET) return (ntohl(e.addr[0]) >> 24) == 127;
  const auto* b = reinterpret_cast<const uint8_t*>(e.addr);
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback6, 16) == 0) return true;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kMappedPrefix, 12) == 0 && b[12] == 127;
}

bool same_address(const Endpoint& e, const __be32* words) {
  size_t n = e.family == AF_INET ? 4 : 16;
  return std::memcmp(e.addr, words, n) == 0;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int connected_socket_fd) {
  sockaddr_storage local_ss{}, peer_ss{};
  socklen_t local_len = sizeof local_ss, peer_len = sizeof peer_ss;
  if (::getsockname(connected_socket_fd, reinterpret_cast<sockaddr*>(&local_ss), &local_len) != 0 ||
      ::getpeername(connected_socket_fd, reinterpret_cast<sockaddr*>(&peer_ss), &peer_len) != 0) {
    return std::nullopt;
  }
  auto local = endpoint_of(local_ss);
  auto peer = endpoint_of(peer_ss);
  if (!local || !peer || local->family != peer->family || !is_loopback(*peer)) return std::nullopt;

  // The peer's own socket: its source is the peer's address, its destination ours. An exact
  // lookup (no dump), so the kernel answers with that one socket or an error.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST;
  request.nlh.nlmsg_seq = 1;
  request.req.sdiag_family = peer->family;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0U;
  request.req.id.idiag_sport = peer->port;
  request.req.id.idiag_dport = local->port;
  std::memcpy(request.req.id.idiag_src, peer->addr, sizeof peer->addr);
  std::memcpy(request.req.id.idiag_dst, local->addr, sizeof local->addr);
  request.req.id.idiag_if = 0;
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  NetlinkSocket nl;
  if (nl.get() < 0) return std::nullopt;
  timeval timeout{2, 0};  // the kernel answers at once; this only bounds a broken netlink
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  do {
    got = ::recv(nl.get(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;

  std::optional<uid_t> uid;
  int matches = 0;
  size_t remaining = static_cast<size_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
       h = NLMSG_NEXT(h, remaining)) {
    if (h->nlmsg_seq != request.nlh.nlmsg_seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* msg = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Trust the answer only when it is exactly the socket asked for: a lookup that fell back to a
    // listener, or a family mismatch, names someone else.
    if (msg->idiag_family != peer->family || msg->idiag_state == kTcpListen ||
        msg->id.idiag_sport != peer->port || msg->id.idiag_dport != local->port ||
        !same_address(*peer, msg->id.idiag_src) || !same_address(*local, msg->id.idiag_dst)) {
      return std::nullopt;
    }
    uid = static_cast<uid_t>(msg->idiag_uid);
    ++matches;
  }
  if (matches != 1) return std::nullopt;
  return uid;
}

}  // namespace tessary::platform
