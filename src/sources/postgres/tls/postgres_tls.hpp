// The TLS side of a PostgreSQL connection, expressed as libpq connection parameters.
//
// Owns: the private CA bundle check (at most 64 KiB, 1 to 128 PEM certificates), the PKCS#12
// client identity (read from a regular file of at most 1 MiB and unpacked with OpenSSL), and the
// files libpq reads them from. libpq 15 cannot trust the system roots and a private CA at once,
// nor read PKCS#12: a combined CA file and key/certificate files are written into private
// folders (0700), each file created exclusively with mode 0600. The combined CA file holds
// certificates only and is shared: one per distinct trust set (the system file's identity and
// the private certificates), in one private folder of the user's, written under a temporary name
// and renamed into place. The key and certificate of a client identity
// lie in the connector's own folder, which it removes when remove_files() is called (once the
// connection is open) or when it goes away, whichever is first.
// Verified TLS means sslmode=verify-full: TLS is required, the chain must reach a trusted root
// and the certificate must name `host`, also when the bytes travel through an SSH tunnel (the
// caller sets hostaddr to the tunnel and host to the configured name).
// Never: keeps a secret between builds; writes a secret anywhere but the connector's folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "connection_transport/connection_transport.hpp"
#include "runtime/result.hpp"

namespace tessary::postgres_tls {

using wire::ClientIdentityInput;
using wire::ConnectionInput;

// The TLS settings of one PostgreSQL client. Move-only; its files live as long as it does, or
// until remove_files().
class PostgresTlsConnector {
 public:
  PostgresTlsConnector() = default;
  PostgresTlsConnector(PostgresTlsConnector&& o) noexcept;
  PostgresTlsConnector& operator=(PostgresTlsConnector&& o) noexcept;
  PostgresTlsConnector(const PostgresTlsConnector&) = delete;
  PostgresTlsConnector& operator=(const PostgresTlsConnector&) = delete;
  ~PostgresTlsConnector();

  // libpq keywords and values to add to the connection: sslmode always; with verified TLS also
  // sslrootcert, sslsni, ssl_min_protocol_version and, with a client identity, sslcert and sslkey.
  const std::vector<std::pair<std::string, std::string>>& libpq_params() const { return params_; }
  bool verified() const { return verified_; }

  // The private CA certificates alone, as a trust file (empty without a bundle). Every server this
  // set verifies is verified by the full set too, and reading it costs libpq a fraction of the
  // system roots: a session may try it first, and must try the full set when TLS fails with it.
  const std::string& narrow_roots() const { return narrow_roots_; }

  // The private folder of this connector's files; empty when it wrote none.
  const std::string& folder() const { return folder_; }
  // Removes the folder and its files. libpq has read them once the connection is open.
  void remove_files();

 private:
  friend class ConnectorBuilder;
  std::vector<std::pair<std::string, std::string>> params_;
  bool verified_ = false;
  std::string folder_;
  std::string narrow_roots_;
};

// A private key and its certificate chain, unpacked from a PKCS#12 file, as PEM text.
struct ClientIdentity {
  std::string certificate_chain_pem;  // the leaf first, then any chain certificates
  std::string private_key_pem;        // unencrypted PKCS#8
};

// For a PostgreSQL connection with the Supabase managed profile: verified TLS only, no client
// identity, the system roots plus the bundle (read strictly: certificate blocks and white space
// only), TLS 1.2 or newer.
Result<PostgresTlsConnector> build_postgres_tls(const ConnectionInput& input);

// For every other PostgreSQL connection, with `tls` on or off (a bad bundle is reported either
// way): the system roots plus the bundle's certificates, and the optional client identity.
Result<PostgresTlsConnector> load_ca_bundle(const ConnectionInput& input);

// Reads and unpacks a PKCS#12 client identity.
Result<ClientIdentity> load_client_identity(const ClientIdentityInput& input);

// What identifies the content of the system trust file without reading it (its path, inode, size
// and times); it changes when the file is replaced or rewritten.
std::string system_roots_identity();

// Chooses the builder by the connection's settings.
Result<PostgresTlsConnector> postgres_tls_for(const ConnectionInput& input);

}  // namespace tessary::postgres_tls
