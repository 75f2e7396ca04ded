// Verification of minisign signatures (Ed25519 through libsodium), for the updater.
//
// Accepts both signature algorithms: "Ed" (the file itself is signed) and "ED" (its BLAKE2b-512
// digest is signed), and always checks the signature over the trusted comment as well.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::updates {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// Reads a public key given as the key line ("RW..."), as the text of a minisign .pub file, or as
// that text encoded in base64 (the updater configuration's form).
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Verifies `data` against a signature given as the text of a .minisig file or as that text
// encoded in base64. The failure is a short reason, for logs.
Result<void> verify_minisign(const MinisignKey& key, std::string_view signature, std::string_view data);

}  // namespace tessary::updates
