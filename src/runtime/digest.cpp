/*
 * Hashes bytes with OpenSSL's SHA-256, in one call or in pieces through a context that the object
 * owns from construction to destruction; both ways share the same hexadecimal formatting.
 */
#include "runtime/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tessary::runtime {

namespace {

std::string hex_of(const unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char d : digest) {
    // High half first: the byte 0x4f gives '4' and then 'f'.
    out.push_back(kHex[d >> 4]);
    out.push_back(kHex[d & 0xF]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_of(digest);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int size = 0;
  // Finalizing ends the context's use, so no update or second hex may follow.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &size);
  return hex_of(digest);
}

}  // namespace tessary::runtime
