// A hostile TDS server on a loopback port for the SQL Server certificate sentences: it answers a
// client's pre-login with encryption on, then either makes the TLS handshake (carried inside
// pre-login packets, as TDS does) with a certificate that must not verify, or cuts the handshake
// midway: part of a packet after the client's hello, then the connection ends.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "support/hostile_tls.hpp"
#include "support/loopback_listener.hpp"

namespace tessary::testing::sqlserver {

class HostileTdsServer {
 public:
  // With an identity, the handshake is made with it; without, it is cut.
  explicit HostileTdsServer(std::optional<TlsIdentity> identity)
      : listener_(listen_on_loopback(16, "hostile TDS server")) {
    if (identity) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(identity->cert_pem.data(), static_cast<int>(identity->cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(identity->key_pem.data(), static_cast<int>(identity->key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileTdsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_.fd);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  HostileTdsServer(const HostileTdsServer&) = delete;
  HostileTdsServer& operator=(const HostileTdsServer&) = delete;

  uint16_t port() const { return listener_.port; }
  // Connections whose pre-login was answered.
  int handshakes() const { return handshakes_; }

 private:
  // One packet's payload (type and status aside); nothing when the connection ended.
  static std::optional<std::string> recv_packet(int fd) {
    std::string header;
    if (!HostileTlsServer::recv_exactly(fd, header, 8)) return std::nullopt;
    const size_t len = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
    if (len < 8) return std::nullopt;
    std::string payload;
    if (!HostileTlsServer::recv_exactly(fd, payload, len - 8)) return std::nullopt;
    return payload;
  }
  static bool send_packet(int fd, unsigned char type, const std::string& payload) {
    const size_t len = payload.size() + 8;
    std::string packet = {static_cast<char>(type), 1, static_cast<char>(len >> 8), static_cast<char>(len & 0xFF),
                          0, 0, 1, 0};
    return HostileTlsServer::send_all(fd, packet + payload);
  }

  void serve() {
    while (!stop_) {
      const int fd = accept_within(listener_.fd, 50);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (recv_packet(fd)) {
        // VERSION and ENCRYPTION (on), then the terminator, as a tabular answer.
        const std::string answer("\x00\x00\x0B\x00\x06\x01\x00\x11\x00\x01\xFF\x0F\x00\x07\xD0\x00\x00\x01", 18);
        if (send_packet(fd, 0x04, answer)) {
          ++handshakes_;
          handshake(fd);
        }
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  void handshake(int fd) {
    if (!ctx_) {
      if (recv_packet(fd)) (void)HostileTlsServer::send_all(fd, std::string("\x12\x01\x00\x40\x00\x00\x01\x00\x16\x03", 10));
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
    for (int rounds = 0; rounds < 32; ++rounds) {
      auto packet = recv_packet(fd);
      if (!packet) break;
      BIO_write(in, packet->data(), static_cast<int>(packet->size()));
      const int r = SSL_do_handshake(ssl);
      std::string flight;
      char buf[4096];
      int n;
      while ((n = BIO_read(out, buf, sizeof buf)) > 0) flight.append(buf, static_cast<size_t>(n));
      if (!flight.empty() && !send_packet(fd, 0x12, flight)) break;
      if (r == 1 || SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  SSL_CTX* ctx_ = nullptr;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;  // last: it starts serving once the rest is ready
};

}  // namespace tessary::testing::sqlserver
