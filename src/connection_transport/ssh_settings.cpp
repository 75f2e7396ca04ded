// The SSH settings rules, shared by the connection validation, the ssh command and the tunnel.
#include <fmt/format.h>

#include "connection_transport/connection_transport.hpp"
#include "connection_transport/text_rules.hpp"

namespace tessary::connection_transport {

using detail::has_control;
using detail::has_space_or_control;

namespace {
// These limits count bytes, not characters, and are inclusive: a host of 253 bytes passes, one of
// 254 fails.
constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxSshUserBytes = 128;
constexpr size_t kMaxPathBytes = 4096;
}  // namespace

// Also applied to the database host that ssh forwards to, so both names follow the same rule.
Result<void> validate_ssh_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes || has_space_or_control(host)) {
    return fail("SSH host is empty, too long, or contains unsupported characters.");
  }
  return {};
}

// Unlike hosts and users, paths may contain spaces, since quote_ssh_option_value quotes them. Only
// the text is checked, not whether the file exists.
Result<void> validate_path_setting(std::string_view path, std::string_view label) {
  if (path.empty()) return fail(fmt::format("{} is required when the option is enabled.", label));
  if (path.size() > kMaxPathBytes || has_control(path)) {
    return fail(fmt::format("{} is empty, too long, or contains unsupported characters.", label));
  }
  return {};
}

// Reports the first broken rule, in the order host, user, port, key path, known hosts path.
Result<void> validate_ssh_config(const SshConfig& config) {
  if (auto r = validate_ssh_host(config.host); !r) return r;
  if (config.user.empty() || config.user.size() > kMaxSshUserBytes ||
      has_space_or_control(config.user)) {
    return fail("SSH user is empty, too long, or contains unsupported characters.");
  }
  if (config.port == 0) return fail("SSH port must be between 1 and 65535.");
  // An absent path is valid and skips the check; a present but empty one is an error.
  if (config.private_key_path) {
    if (auto r = validate_path_setting(*config.private_key_path, "SSH private key path"); !r) {
      return r;
    }
  }
  if (config.known_hosts_path) {
    if (auto r = validate_path_setting(*config.known_hosts_path, "SSH known hosts path"); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace tessary::connection_transport
