// The Secret Service behind the vault's four operations. Kept in a library of its own: the
// compile flags of libsecret do not match the shared precompiled header.
#include <libsecret/secret.h>

#include "vault/vault.hpp"

namespace tessary::vault {

namespace {

constexpr std::string_view kMissing =
    "The saved password is missing. Edit this connection and enter its password to restore it.";
constexpr std::string_view kUnreadable =
    "Credential storage could not read the saved password. Edit this connection and save a "
    "replacement password.";
constexpr std::string_view kWriteFailed =
    "Credential vault could not save the password. The connection was not saved; session-only "
    "access remains available.";
constexpr std::string_view kDeleteFailed =
    "Credential vault could not remove the saved password. Retry forgetting this connection.";

// Entry limits, the same on every platform: account name, target name (identifier + "." +
// service) in UTF-8 bytes, and the secret in UTF-16 code units.
constexpr size_t kMaxAccountBytes = 513;
constexpr size_t kMaxTargetBytes = 32767;
constexpr size_t kMaxSecretUnits = 1280;

// Items are found by service and account alone, whatever schema name stored them.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.tessary.desktop.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

bool within_entry_limits(std::string_view id, std::string_view service) {
  size_t target = id.size() + 1 + service.size();
  return id.size() <= kMaxAccountBytes && target >= 1 && target <= kMaxTargetBytes;
}

// UTF-16 code units of valid UTF-8 text, or none when it is not valid UTF-8.
std::optional<size_t> utf16_units(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

}  // namespace

Result<std::string> OsVault::read_secret(std::string_view credential_id) {
  if (!within_entry_limits(credential_id, service_)) return fail(std::string(kUnreadable));
  std::string account(credential_id);
  ErrorHolder err;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err.error, "service",
                                              service_.c_str(), "account", account.c_str(),
                                              nullptr);
  if (err.error) return fail(std::string(kUnreadable));
  if (!secret) return fail(std::string(kMissing));
  std::string out(secret);
  secret_password_free(secret);
  if (!utf16_units(out)) return fail(std::string(kUnreadable));
  return out;
}

Result<void> OsVault::write_secret(std::string_view credential_id, std::string_view secret) {
  auto units = utf16_units(secret);
  if (!within_entry_limits(credential_id, service_) || !units || *units > kMaxSecretUnits ||
      secret.find('\0') != std::string_view::npos) {
    return fail(std::string(kWriteFailed));
  }
  std::string account(credential_id), text(secret);
  std::string label = "tessary " + account;
  ErrorHolder err;
  gboolean ok = secret_password_store_sync(
      schema(), collection_ ? collection_->c_str() : SECRET_COLLECTION_DEFAULT, label.c_str(),
      text.c_str(), nullptr, &err.error, "service", service_.c_str(), "account", account.c_str(),
      nullptr);
  // The copy of the secret is wiped before it is freed.
  std::fill(text.begin(), text.end(), '\0');
  if (!ok || err.error) return fail(std::string(kWriteFailed));
  return {};
}

Result<void> OsVault::delete_secret(std::string_view credential_id) {
  if (!within_entry_limits(credential_id, service_)) return fail(std::string(kDeleteFailed));
  std::string account(credential_id);
  ErrorHolder err;
  // FALSE without an error means nothing was stored: that counts as deleted.
  secret_password_clear_sync(schema(), nullptr, &err.error, "service", service_.c_str(), "account",
                             account.c_str(), nullptr);
  if (err.error) return fail(std::string(kDeleteFailed));
  return {};
}

CredentialStorageStatus OsVault::storage_status() {
  return CredentialStorageStatus{
      "keychain", "Secret Service", true,
      "Saved connection passwords, passphrases, and AI API keys are encrypted by your operating "
      "system.",
      0};
}

}  // namespace tessary::vault
