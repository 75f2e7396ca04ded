// The local user at the other end of a loopback TCP connection.
//
// A TCP socket carries no peer credentials (SO_PEERCRED is for Unix sockets), so the owner of the
// peer's socket is asked of the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag): the
// socket whose local address is our peer's and whose remote address is ours.
// Owns: nothing; each call opens and closes its own netlink socket.
// Never: guesses. When the kernel gives no single matching socket (peer gone, not loopback,
// diagnostics unavailable), the answer is nullopt, and callers refuse the connection.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tessary::platform {

// The uid owning the other end of `connected_socket_fd`, an accepted (or connected) TCP socket
// whose peer is a loopback address (127.0.0.0/8, ::1, or an IPv4-mapped loopback address).
std::optional<uid_t> loopback_peer_uid(int connected_socket_fd);

}  // namespace tessary::platform
