// Whole-buffer reads and writes on a connected socket, for the engines that speak a few packets of
// their server's protocol themselves (the TLS checks made through an SSH tunnel).
// Never: raises SIGPIPE (sends use MSG_NOSIGNAL); an interrupted call is simply repeated.
#pragma once

#include <cstddef>

namespace tessary::sources {

// Sends all `n` bytes; false when the peer closed or the socket failed first.
bool send_all(int fd, const unsigned char* data, std::size_t n);
// Receives exactly `n` bytes; false when the peer closed or the socket failed first.
bool recv_all(int fd, unsigned char* out, std::size_t n);

}  // namespace tessary::sources
