// BigQuery credentials: the credential JSON, the RS256 assertion, the token grants and the
// process-wide token cache.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>

#include "platform/http_client.hpp"
#include "runtime/clock.hpp"
#include "runtime/digest.hpp"
#include "runtime/poisonable_mutex.hpp"
#include "sources/warehouse/bigquery.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "wire/writer.hpp"

namespace tessary::engines::warehouse {

namespace {

// Requested in the service-account assertion; the refresh-token form sends no scope.
constexpr std::string_view kScope = "https://www.googleapis.com/auth/bigquery";
constexpr std::string_view kUnreadable =
    "Paste a service-account key JSON or the gcloud application-default credentials JSON.";

// The expiry is on the steady clock, so a change of the system time neither prolongs nor shortens
// a token's use. It already lies before the real end by the margin that
// fetch_bigquery_access_token subtracts.
struct CachedToken {
  std::string token;
  runtime::SteadyTime expiry;
};

using TokenCache = runtime::PoisonableMutex<std::map<std::string, CachedToken>>;
// Keyed by the SHA-256 of the credential text, so the map holds access tokens but no credentials.
// The hash covers the text as given: the same JSON with an extra line break at its end gets an
// entry of its own.
TokenCache& bigquery_token_cache() {
  static TokenCache cache;
  return cache;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// `service_account` tells which fields are filled: true for email, key and token_uri, false for
// the client ID, client secret and refresh token.
struct Credential {
  bool service_account = false;
  std::string client_email, private_key;
  std::optional<std::string> token_uri;
  std::string client_id, client_secret, refresh_token;
};

// Strings where required; token_uri may also be null.
std::optional<Credential> read_credential(std::string_view text) {
  auto doc = wire::parse_json(trim(text));
  if (!doc || !doc->is_object()) return std::nullopt;
  // Returns whether the member is acceptable, not whether it was found: an absent optional member
  // gives true and leaves `out` empty. Only a required, non-nullable member that returned true may
  // be dereferenced afterwards.
  auto str = [&](std::string_view key, bool required, bool nullable, std::optional<std::string>& out) {
    const wire::Value* v = doc->find(key);
    if (!v) return !required;
    if (v->is_null()) return nullable;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
  };
  std::optional<std::string> type;
  if (!str("type", true, false, type)) return std::nullopt;
  Credential c;
  if (*type == "service_account") {
    std::optional<std::string> email, key, uri;
    if (!str("client_email", true, false, email) || !str("private_key", true, false, key) ||
        !str("token_uri", false, true, uri)) {
      return std::nullopt;
    }
    c.service_account = true;
    c.client_email = std::move(*email);
    c.private_key = std::move(*key);
    c.token_uri = std::move(uri);
    return c;
  }
  if (*type == "authorized_user") {
    std::optional<std::string> id, secret, refresh;
    if (!str("client_id", true, false, id) || !str("client_secret", true, false, secret) ||
        !str("refresh_token", true, false, refresh)) {
      return std::nullopt;
    }
    c.client_id = std::move(*id);
    c.client_secret = std::move(*secret);
    c.refresh_token = std::move(*refresh);
    return c;
  }
  // Other credential types, such as external_account, are reported like unreadable text.
  return std::nullopt;
}

// -1 stands for every other character, including "=" (handled by the caller) and the "-" and "_"
// of the URL alphabet.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with required, canonical padding.
std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text is refused rather than decoded to nothing. Line breaks must be gone already, as
  // they would count as characters.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding may stand only in the third and fourth place of the last group; anywhere else "="
      // reaches base64_value and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[j] = base64_value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, of which padding leaves some unused; those must be zero.
    // "QQ==" gives 0x410000, the one byte "A". "QR==" gives 0x411000, whose low 16 bits are not
    // zero, so it is refused.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    if (pad == 2 && (n & 0xFFFF)) return std::nullopt;  // not canonical
    if (pad == 1 && (n & 0xFF)) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// The encoding that JWT parts need: "-" and "_" in place of "+" and "/", and no padding. Bytes are
// cast to unsigned first, as a negative char would spill its sign into the neighbouring bits.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A remainder of one byte becomes two characters and one of two bytes becomes three: "A" is
  // 0x410000 here and gives "QQ".
  if (bytes.size() - i == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Escapes names and values of a form body. A "+" has to become %2B, since form decoding would turn
// a bare one into a space; a space itself is sent as %20.
std::string form_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimised away.
// The string keeps its length and then holds overwritten bytes, so it must not be read again.
void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

// api_base has no slash at its end, since job_path adds "/projects/". token_url is at once the
// address of the sign-in, the audience of the assertion and the only token_uri accepted in a key
// file.
BigQueryEndpoints bigquery_default_endpoints() {
  return {"https://bigquery.googleapis.com/bigquery/v2", "https://oauth2.googleapis.com/token"};
}

// Unwraps the PEM text to DER, loads the RSA key from it and signs the encoded header and claims.
// The result has the compact JWT form header.claims.signature.
Result<std::string> sign_bigquery_jwt(std::string_view client_email, std::string_view private_key,
                                      std::string_view audience, uint64_t issued) {
  std::string body;
  size_t at = 0;
  // `<=` lets a text that ends in a line break run one more round with an empty line, in which
  // find returns npos and the loop ends.
  while (at <= private_key.size()) {
    size_t end = private_key.find('\n', at);
    std::string_view line = private_key.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Drops the BEGIN and END lines, whatever they name; the kind of key is judged from the
    // decoded bytes instead.
    if (line.substr(0, 5) != "-----") body.append(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  auto der = base64_decode(trim(body));
  cleanse(body);
  if (!der) return fail("The service-account private key is not valid PEM.");
  // d2i moves the pointer it is given, so it gets a separate one. The parsed structure does not
  // refer to the DER bytes, which can therefore be wiped before the key is used.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  if (info) PKCS8_PRIV_KEY_INFO_free(info);
  cleanse(*der);
  // A PKCS#1 key ("BEGIN RSA PRIVATE KEY") already fails the parse above, and an EC key in PKCS#8
  // fails the type test. Past this block `key` is owned here and freed once, after signing,
  // whether that worked or not.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    if (key) EVP_PKEY_free(key);
    return fail("The service-account private key is not a PKCS#8 RSA key.");
  }
  std::string claims;
  {
    wire::Writer w(claims);
    w.begin_object();
    w.key("iss");
    w.string(client_email);
    w.key("scope");
    w.string(kScope);
    w.key("aud");
    w.string(audience);
    w.key("iat");
    w.u64(issued);
    w.key("exp");
    // One hour, the longest life Google accepts for an assertion: issued at 1700000000, it expires
    // at 1700003600.
    w.u64(issued + 3600);
    w.end_object();
  }
  // The signature covers exactly these bytes, so the same string is signed and returned; encoding
  // the claims a second time could break the match.
  const std::string input = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims);
  std::string signature;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  // The first EVP_DigestSign has no buffer and only reports the largest possible size. The second
  // one signs and sets the real length, to which the signature is then cut.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    signature.resize(length);
  }
  if (ctx) EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return fail("Could not sign the service-account assertion.");
  return input + "." + base64url(signature);
}

// Looks in the cache first, otherwise trades the credential for a token and stores it. The lock is
// held for the lookup and again for the store, but not during the network exchange, so a slow
// sign-in does not block other connections. Two callers with the same new credential may therefore
// both sign in, and the later store replaces the earlier one.
Result<std::string> fetch_bigquery_access_token(platform::HttpClient& client, const BigQueryEndpoints& endpoints,
                                                const std::string& credential, const runtime::CancelWatcher* abort) {
  const std::string key = runtime::sha256_hex(credential);
  {
    auto guard = bigquery_token_cache().lock();
    if (!guard) return fail("Credential cache unavailable.");
    auto it = (*guard)->find(key);
    if (it != (*guard)->end() && runtime::steady_now() < it->second.expiry) return it->second.token;
  }
  auto c = read_credential(credential);
  if (!c) return fail(std::string(kUnreadable));
  std::string form;
  if (c->service_account) {
    // A missing or null token_uri is accepted. Any other address than the built-in one stops here,
    // before anything is signed or sent.
    if (c->token_uri && *c->token_uri != endpoints.token_url) {
      return fail("This service-account key names an unexpected token endpoint.");
    }
    // The assertion needs Unix time, hence the wall clock. A negative value must be refused, as
    // the cast to unsigned would turn it into a date far in the future. 1700000000123 ms becomes
    // 1700000000 s.
    const int64_t now_ms = runtime::wall_now_ms();
    if (now_ms < 0) return fail("System clock is invalid.");
    auto assertion = sign_bigquery_jwt(c->client_email, c->private_key, endpoints.token_url, static_cast<uint64_t>(now_ms / 1000));
    // Before the error check, so the key is wiped whether the signing worked or not.
    cleanse(c->private_key);
    if (!assertion) return fail(std::move(assertion.error()));
    form = "grant_type=" + form_escape("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + form_escape(*assertion);
  } else {
    form = "grant_type=refresh_token&client_id=" + form_escape(c->client_id) + "&client_secret=" +
           form_escape(c->client_secret) + "&refresh_token=" + form_escape(c->refresh_token);
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = std::move(form);
  auto reply = cloud_exchange(client, request, abort);
  // The body holds the assertion or the refresh token and client secret, so it is wiped before any
  // of the returns below.
  cleanse(request.body);
  if (!reply) {
    if (reply.error() == ExchangeFailure::kUnreached || reply.error() == ExchangeFailure::kCancelled) {
      return fail("Google sign-in could not be reached.");
    }
    return fail(body_failure_sentence("Google sign-in", reply.error()));
  }
  auto doc = wire::parse_json(reply->body, wire::ParseOptions{.refuse_duplicate_keys = false});
  // The raw reply contains the access token; from here on only the parsed document and the status
  // are used.
  cleanse(reply->body);
  const wire::Value* root = doc && doc->is_object() ? &*doc : nullptr;
  const wire::Value* token = root ? root->find("access_token") : nullptr;
  // A 200 without a string token fails as well. The sentences below carry the status at most,
  // never text from the reply.
  if (reply->status != 200 || !token || !token->is_string()) {
    const wire::Value* error = root ? root->find("error") : nullptr;
    if (error && error->is_string() && error->as_string() == "invalid_grant") {
      return fail("Google rejected the credential. Create a new key or run `gcloud auth application-default login` again.");
    }
    return fail("Google sign-in failed (HTTP " + std::to_string(reply->status) + ").");
  }
  // Used when the reply gives no usable lifetime: one hour less a 60-second margin, so that a
  // cached token is not handed out just before it ends.
  std::chrono::seconds lifetime(3540);
  if (const wire::Value* expires = root->find("expires_in"); expires && expires->is_number()) {
    auto info = wire::classify_number(expires->number_text());
    if (info.kind == wire::NumberInfo::kPositive) {
      // 3599 gives 3539 seconds. Below 60 the subtraction would wrap around, so the lifetime is 0:
      // the token serves this call, but the next lookup no longer takes it.
      lifetime = std::chrono::seconds(info.u < 60 ? 0 : std::min<uint64_t>(info.u - 60, uint64_t{1} << 40));
    }
  }
  std::string out = token->as_string();
  auto guard = bigquery_token_cache().lock();
  if (!guard) return fail("Credential cache unavailable.");
  (**guard)[key] = CachedToken{out, runtime::steady_now() + lifetime};
  return out;
}

}  // namespace tessary::engines::warehouse
