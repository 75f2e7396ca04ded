// Certificates, keys and PKCS#12 files made in memory for TLS tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace tessary::testing {

struct Pki {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

inline std::shared_ptr<EVP_PKEY> ec_key() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null); a CA when `ca`.
inline Pki make_cert(const std::string& cn, const Pki* issuer, bool ca) {
  Pki out{ec_key(), std::shared_ptr<X509>(X509_new(), X509_free)};
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                            ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

inline std::string cert_pem(const Pki& p) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, p.cert.get());
  char* d;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string key_pem(const Pki& p) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, p.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

inline std::string p12_bytes(const Pki& p, const std::string& password) {
  PKCS12* p12 = PKCS12_create(password.c_str(), "client", p.key.get(), p.cert.get(), nullptr, 0,
                              0, 0, 0, 0);
  BIO* b = BIO_new(BIO_s_mem());
  i2d_PKCS12_bio(b, p12);
  char* d;
  long n = BIO_get_mem_data(b, &d);
  std::string s(d, static_cast<size_t>(n));
  BIO_free(b);
  PKCS12_free(p12);
  return s;
}

// A CA read from PEM files (the test services' CA).
inline Pki load_pki(const std::string& cert_path, const std::string& key_path) {
  Pki out;
  if (FILE* f = std::fopen(cert_path.c_str(), "r")) {
    out.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(key_path.c_str(), "r")) {
    out.key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(f);
  }
  return out;
}

}  // namespace tessary::testing
