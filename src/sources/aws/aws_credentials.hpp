// The AWS credential set that AWS-signed connections keep as JSON text in their secret.
//
// `read_aws_credentials` is local and pure: nothing is sent, logged or stored, and no sentence
// repeats any part of the text. A Credential wipes its secret bytes when it is destroyed; callers
// keep it only for the validation or the read that made it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::sources::aws {

inline constexpr std::size_t kMaxCredentialTextBytes = 16384;

struct Credential {
  std::string access_key_id;                 // 1-128 ASCII letters and digits
  std::string secret_access_key;             // 1-256 bytes of 0x21-0x7E
  std::optional<std::string> session_token;  // temporary credentials only: 1-8,192 bytes of 0x21-0x7E

  Credential() = default;
  Credential(const Credential&) = default;
  Credential(Credential&&) noexcept = default;
  Credential& operator=(const Credential&) = default;
  Credential& operator=(Credential&&) noexcept = default;
  ~Credential();
};

// The JSON object {accessKeyId, secretAccessKey, sessionToken?} read strictly (no other member,
// none twice, string values, sessionToken may be null), at most 16 KiB, every member checked.
Result<Credential> read_aws_credentials(std::string_view text);

// Overwrites the bytes of a secret before its memory is released.
void wipe_secret(std::string& secret);

}  // namespace tessary::sources::aws
