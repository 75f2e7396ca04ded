/*
 * Turns the JSON text of a credential set into a checked Credential. The reader first bounds the
 * size, then parses, collects the known members, and checks their contents only once both required
 * ones are present. Wiping is shared: the destructor and the signing code use the same function.
 */
#include "sources/aws/aws_credentials.hpp"

#include <openssl/crypto.h>

#include "wire/value.hpp"

namespace tessary::sources::aws {

namespace {

constexpr std::string_view kTooLarge = "AWS credential settings exceed 16 KiB.";
constexpr std::string_view kUnreadable =
    "Enter an AWS access key ID and secret access key, plus the session token for temporary credentials.";
constexpr std::string_view kMalformed =
    "AWS credentials contain invalid or oversized fields. Replace the full credential set without whitespace.";

bool is_key_id(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// The range 0x21 to 0x7E leaves out the space (0x20) and DEL (0x7F), so a secret pasted with a
// trailing blank or line break is refused.
bool is_visible(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

void wipe_secret(std::string& secret) {
  // OPENSSL_cleanse is used because a plain memset before release may be optimised away. It must
  // run before clear(), which sets the size to 0.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

Credential::~Credential() {
  wipe_secret(secret_access_key);
  if (session_token) wipe_secret(*session_token);
}

Result<Credential> read_aws_credentials(std::string_view text) {
  if (text.size() > kMaxCredentialTextBytes) return fail(std::string(kTooLarge));
  auto parsed = wire::parse_json(text);
  if (!parsed || !parsed->is_object()) return fail(std::string(kUnreadable));
  Credential credential;
  bool has_key = false;
  bool has_secret = false;
  // A string sessionToken is kept, while null leaves the optional empty, just as if the member
  // were absent. An unknown name or a wrong value type ends the read.
  for (auto& member : parsed->members()) {
    wire::Value& v = member.value;
    if (member.key == "accessKeyId" && v.is_string()) {
      credential.access_key_id = std::move(v.as_string());
      has_key = true;
    } else if (member.key == "secretAccessKey" && v.is_string()) {
      credential.secret_access_key = std::move(v.as_string());
      has_secret = true;
    } else if (member.key == "sessionToken" && (v.is_string() || v.is_null())) {
      if (v.is_string()) credential.session_token = std::move(v.as_string());
    } else {
      return fail(std::string(kUnreadable));
    }
  }
  if (!has_key || !has_secret) return fail(std::string(kUnreadable));
  // Empty strings count as present above and fail here: an accessKeyId of "" gives the malformed
  // sentence, not the unreadable one.
  if (!is_key_id(credential.access_key_id) || !is_visible(credential.secret_access_key, 256) ||
      (credential.session_token && !is_visible(*credential.session_token, 8192))) {
    return fail(std::string(kMalformed));
  }
  return credential;
}

}  // namespace tessary::sources::aws
