#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "mcp/server/mcp_server.hpp"

namespace tessary::mcp {

std::optional<platform::HttpResponse> check_mcp_origin(const platform::HttpRequest& head) {
  if (head.method != "GET" && head.method != "POST" && head.method != "DELETE")
    return platform::HttpResponse{405, {}, {}};
  for (std::string_view name : {"mcp-protocol-version", "mcp-method", "mcp-name", "host"})
    if (head.count(name) > 1) return platform::HttpResponse{400, {}, {}};
  if (head.count("origin") > 0) return platform::HttpResponse{403, {}, {}};
  return std::nullopt;
}

// Reads the owner of the peer's socket from the kernel's table of TCP sockets: the entry whose
// local end is the peer's address and whose remote end is ours.
std::optional<uid_t> mcp_peer_uid(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
    return std::nullopt;
  auto hex_endpoint = [](const sockaddr_in& a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return std::string(buf);
  };
  std::string want_local = hex_endpoint(peer), want_remote = hex_endpoint(local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    uid_t uid = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid))
      continue;
    if (local_text == want_local && remote_text == want_remote) return uid;
  }
  return std::nullopt;
}

}  // namespace tessary::mcp
