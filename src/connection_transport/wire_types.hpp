// Stand-in for the shared connection records until the wire module lands (private header).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary::connection_transport {

struct SshConfig {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::optional<std::string> private_key_path;
  std::optional<std::string> known_hosts_path;
};

}  // namespace tessary::connection_transport
