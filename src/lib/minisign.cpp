/*
 * Turns minisign key text into a MinisignKey and checks data and signature text against such a
 * key. Both public functions start libsodium first, then strip an optional base64 layer with
 * unwrap. Each decoded field has its length checked before its bytes are read. Verification
 * succeeds only after two signature checks, one over the data and one over the trusted comment.
 */
#include "lib/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tessary::updates {

namespace {

constexpr size_t kKeyBytes = 2 + 8 + 32;        // algorithm, key id, Ed25519 public key
constexpr size_t kSignatureBytes = 2 + 8 + 64;  // algorithm, key id, Ed25519 signature
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init returns 0 on the first start, 1 when already started and -1 on failure. The static
  // keeps the first answer for the whole process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<uint8_t>> base64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Decoded data is shorter than its base64 text, so a buffer of the text's size is large enough.
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  // With no ignore set and no end pointer, libsodium rejects a stray space or line break, so
  // callers trim first.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b":
// the final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A value given either as minisign's own text (starting with its comment line) or as that text
// in base64.
std::string unwrap(std::string_view text) {
  if (text.starts_with("untrusted comment:")) return std::string(text);
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
    trimmed.remove_suffix(1);
  if (auto decoded = base64(trimmed)) {
    std::string inner(decoded->begin(), decoded->end());
    // A bare key line also decodes as base64, but its bytes do not start with the comment, so it
    // falls through and is returned unchanged.
    if (inner.starts_with("untrusted comment:")) return inner;
  }
  return std::string(text);
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  if (!sodium_ready()) return fail("the signature library could not start");
  std::string unwrapped = unwrap(text);
  std::string_view key_line = unwrapped;
  if (key_line.starts_with("untrusted comment:")) {
    auto lines = lines_of(unwrapped);
    if (lines.size() < 2) return fail("the public key has no key line");
    key_line = lines[1];
  }
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == ' ')) key_line.remove_suffix(1);
  auto bytes = base64(key_line);
  // The size test comes before the indexing, so short input never reaches bytes 0 and 1.
  if (!bytes || bytes->size() != kKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("the public key is not a minisign Ed25519 key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  // The key starts at byte 10, after 2 algorithm bytes and 8 key id bytes.
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

Result<void> verify_minisign(const MinisignKey& key, std::string_view signature, std::string_view data) {
  if (!sodium_ready()) return fail("the signature library could not start");
  std::string text = unwrap(signature);
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix))
    return fail("the signature is not in minisign form");
  auto sig = base64(lines[1]);
  auto global = base64(lines[3]);
  // The second signature is a bare 64 bytes, without algorithm or key id.
  if (!sig || sig->size() != kSignatureBytes || !global || global->size() != 64)
    return fail("the signature cannot be decoded");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("the signature algorithm is not supported");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return fail("the signature was made with another key");

  // Points into the buffer of sig, which must stay alive and unchanged until the end.
  const uint8_t* ed_sig = sig->data() + 10;
  int rc = 0;
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(ed_sig, digest.data(), digest.size(), key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(ed_sig, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     key.public_key.data());
  }
  if (rc != 0) return fail("the signature does not match the data");

  // The trusted comment is bound to the signature: its own signature covers both.
  std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The signed message is the 64 signature bytes followed by the comment without its prefix, so a
  // 6-byte comment gives 70 bytes.
  std::vector<uint8_t> signed_comment(ed_sig, ed_sig + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.public_key.data()) != 0)
    return fail("the trusted comment does not match its signature");
  return {};
}

}  // namespace tessary::updates
