// What the settings show and the model provider keys: `settings_get`, saving a provider profile
// with its key (in the vault, or for this run only), forgetting a provider's key, and finding the
// key a model request may use.
//
// Locks: the settings lock for the whole of each operation, the lock of the session provider
// keys inside it (never the other way round); the connection lock only inside the settings load
// and save. Vault calls run under the settings lock.
// Keys read from the vault are kept in memory by their vault identifier (an identifier names one
// key for good: a new key gets a new one), so that results can be checked for them without the
// vault each time.
// Never: returns a key to the frontend; writes a key into the settings document (only vault
// identifiers); hands a saved key to an endpoint other than the one it was saved for; passes a
// vault failure sentence on (each step has its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "settings/settings.hpp"
#include "workspace/workspace.hpp"

namespace tessary::settings {

// The argument of `provider_save`.
struct SaveProfile {
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;
  std::string api_key;  // empty: no new key
  bool remember_key = false;
  friend bool operator==(const SaveProfile&, const SaveProfile&) = default;
};

struct ProfileView {
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;
  bool has_key = false;
  std::string key_storage;  // "vault", "session" or "none"
};

struct SettingsView {
  Preferences preferences;
  std::string active_provider;
  std::vector<ProfileView> profiles;
  vault::CredentialStorageStatus credential_storage;
};

// The JSON record of the vault's status, as `credential_storage_status` replies it.
std::string write_credential_storage_status(const vault::CredentialStorageStatus& status);
// The JSON reply of `settings_get`.
std::string write_settings_view(const SettingsView& view);

Result<SettingsView> settings_get(workspace::WorkspaceStore& store);

// The body of `provider_save`.
Result<void> save_provider(workspace::WorkspaceStore& store, const SaveProfile& input);
Result<void> provider_forget(workspace::WorkspaceStore& store, std::string_view provider);
// The key for a model request to the provider at `base_url` (the request's own): the key of this
// run, else the vault's; empty when the profile has none.
Result<std::string> resolve_provider_api_key(workspace::WorkspaceStore& store, std::string_view provider,
                                             const std::optional<std::string>& base_url);
// The key a model listing without a key of its own uses: that of the first saved profile of the
// provider (for "compatible" only one with the same base URL, both absent counting as equal),
// through resolve_provider_api_key; the empty key when no profile matches. Changes nothing.
Result<std::string> saved_listing_key(workspace::WorkspaceStore& store, std::string_view provider,
                                      const std::optional<std::string>& base_url);

// Every key a result of the model's SQL or of an MCP tool must not show: the keys of this run,
// those the vault keeps for the profiles (retired ones still pending deletion included) and those
// the requests of this process carried (providers::sent_keys), as providers::result_mask_keys
// keeps them. A vault entry that cannot be read is left out; what this process read of it before
// is still in. Changes nothing.
Result<std::vector<std::string>> provider_keys_for_masking(workspace::WorkspaceStore& store);

}  // namespace tessary::settings

namespace tessary::wire {
// Object form only; unknown keys refused.
TESSARY_WIRE_RECORD(settings::SaveProfile);
}  // namespace tessary::wire
