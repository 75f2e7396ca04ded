// Digests of bytes for fingerprints and change checks (not for secrets).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tessary::runtime {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes fed in pieces (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; call once, after the last update.
  std::string hex();

 private:
  void* ctx_;
};

}  // namespace tessary::runtime
