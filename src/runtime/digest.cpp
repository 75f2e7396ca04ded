#include "runtime/digest.hpp"

#include <openssl/sha.h>

namespace tessary::runtime {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char d : digest) {
    out.push_back(kHex[d >> 4]);
    out.push_back(kHex[d & 0xF]);
  }
  return out;
}

}  // namespace tessary::runtime
