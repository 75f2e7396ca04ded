#include "sources/postgres/tls/postgres_tls.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "sources/trust_files.hpp"

namespace tessary::postgres_tls {

namespace {

constexpr size_t kMaxBundleBytes = 65536;
constexpr size_t kMaxBundleCertificates = 128;
constexpr size_t kMaxIdentityPasswordBytes = 4096;
constexpr off_t kMaxIdentityFileBytes = 1048576;
constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";
constexpr std::string_view kBegin = "-----BEGIN";
constexpr std::string_view kFolderStem = "tessary-tls";

constexpr const char* kInvalidPem = "Invalid PEM CA certificate.";
constexpr const char* kBundleCount = "CA bundle must contain 1\u2013128 PEM certificates.";
constexpr const char* kBundleSize = "PEM CA certificate bundle exceeds 64 KiB.";
constexpr const char* kTlsInit = "TLS initialization failed.";
constexpr const char* kIdentityRead = "Client certificate file could not be read.";
constexpr const char* kIdentityFile = "Client certificate must be a regular file no larger than 1 MiB.";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One PEM certificate from `block`; null when it holds none.
X509Ptr decode_certificate(std::string_view block) {
  Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

std::string encode_certificate(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Splits at every "-----BEGIN"; text before the first one is ignored.
std::vector<std::string_view> begin_blocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  size_t at = text.find(kBegin);
  while (at != std::string_view::npos) {
    size_t next = text.find(kBegin, at + kBegin.size());
    blocks.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
    at = next;
  }
  return blocks;
}

// Whether the system trust file holds at least one usable certificate; unparsable entries are
// skipped.
bool has_system_root(std::string_view roots) {
  for (auto block : begin_blocks(roots)) {
    if (decode_certificate(block)) return true;
  }
  return false;
}

// The bundle as certificates, the strict way: certificate blocks separated by white space only.
Result<std::vector<X509Ptr>> read_strict_bundle(std::string_view bundle) {
  std::vector<X509Ptr> certs;
  std::string_view rest = connection_transport::trim_white_space(bundle);
  while (!rest.empty()) {
    if (!rest.starts_with(kBeginCertificate)) return fail(kInvalidPem);
    size_t end = rest.find(kEndCertificate, kBeginCertificate.size());
    if (end == std::string_view::npos) return fail(kInvalidPem);
    size_t stop = end + kEndCertificate.size();
    auto cert = decode_certificate(rest.substr(0, stop));
    if (!cert) return fail(kInvalidPem);
    certs.push_back(std::move(cert));
    if (certs.size() > kMaxBundleCertificates) return fail(kBundleCount);
    rest = connection_transport::trim_white_space(rest.substr(stop));
  }
  return certs;
}

// The bundle as certificates, the lenient way: every "-----BEGIN" block must be a certificate.
Result<std::vector<X509Ptr>> read_bundle_blocks(std::string_view bundle) {
  std::vector<X509Ptr> certs;
  for (auto block : begin_blocks(bundle)) {
    auto cert = decode_certificate(block);
    if (!cert) return fail(kInvalidPem);
    certs.push_back(std::move(cert));
  }
  if (certs.empty() || certs.size() > kMaxBundleCertificates) return fail(kBundleCount);
  return certs;
}

// The bundle's certificates, re-encoded as PEM, or the reader's sentence. The outcome depends on
// the text alone and decoding costs OpenSSL ~150 µs a certificate, so it is kept per text (a
// few texts are in use at once; the table starts over when it is full).
Result<std::string> read_bundle_pem(const std::string& text, bool strict) {
  static std::mutex mu;
  static auto* known = new std::unordered_map<std::string, Result<std::string>>;
  constexpr size_t kMaxKnown = 32;
  std::string key = (strict ? "strict\n" : "blocks\n") + text;
  {
    std::lock_guard lock(mu);
    if (auto it = known->find(key); it != known->end()) return it->second;
  }
  Result<std::string> pem = std::string();
  auto certs = strict ? read_strict_bundle(text) : read_bundle_blocks(text);
  if (!certs) {
    pem = fail(certs.error());
  } else {
    for (const auto& cert : *certs) {
      std::string one = encode_certificate(cert.get());
      if (one.empty()) {
        pem = fail(kInvalidPem);
        break;
      }
      *pem += one;
    }
  }
  std::lock_guard lock(mu);
  if (known->size() >= kMaxKnown) known->clear();
  known->emplace(std::move(key), pem);
  return pem;
}

bool has_bundle(const ConnectionInput& input) {
  return input.ca_certificate && !connection_transport::is_blank(*input.ca_certificate);
}

}  // namespace

// Assembles a connector; on any failure the folder written so far goes with it.
class ConnectorBuilder {
 public:
  PostgresTlsConnector c;

