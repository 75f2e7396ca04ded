// Small hostile TLS servers for the certificate sentences of the engines: each loopback
// connection first goes through the protocol's own exchange before TLS (a preamble the test
// gives: a MySQL greeting, PostgreSQL's answer to SSLRequest, nothing for HTTPS), then meets one
// fault: a certificate that must not verify (made out to another name, signed by a CA the client
// does not trust, not valid yet), a handshake cut midway (part of a handshake record, then the
// connection ends), or a plain answer where TLS was expected. Certificates are made at run time;
// the test trusts `trusted_ca_pem`, which signs every leaf but the untrusted one.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.hpp"

namespace tessary::testing {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct HostileCertificates {
  std::string trusted_ca_pem;
  TlsIdentity wrong_name;     // trusted CA; made out to elsewhere.invalid only
  TlsIdentity untrusted;      // localhost and 127.0.0.1, signed by a CA nobody trusts
  TlsIdentity not_yet_valid;  // trusted CA; localhost and 127.0.0.1, valid from tomorrow
  TlsIdentity valid;          // trusted CA; localhost and 127.0.0.1, valid now
};

namespace hostile_detail {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("hostile TLS: ") + what);
}

inline std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  std::string out(d, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  const long n = BIO_get_mem_data(b, &d);
  std::string out(d, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

inline void add_ext(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with `san` (none: a CA), valid from `from_secs` after now for a day,
// signed by `issuer` (self-signed when null).
inline CertPtr make(EVP_PKEY* key, const std::string& cn, const std::string& san, long from_secs, X509* issuer,
                    EVP_PKEY* issuer_key) {
  static std::atomic<long> serial{100};
  CertPtr x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from_secs);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), from_secs + 86400 * 2);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x.get();
  if (san.empty()) {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x.get(), signer, NID_subject_alt_name, san);
    add_ext(x.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(x.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  check(X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return x;
}

}  // namespace hostile_detail

inline HostileCertificates make_hostile_certificates() {
  using namespace hostile_detail;
  KeyPtr ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free), stranger_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  KeyPtr leaf_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(ca_key && stranger_key && leaf_key, "keys");
  CertPtr ca = make(ca_key.get(), "Hostile Test CA", "", -3600, nullptr, nullptr);
  CertPtr stranger = make(stranger_key.get(), "Stranger CA", "", -3600, nullptr, nullptr);
  const std::string here = "DNS:localhost,IP:127.0.0.1";
  auto leaf = [&](const std::string& san, long from, X509* issuer, EVP_PKEY* issuer_key) {
    CertPtr c = make(leaf_key.get(), "server", san, from, issuer, issuer_key);
    return TlsIdentity{pem_of(c.get()), pem_of(leaf_key.get())};
  };
  HostileCertificates out;
  out.trusted_ca_pem = pem_of(ca.get());
  out.wrong_name = leaf("DNS:elsewhere.invalid", -3600, ca.get(), ca_key.get());
  out.untrusted = leaf(here, -3600, stranger.get(), stranger_key.get());
  out.not_yet_valid = leaf(here, 86400, ca.get(), ca_key.get());
  out.valid = leaf(here, -3600, ca.get(), ca_key.get());
  return out;
}

class HostileTlsServer {
 public:
  enum class Fault : std::uint8_t { kCertificate, kCutHandshake, kPlainAnswer };
  // The protocol's exchange before TLS on a new connection; false ends it.
  using Preamble = std::function<bool(int fd)>;

  HostileTlsServer(Preamble preamble, Fault fault, TlsIdentity identity = {}, std::string plain_answer = {})
      : preamble_(std::move(preamble)), fault_(fault), plain_(std::move(plain_answer)),
        listener_(listen_on_loopback(16, "hostile TLS server")) {
    // The TLS library writes to the socket itself: a client that hung up must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (fault_ == Fault::kCertificate) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO_free(cb);
      BIO* kb = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      const bool ok = ctx_ && cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx_, key) == 1;
      X509_free(cert);
      EVP_PKEY_free(key);
      hostile_detail::check(ok, "server identity");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileTlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_.fd);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  HostileTlsServer(const HostileTlsServer&) = delete;
  HostileTlsServer& operator=(const HostileTlsServer&) = delete;

  uint16_t port() const { return listener_.port; }
  // Connections that reached the fault (past the preamble).
  int faults() const { return faults_; }

  // A MySQL server's greeting that offers TLS, then the client's request for it.
  static Preamble mysql_greeting() {
    return [](int fd) {
      std::string payload;
      payload += '\x0a';
      payload += std::string("10.11.0-hostile") + '\0';
      payload += std::string("\x07\x00\x00\x00", 4);
      payload += "abcdefgh";
      payload += '\0';
      const uint32_t caps = 0x0000FFFFu;  // CLIENT_SSL (0x0800) among them
      payload += static_cast<char>(caps & 0xFF);
      payload += static_cast<char>((caps >> 8) & 0xFF);
      payload += '\x2d';
      payload += std::string("\x02\x00", 2);
      payload += std::string("\x0f\x80", 2);
      payload += '\x15';
      payload += std::string(10, '\0');
      payload += "ijklmnopqrst";
      payload += '\0';
      payload += std::string("mysql_native_password") + '\0';
      std::string packet;
      packet += static_cast<char>(payload.size() & 0xFF);
      packet += static_cast<char>((payload.size() >> 8) & 0xFF);
      packet += '\0';
      packet += '\0';
      packet += payload;
      if (!send_all(fd, packet)) return false;
      std::string request;
      return recv_exactly(fd, request, 4 + 32);
    };
  }
  // PostgreSQL's answer to SSLRequest: go ahead.
  static Preamble postgres_ssl_request() {
    return [](int fd) {
      std::string request;
      return recv_exactly(fd, request, 8) && send_all(fd, "S");
    };
  }
  static Preamble none() {
    return [](int) { return true; };
  }

  static bool send_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  static bool recv_exactly(int fd, std::string& out, size_t n) {
    out.resize(n);
    size_t at = 0;
    while (at < n) {
      const ssize_t got = ::recv(fd, out.data() + at, n - at, 0);
      if (got <= 0) return false;
      at += static_cast<size_t>(got);
    }
    return true;
  }

 private:
  void serve() {
    while (!stop_) {
      const int fd = accept_within(listener_.fd, 50);
      if (fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (preamble_(fd)) {
        ++faults_;
        fault(fd);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  void fault(int fd) {
    char hello[4096];
    switch (fault_) {
      case Fault::kCertificate: {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        (void)SSL_accept(ssl);  // the client refuses the certificate
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
      case Fault::kCutHandshake:
        // The client's hello, then the start of a server hello and nothing more.
        if (::recv(fd, hello, sizeof hello, 0) <= 0) return;
        (void)send_all(fd, std::string("\x16\x03\x03\x00\x5a\x02\x00\x00", 8));
        return;
      case Fault::kPlainAnswer:
        if (::recv(fd, hello, sizeof hello, 0) <= 0) return;
        (void)send_all(fd, plain_);
        return;
    }
  }

  Preamble preamble_;
  Fault fault_;
  std::string plain_;
  SSL_CTX* ctx_ = nullptr;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> faults_{0};
  std::thread thread_;  // last: it starts serving once the rest is ready
};

}  // namespace tessary::testing
