/*
 * Makes random version-4 UUIDs and checks whether a text has the shape of a UUID. The check looks
 * at length, digits and punctuation, and does not look at version or variant bits.
 */
#include "runtime/uuid.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

namespace tessary::runtime {

std::string new_uuid_v4() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  // The high four bits become the version, 4: 0xFF turns into 0x4F.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become the variant, 10: 0xFF turns into 0xBF, so this digit is 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

namespace {
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool hyphenated(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}
}  // namespace

bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) {
    for (char c : t) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated(t.substr(1, 36));
  // 9 characters of prefix plus the 36 of the hyphenated form.
  if (t.size() == 45) {
    std::string_view prefix = t.substr(0, 9);
    std::string lower;
    for (char c : prefix) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lower == "urn:uuid:" && hyphenated(t.substr(9));
  }
  return hyphenated(t);
}

}  // namespace tessary::runtime