  void param(std::string key, std::string value) {
    c.params_.emplace_back(std::move(key), std::move(value));
  }
  void set_verified(bool v) { c.verified_ = v; }

  // Writes `data` as `name` in the connector's private folder; returns its path.
  Result<std::string> file(const char* name, std::string_view data) {
    if (c.folder_.empty()) {
      c.folder_ = sources::make_private_folder(kFolderStem);
      if (c.folder_.empty()) return fail(kTlsInit);
    }
    std::string path = c.folder_ + "/" + name;
    if (!sources::write_private_file(path, data)) return fail(kTlsInit);
    return path;
  }

  // sslrootcert: the system file itself when there is nothing to add, else one combined file of
  // the system roots (as they are) and the bundle's certificates, shared with every session of the
  // same trust set. A connector with a folder of its own (for a client identity) gets a link to
  // it there, so that all of its files lie together. The bundle's certificates alone are offered
  // as the narrow trust set (see narrow_roots()).
  Result<void> roots(const std::string& bundle_pem) {
    if (bundle_pem.empty()) {
      param("sslrootcert", sources::system_roots_path());
      return {};
    }
    auto narrow = sources::private_ca_trust_file(bundle_pem);
    if (!narrow) return fail(kTlsInit);
    auto combined = sources::combined_trust_file(bundle_pem);
    if (!combined) return fail(kTlsInit);
    c.narrow_roots_ = *narrow;
    param("sslrootcert", *combined);
    return {};
  }

  // Moves the shared trust file into the connector's own folder, as a link (a copy where a link
  // cannot be made).
  Result<void> keep_roots_in_folder() {
    for (auto& [k, v] : c.params_) {
      if (k != "sslrootcert" || c.narrow_roots_.empty()) continue;
      if (c.folder_.empty()) {
        c.folder_ = sources::make_private_folder(kFolderStem);
        if (c.folder_.empty()) return fail(kTlsInit);
      }
      std::string own = c.folder_ + "/root.crt";
      if (::link(v.c_str(), own.c_str()) != 0) {
        std::ifstream in(v, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!in || !sources::write_private_file(own, ss.str())) return fail(kTlsInit);
      }
      v = own;
    }
    return {};
  }
};

PostgresTlsConnector::PostgresTlsConnector(PostgresTlsConnector&& o) noexcept
    : params_(std::move(o.params_)),
      verified_(o.verified_),
      folder_(std::exchange(o.folder_, std::string())),
      narrow_roots_(std::move(o.narrow_roots_)) {}

PostgresTlsConnector& PostgresTlsConnector::operator=(PostgresTlsConnector&& o) noexcept {
  if (this != &o) {
    remove_files();
    params_ = std::move(o.params_);
    verified_ = o.verified_;
    folder_ = std::exchange(o.folder_, std::string());
    narrow_roots_ = std::move(o.narrow_roots_);
  }
  return *this;
}

PostgresTlsConnector::~PostgresTlsConnector() { remove_files(); }

void PostgresTlsConnector::remove_files() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  folder_.clear();
}

std::string system_roots_identity() { return sources::system_roots_identity(); }

Result<ClientIdentity> load_client_identity(const ClientIdentityInput& input) {
  if (auto r = connection_transport::validate_path_setting(input.path, "Client certificate path");
      !r) {
    return fail(r.error());
  }
  if (input.password.size() > kMaxIdentityPasswordBytes) {
    return fail("Client certificate password exceeds 4096 bytes.");
  }
  struct stat st;
  if (::stat(input.path.c_str(), &st) != 0) return fail(kIdentityRead);
  // Only a regular file is opened: a FIFO or a device could block or never end.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxIdentityFileBytes) return fail(kIdentityFile);
  int fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(kIdentityRead);
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return fail(kIdentityFile);
  }
  std::string bytes;
  bytes.resize(static_cast<size_t>(std::min<off_t>(opened.st_size, kMaxIdentityFileBytes)) + 1);
  size_t got = 0;
  bool read_failed = false;
  while (got <= static_cast<size_t>(kMaxIdentityFileBytes)) {
    if (got == bytes.size()) bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxIdentityFileBytes + 1));
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == bytes.size() && bytes.size() == static_cast<size_t>(kMaxIdentityFileBytes) + 1) break;
  }
  ::close(fd);
  if (read_failed) return fail(kIdentityRead);
  if (got > static_cast<size_t>(kMaxIdentityFileBytes)) return fail(kIdentityFile);
  bytes.resize(got);

  const char* loaded = "Client certificate identity could not be loaded.";
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  std::unique_ptr<PKCS12, P12Free> p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
  if (!p12) {
    ERR_clear_error();
    return fail(loaded);
  }
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_chain = nullptr;
  int ok = PKCS12_parse(p12.get(), input.password.c_str(), &raw_key, &raw_cert, &raw_chain);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw_key);
  X509Ptr cert(raw_cert);
  std::unique_ptr<STACK_OF(X509), StackFree> chain(raw_chain);
  ERR_clear_error();
  if (ok != 1 || !key || !cert) return fail(loaded);

  ClientIdentity identity;
  identity.certificate_chain_pem = encode_certificate(cert.get());
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    identity.certificate_chain_pem += encode_certificate(sk_X509_value(chain.get(), i));
  }
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return fail(loaded);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(key_bio.get(), &data);
  identity.private_key_pem.assign(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  if (identity.certificate_chain_pem.empty()) return fail(loaded);
  return identity;
}

