// Trust for the TLS of MySQL and MariaDB connections: the private CA's file beside the system's
// roots, and the check of the server's certificate through an SSH tunnel. Through SSH the client
// dials 127.0.0.1 and would check the certificate against that name, so the upgrade is first made
// here on a connection of our own through the same tunnel, with the chain and the configured host
// name verified by OpenSSL; the session's own connection then accepts only that certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/result.hpp"
#include "sources/mysql/mysql_session.hpp"
#include "wire/connection.hpp"

namespace tessary::mysql {

// The trust of a verified connection: the system's roots from its hashed folder (looked up by
// subject when a chain needs them, so no connect parses the whole store) and, with a private CA,
// that text as the shared trust file of that CA (sources/trust_files.hpp: the user's private
// folder, 0700, the file 0600 and never rewritten), kept for the next connection.
class CaFile {
 public:
  CaFile() = default;
  CaFile(const CaFile&) = delete;
  CaFile& operator=(const CaFile&) = delete;

  Result<void> prepare(const wire::ConnectionInput& input);
  // The private CA's file, or nullptr without one.
  const char* file() const { return path_.empty() ? nullptr : path_.c_str(); }
  const char* roots_folder() const { return folder_roots_.c_str(); }

 private:
  std::string path_;
  std::string folder_roots_;
};

// What the check through a tunnel found: the verified certificate's fingerprint, or the error.
struct Preflight {
  std::optional<std::string> fingerprint;  // SHA-1 of the verified certificate, hex
  std::optional<MysqlError> error;
};

// Greets the server at `connect_host`:`port`, asks for TLS and verifies the chain and `host`
// against `ca`, each wait bounded. A handshake refused on the certificate is a kTls error with
// the library's verification result; one that broke off otherwise is kInterrupted. It also tells
// why a connection's own TLS handshake failed, as the client does not say. Precondition: the
// connection wants verified TLS.
Preflight verify_server_tls(const std::string& connect_host, uint16_t port, const std::string& host,
                            const CaFile& ca);
// The same through the tunnel's local `port`.
Preflight verify_through_tunnel(uint16_t port, const std::string& host, const CaFile& ca);

}  // namespace tessary::mysql
