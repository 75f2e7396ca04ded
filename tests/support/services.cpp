#include "support/services.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "wire/connection.hpp"

namespace tessary::testing {

std::string services_env_path() {
  if (const char* p = std::getenv("TESSARY_SERVICES_ENV"); p && *p) return p;
  return "/tmp/tessary-services/services.env";
}

namespace {
std::map<std::string, std::string> load() {
  std::map<std::string, std::string> out;
  std::ifstream in(services_env_path());
  if (!in) {
    throw std::runtime_error("test services are not running (no " + services_env_path() +
                             "): run scripts/test-services start");
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key.rfind("export ", 0) == 0) key = key.substr(7);
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      value = value.substr(1, value.size() - 2);
    }
    out[key] = value;
  }
  return out;
}
}  // namespace

std::string service_env(const std::string& key) {
  static std::once_flag once;
  static std::map<std::string, std::string> values;
  std::call_once(once, [] { values = load(); });
  auto it = values.find(key);
  if (it == values.end()) {
    throw std::runtime_error("test services env has no " + key + " (" + services_env_path() + ")");
  }
  return it->second;
}

int service_port(const std::string& key) { return std::stoi(service_env(key)); }

std::string unique_scope(const std::string& prefix) {
  static std::mutex mutex;
  static int count = 0;
  std::lock_guard lock(mutex);
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
}

std::string service_file(const std::string& key) {
  const std::string path = service_env(key);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test services file " + key + " cannot be read (" + path + ")");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

wire::SshConfig test_bastion() {
  wire::SshConfig c;
  c.host = service_env("SSH_HOST");
  c.port = static_cast<uint16_t>(service_port("SSH_PORT"));
  c.user = service_env("SSH_USER");
  c.private_key_path = service_env("SSH_KEY");
  c.known_hosts_path = service_env("SSH_KNOWN_HOSTS");
  return c;
}

}  // namespace tessary::testing
