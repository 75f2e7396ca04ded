// Settings of the test services that scripts/test-services started (hosts, ports, users,
// passwords, CA and key paths), read from the env file it writes. A test that needs a service
// fails when the file or the key is missing: nothing is skipped.
#pragma once

#include <string>

namespace tessary::wire {
struct SshConfig;
}

namespace tessary::testing {

// Path of the env file: $TESSARY_SERVICES_ENV, else /tmp/tessary-services/services.env.
std::string services_env_path();

// The value of `key`; throws std::runtime_error (a test failure) when it is missing.
std::string service_env(const std::string& key);

// service_env as a port number.
int service_port(const std::string& key);

// A name no other test process sharing the services uses: `prefix`, this process's id and a count
// of the names it made (letters, digits and _ only), for a test's own scope on a shared server.
std::string unique_scope(const std::string& prefix);

// The text of the file that service_env(`key`) names (a CA certificate and the like).
std::string service_file(const std::string& key);

// The loopback OpenSSH server as a bastion: its host, port, user, private key and known_hosts.
wire::SshConfig test_bastion();

}  // namespace tessary::testing
