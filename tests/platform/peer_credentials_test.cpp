#include "platform/peer_credentials.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/other_user.hpp"

namespace {

using tessary::platform::loopback_peer_uid;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener on a loopback address of `family` with an ephemeral port.
uint16_t listen_loopback(Fd& listener, int family) {
  listener.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listener.fd, 8) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                 : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

TEST(PeerCredentials, OwnConnectionGivesOwnUidOnBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    Fd listener, client, accepted;
    uint16_t port = listen_loopback(listener, family);
    ASSERT_NE(port, 0);
    client.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(loopback_peer_uid(accepted.fd), ::getuid()) << "family " << family;
    // The connecting side can ask the same question of the listener's end.
    EXPECT_EQ(loopback_peer_uid(client.fd), ::getuid()) << "family " << family;
  }
}

TEST(PeerCredentials, ConnectionFromAnotherUserGivesThatUid) {
  auto other = tessary::testing::other_local_user();
  ASSERT_TRUE(other) << tessary::testing::kOtherUserMissing;
  ASSERT_NE(other->first, ::getuid());
  Fd listener, accepted;
  uint16_t port = listen_loopback(listener, AF_INET);
  ASSERT_NE(port, 0);
  tessary::testing::ConnectionAsUser peer(other->first, other->second, port, "x");
  ASSERT_TRUE(peer.started());
  accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted.fd, 0);
  EXPECT_EQ(loopback_peer_uid(accepted.fd), other->first);
  ::close(accepted.fd);
  accepted.fd = -1;
  EXPECT_EQ(peer.finish().second, 0);
}

TEST(PeerCredentials, UnknownWhenItCannotBeDetermined) {
  // Not a socket, an unconnected socket, a closed descriptor, and a peer that has gone away.
  Fd pipe_ends[2];
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pipe_ends[0].fd = p[0], pipe_ends[1].fd = p[1];
  EXPECT_EQ(loopback_peer_uid(p[0]), std::nullopt);
  Fd unconnected;
  unconnected.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(loopback_peer_uid(unconnected.fd), std::nullopt);
  EXPECT_EQ(loopback_peer_uid(-1), std::nullopt);

  Fd listener, accepted;
  uint16_t port = listen_loopback(listener, AF_INET);
  ASSERT_NE(port, 0);
  {
    Fd client;
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // An abortive close (RST): the peer's socket is gone at once, not lingering in FIN_WAIT.
    linger l{1, 0};
    ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (accepted.fd >= 0) {
    EXPECT_EQ(loopback_peer_uid(accepted.fd), std::nullopt);
  }
}

}  // namespace