Result<PostgresTlsConnector> build_postgres_tls(const ConnectionInput& input) {
  bool supabase = input.managed_profile &&
                  input.managed_profile->provider == wire::ManagedProvider::kSupabase;
  if (input.source != wire::Source::kPostgres || !supabase || !input.tls) {
    return fail("Supabase connections require verified TLS.");
  }
  if (input.client_identity) {
    return fail("Supabase connections do not support PKCS#12 client certificates.");
  }
  std::string bundle;
  if (has_bundle(input)) {
    if (input.ca_certificate->size() > kMaxBundleBytes) return fail(kBundleSize);
    auto read = read_bundle_pem(*input.ca_certificate, /*strict=*/true);
    if (!read) return fail(read.error());
    bundle = std::move(*read);
  }
  if (bundle.empty() && !has_system_root(sources::read_system_roots())) {
    return fail("No trusted CA certificates could be loaded for Supabase TLS.");
  }
  ConnectorBuilder b;
  b.set_verified(true);
  b.param("sslmode", "verify-full");
  if (auto r = b.roots(bundle); !r) return fail(r.error());
  b.param("sslsni", "1");
  b.param("ssl_min_protocol_version", "TLSv1.2");
  b.param("ssl_max_protocol_version", "TLSv1.3");
  return std::move(b.c);
}

Result<PostgresTlsConnector> load_ca_bundle(const ConnectionInput& input) {
  std::string bundle;
  if (has_bundle(input)) {
    if (input.ca_certificate->size() > kMaxBundleBytes) return fail(kBundleSize);
    auto read = read_bundle_pem(*input.ca_certificate, /*strict=*/false);
    if (!read) return fail(read.error());
    bundle = std::move(*read);
  }
  std::optional<ClientIdentity> identity;
  if (input.client_identity) {
    if (!input.tls) return fail("A client TLS identity requires verified TLS.");
    auto loaded = load_client_identity(*input.client_identity);
    if (!loaded) return fail(loaded.error());
    identity = std::move(*loaded);
  }
  ConnectorBuilder b;
  if (!input.tls) {
    b.param("sslmode", "disable");
    return std::move(b.c);
  }
  b.set_verified(true);
  b.param("sslmode", "verify-full");
  if (auto r = b.roots(bundle); !r) return fail(r.error());
  b.param("sslsni", "1");
  b.param("ssl_min_protocol_version", "TLSv1.2");
  if (identity) {
    if (auto kept = b.keep_roots_in_folder(); !kept) return fail(kept.error());
    auto cert = b.file("client.crt", identity->certificate_chain_pem);
    auto key = cert ? b.file("client.key", identity->private_key_pem) : cert;
    OPENSSL_cleanse(identity->private_key_pem.data(), identity->private_key_pem.size());
    if (!cert) return fail(cert.error());
    if (!key) return fail(key.error());
    b.param("sslcert", *cert);
    b.param("sslkey", *key);
  }
  return std::move(b.c);
}

Result<PostgresTlsConnector> postgres_tls_for(const ConnectionInput& input) {
  if (input.source == wire::Source::kPostgres && input.managed_profile &&
      input.managed_profile->provider == wire::ManagedProvider::kSupabase) {
    return build_postgres_tls(input);
  }
  return load_ca_bundle(input);
}

}  // namespace tessary::postgres_tls
