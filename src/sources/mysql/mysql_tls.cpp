/*
 * Prepares the trust for verified TLS and checks a server's certificate on a short connection of
 * its own. The check speaks just enough of the MySQL protocol to reach TLS: it reads the greeting,
 * sends the SSL request and hands the same socket to OpenSSL. No login is sent. CaFile::prepare
 * must have succeeded first, because the check takes both trust locations from that object. Each
 * outcome lands in one Preflight, which holds either a fingerprint or an error.
 */
#include "sources/mysql/mysql_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netdb.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "connection_transport/connection_transport.hpp"
#include "sources/socket_io.hpp"
#include "sources/trust_files.hpp"

namespace tessary::mysql {

namespace {

std::string system_roots_folder() {
  // OpenSSL's own environment variable wins over its built-in folder; set but empty, it counts as
  // unset.
  if (const char* env = std::getenv(X509_get_default_cert_dir_env()); env && *env) return env;
  return X509_get_default_cert_dir();
}

// Closes the socket on every return path. It is declared before the OpenSSL objects, so they are
// destroyed first, while the descriptor is still open.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The system folder is set before the early return, so a missing or blank CA leaves file() null
// and the system roots alone in use.
Result<void> CaFile::prepare(const wire::ConnectionInput& input) {
  folder_roots_ = system_roots_folder();
  if (!input.ca_certificate || connection_transport::is_blank(*input.ca_certificate)) return {};
  std::string pem = *input.ca_certificate;  // handed over untrimmed
  pem += '\n';
  // Made once and kept for every connection with the same CA: writing and removing a folder per
  // connection cost more than the handshake on a busy disk.
  auto shared = sources::private_ca_trust_file(pem);
  if (!shared) return fail("TLS initialization failed.");
  path_ = std::move(*shared);
  return {};
}

// Dials the local end of the tunnel but still verifies the configured `host`, not 127.0.0.1.
Preflight verify_through_tunnel(uint16_t port, const std::string& host, const CaFile& ca) {
  return verify_server_tls("127.0.0.1", port, host, ca);
}

Preflight verify_server_tls(const std::string& connect_host, uint16_t port, const std::string& host,
                            const CaFile& ca) {
  // A server that stops answering must not hold the check (nor the connection it explains).
  constexpr std::chrono::seconds kWait{10};
  Preflight out;
  auto io_failure = [&] {
    MysqlError e;
    e.kind = MysqlError::Kind::kIo;
    e.io = MysqlError::IoKind::kOther;
    out.error = e;
    return out;
  };
  int fd = sources::connect_bounded(connect_host, port, kWait);
  if (fd < 0) return io_failure();
  FdCloser closer{fd};

  unsigned char header[4];
  if (!sources::recv_all(fd, header, 4)) return io_failure();
  // A packet header is a three-byte little-endian length and a sequence number: 4A 00 00 00
  // announces 74 bytes as packet 0.
  size_t len = header[0] | (header[1] << 8) | (header[2] << 16);
  std::string greeting(len, '\0');
  if (!sources::recv_all(fd, reinterpret_cast<unsigned char*>(greeting.data()), len)) return io_failure();
  if (!greeting.empty() && static_cast<unsigned char>(greeting[0]) == 0xFF) {
    // The server refused us before the handshake (host not allowed, too many connections).
    if (greeting.size() < 3) return io_failure();
    unsigned code = static_cast<unsigned char>(greeting[1]) |
                    (static_cast<unsigned char>(greeting[2]) << 8);
    std::string message = greeting.substr(3);
    // Drops the SQL state marker, '#' and five characters, so "#HY000Denied" becomes "Denied".
    if (!message.empty() && message[0] == '#' && message.size() >= 6) message = message.substr(6);
    out.error = classify_mysql_error(code, message);
    return out;
  }
  // The server version starts at byte 1 and ends at the first NUL. The size test keeps both
  // capability bytes read below within the greeting.
  size_t nul = greeting.find('\0', 1);
  if (greeting.empty() || greeting[0] != 10 || nul == std::string::npos ||
      nul + 1 + 4 + 9 + 2 > greeting.size()) {
    MysqlError e;
    e.kind = MysqlError::Kind::kDriver;
    out.error = e;
    return out;
  }
  // After the NUL come a four-byte connection id, eight scramble bytes and one filler. For version
  // "8.0.36" the NUL is at 7, so the capabilities start at 21.
  size_t caps_at = nul + 1 + 4 + 9;
  unsigned caps = static_cast<unsigned char>(greeting[caps_at]) |
                  (static_cast<unsigned char>(greeting[caps_at + 1]) << 8);
  if ((caps & CLIENT_SSL) == 0) {
    MysqlError e;
    e.kind = MysqlError::Kind::kDriver;
    e.tls_unsupported = true;
    out.error = e;
    return out;
  }
  unsigned char request[4 + 32] = {};
  request[0] = 32;
  // The server expects the sequence number to continue from its greeting, so 0 is answered with 1.
  request[3] = static_cast<unsigned char>(header[3] + 1);
  uint32_t client_caps = CLIENT_MYSQL | CLIENT_PROTOCOL_41 | CLIENT_SSL |
                         CLIENT_SECURE_CONNECTION;
  // The protocol sends integers with the low byte first.
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<unsigned char>(client_caps >> (8 * i));
  request[8 + 2] = 0x00;
  request[8 + 3] = 0x01;  // max packet 16 MiB
  request[12] = 45;       // utf8mb4
  if (!sources::send_all(fd, request, sizeof request)) return io_failure();

  // A handshake that failed on the certificate keeps the library's verdict on it; one that
  // failed otherwise (the server hung up or answered with something else) was interrupted.
  SSL* handshake = nullptr;
  // Captures `handshake` by reference: while it is still null, a setup failure reports X509_V_OK
  // and so kInterrupted. The error queue belongs to the thread, so it is cleared before other
  // OpenSSL calls can see old entries.
  auto tls_failure = [&] {
    MysqlError e;
    e.kind = MysqlError::Kind::kIo;
    const long verdict = handshake ? SSL_get_verify_result(handshake) : X509_V_OK;
    e.io = verdict != X509_V_OK ? MysqlError::IoKind::kTls : MysqlError::IoKind::kInterrupted;
    e.tls_verify_result = verdict;
    out.error = e;
    ERR_clear_error();
    return out;
  };
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca.file(), ca.roots_folder()) != 1) {
    return tls_failure();
  }
  // With peer verification on, a bad chain or name makes SSL_connect itself fail.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return tls_failure();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  std::string bare = host;
  // An IPv6 host may be written as [::1]; inet_pton accepts only the bare ::1.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char ip[16];
  bool is_ip = inet_pton(AF_INET, bare.c_str(), ip) == 1 || inet_pton(AF_INET6, bare.c_str(), ip) == 1;
  // An address is matched against the certificate's IP entries and a name against its DNS names.
  // SNI is sent for names only, as it does not allow addresses.
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) return tls_failure();
  } else {
    // "*.example.com" still matches, but "w*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, bare.c_str(), 0) != 1) return tls_failure();
    SSL_set_tlsext_host_name(ssl.get(), bare.c_str());
  }
  SSL_set_fd(ssl.get(), fd);
  handshake = ssl.get();
  if (SSL_connect(ssl.get()) != 1 || SSL_get_verify_result(ssl.get()) != X509_V_OK) {
    return tls_failure();
  }
  X509* cert = SSL_get1_peer_certificate(ssl.get());
  if (!cert) return tls_failure();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  int ok = X509_digest(cert, EVP_sha1(), md, &md_len);
  X509_free(cert);
  if (ok != 1) return tls_failure();
  std::string hex;
  static const char* digits = "0123456789ABCDEF";
  // Two uppercase digits per byte without separators, so the 20 bytes of a SHA-1 give 40
  // characters.
  for (unsigned i = 0; i < md_len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  out.fingerprint = hex;
  return out;
}

}  // namespace tessary::mysql
