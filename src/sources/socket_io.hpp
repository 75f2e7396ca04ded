// Whole-buffer reads and writes on a connected socket, for the engines that speak a few packets of
// their server's protocol themselves (the TLS checks, made directly or through an SSH tunnel).
// Never: raises SIGPIPE (sends use MSG_NOSIGNAL); an interrupted call is simply repeated.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tessary::sources {

// Sends all `n` bytes; false when the peer closed or the socket failed first.
bool send_all(int fd, const unsigned char* data, std::size_t n);
// Receives exactly `n` bytes; false when the peer closed or the socket failed first.
bool recv_all(int fd, unsigned char* out, std::size_t n);
// A TCP connection to `host`:`port` (each of the name's addresses in turn; an IPv6 literal may
// come in brackets) whose reads and writes give up after `wait`, so that a server that stops
// answering cannot hold a check; -1 when none opens.
int connect_bounded(const std::string& host, uint16_t port, std::chrono::seconds wait);

}  // namespace tessary::sources
