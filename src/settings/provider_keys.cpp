#include "settings/provider_keys.hpp"

#include <map>
#include <mutex>

#include "providers/providers.hpp"
#include "providers/result_mask.hpp"
#include "runtime/uuid.hpp"
#include "wire/record.hpp"
#include "wire/writer.hpp"

namespace tessary::wire {

namespace {
constexpr FieldDesc kSaveProfileFields[] = {
    field<&settings::SaveProfile::provider>("provider"),
    field<&settings::SaveProfile::model>("model"),
    field<&settings::SaveProfile::base_url>("baseUrl", Presence::kNullable),
    field<&settings::SaveProfile::api_key>("apiKey"),
    field<&settings::SaveProfile::remember_key>("rememberKey"),
};
constexpr RecordDesc kSaveProfile{"SaveProfile", kSaveProfileFields, UnknownKeys::kRefuse,
                                  Forms::kObjectOnly};
}  // namespace

TESSARY_WIRE_DEFINE_RECORD(settings::SaveProfile, kSaveProfile)

}  // namespace tessary::wire

namespace tessary::settings {

namespace {

constexpr std::string_view kSessionUnavailable = "Session credentials unavailable.";

std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

bool key_required(std::string_view provider) {
  return provider == "openai" || provider == "claude" || provider == "gemini";
}

// A value an HTTP header can carry: tab, visible ASCII and space, and bytes of 128 and above.
bool valid_header_value(std::string_view key) {
  for (unsigned char c : key) {
    if (!(c == '\t' || (c >= 32 && c <= 126) || c >= 128)) return false;
  }
  return true;
}

std::vector<StoredProfile>::iterator find_profile(Document& doc, std::string_view provider) {
  return std::find_if(doc.profiles.begin(), doc.profiles.end(),
                      [&](const StoredProfile& p) { return p.profile.provider == provider; });
}

// Deletes this provider's retired vault keys in order; false at the first that fails.
bool delete_retired(vault::CredentialVault& vault, const Document& doc, std::string_view provider) {
  for (const auto& [name, id] : doc.retired_credentials) {
    if (name == provider && !vault.delete_secret(id)) return false;
  }
  return true;
}

void drop_retired(Document& doc, std::string_view provider) {
  std::erase_if(doc.retired_credentials, [&](const auto& r) { return r.first == provider; });
}

// Keys read from or written to the vault, by their vault identifier.
std::mutex g_vault_keys_mutex;
std::map<std::string, std::string, std::less<>> g_vault_keys;

void remember_vault_key(std::string_view id, std::string_view key) {
  std::lock_guard lock(g_vault_keys_mutex);
  g_vault_keys.insert_or_assign(std::string(id), std::string(key));
}

std::optional<std::string> remembered_vault_key(std::string_view id) {
  std::lock_guard lock(g_vault_keys_mutex);
  auto it = g_vault_keys.find(id);
  if (it == g_vault_keys.end()) return std::nullopt;
  return it->second;
}

// The vault's key of `id`, from memory when it was read before.
Result<std::string> read_vault_key(vault::CredentialVault& vault, std::string_view id) {
  if (auto known = remembered_vault_key(id)) return std::move(*known);
  auto key = vault.read_secret(id);
  if (key) remember_vault_key(id, *key);
  return key;
}

std::string key_storage(const StoredProfile& p, const workspace::WorkspaceStore::ProviderKeys& keys) {
  if (p.credential_id) return "vault";
  if (keys.contains(p.profile.provider)) return "session";
  return "none";
}

}  // namespace

std::string write_credential_storage_status(const vault::CredentialStorageStatus& s) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("backend");
  w.string(s.backend);
  w.key("label");
  w.string(s.label);
  w.key("encryptedAtRest");
  w.boolean(s.encrypted_at_rest);
  w.key("detail");
  w.string(s.detail);
  w.key("legacyFileCount");
  w.u64(s.legacy_file_count);
  w.end_object();
  return out;
}

std::string write_settings_view(const SettingsView& view) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("preferences");
  wire::write(w, view.preferences);
  w.key("activeProvider");
  w.string(view.active_provider);
  w.key("profiles");
  w.begin_array();
  for (const auto& p : view.profiles) {
    w.begin_object();
    w.key("provider");
    w.string(p.provider);
    w.key("model");
    w.string(p.model);
    w.key("baseUrl");
    if (p.base_url) w.string(*p.base_url);
    else w.null();
    w.key("hasKey");
    w.boolean(p.has_key);
    w.key("keyStorage");
    w.string(p.key_storage);
    w.end_object();
  }
  w.end_array();
  w.key("credentialStorage");
  w.raw(write_credential_storage_status(view.credential_storage));
  w.end_object();
  return out;
}

Result<SettingsView> settings_get(workspace::WorkspaceStore& store) {
  try {
    SettingsView view;
    {
      auto settings_guard = store.settings_lock().lock();
      if (!settings_guard) return error(kSettingsUnavailable);
      auto doc = load_app_settings(store);
      if (!doc) return std::unexpected(doc.error());
      auto keys = store.session_provider_keys().lock();
      if (!keys) return error(kSessionUnavailable);
      if (!store.vault()) return error(kSettingsUnavailable);
      view.preferences = doc->preferences;
      view.active_provider = doc->active_provider;
      for (const auto& p : doc->profiles) {
        std::string storage = key_storage(p, **keys);
        view.profiles.push_back(ProfileView{p.profile.provider, p.profile.model,
                                            p.profile.base_url, storage != "none", storage});
      }
    }
    // The vault's status may ask the keyring over D-Bus: no lock of the settings is held then.
    view.credential_storage = store.vault()->storage_status();
    return view;
  } catch (...) {
    return error(kSettingsUnavailable);
  }
}

Result<void> save_provider(workspace::WorkspaceStore& store, const SaveProfile& input) {
  if (workspace::trim_unicode(input.model).empty() || input.model.size() > 200 ||
      input.api_key.size() > 1024) {
    return error("Choose a model and a key within the limits.");
  }
  if (auto e = providers::resolve_provider_endpoint(input.provider, input.base_url, input.model); !e) {
    return std::unexpected(e.error());
  }
  try {
    auto settings_guard = store.settings_lock().lock();
    if (!settings_guard) return error(kSettingsUnavailable);
    auto doc = load_app_settings(store);
    if (!doc) return std::unexpected(doc.error());
    if (!store.vault()) return error(kSettingsUnavailable);
    vault::CredentialVault& vault = *store.vault();
    if (!delete_retired(vault, *doc, input.provider)) {
      return error("Previous provider key cleanup is pending. Retry Forget key before saving.");
    }
    drop_retired(*doc, input.provider);
    auto profile = find_profile(*doc, input.provider);
    if (profile == doc->profiles.end()) return error("Unknown provider.");
    const bool endpoint_unchanged = profile->profile.base_url == input.base_url;

    auto keys = store.session_provider_keys().lock();
    if (!keys) return error(kSessionUnavailable);
    std::string key;
    if (!input.api_key.empty()) {
      key = std::string(workspace::trim_unicode(input.api_key));
    } else if (endpoint_unchanged) {
      if (auto it = (*keys)->find(input.provider); it != (*keys)->end()) {
        key = it->second;
      } else if (profile->credential_id) {
        auto saved = read_vault_key(vault, *profile->credential_id);
        if (!saved) return error("Saved key unavailable. Re-enter it before saving.");
        key = std::move(*saved);
      }
    }
    if (key_required(input.provider) && workspace::trim_unicode(key).empty()) {
      return error("Enter this provider's API key.");
    }
    if (!key.empty() && !valid_header_value(key)) {
      return error("API key contains invalid header characters.");
    }
    const std::optional<std::string> old_id = profile->credential_id;
    std::optional<std::string> new_id;
    if (!key.empty() && input.remember_key) {
      new_id = "ai:" + runtime::new_uuid_v4();
      if (!vault.write_secret(*new_id, key)) {
        return error("Local storage could not save the provider key. Choose session-only or retry.");
      }
      remember_vault_key(*new_id, key);
    }
    profile->profile = Profile{input.provider, input.model, input.base_url};
    profile->credential_id = new_id;
    doc->active_provider = input.provider;
    if (old_id) doc->retired_credentials.emplace_back(input.provider, *old_id);
    if (auto saved = save_app_settings(store, *doc); !saved) {
      if (new_id) (void)vault.delete_secret(*new_id);
      return saved;
    }
    (*keys)->erase(input.provider);
    if (!key.empty()) (*keys)->emplace(input.provider, key);
    if (old_id && !vault.delete_secret(*old_id)) {
      return error(
          "Profile saved, but its previous vault key could not be removed. Forget provider key will "
          "retry cleanup.");
    }
    return {};
  } catch (...) {
    return error(kSettingsUnavailable);
  }
}

Result<void> provider_forget(workspace::WorkspaceStore& store, std::string_view provider) {
  try {
    auto settings_guard = store.settings_lock().lock();
    if (!settings_guard) return error(kSettingsUnavailable);
    auto doc = load_app_settings(store);
    if (!doc) return std::unexpected(doc.error());
    if (!store.vault()) return error(kSettingsUnavailable);
    vault::CredentialVault& vault = *store.vault();
    if (!delete_retired(vault, *doc, provider)) return error("Previous provider key could not be removed. Retry.");
    drop_retired(*doc, provider);
    auto profile = find_profile(*doc, provider);
    if (profile == doc->profiles.end()) return error("Unknown provider.");
    if (profile->credential_id) {
      if (!vault.delete_secret(*profile->credential_id)) return error("Provider key could not be removed. Retry.");
      profile->credential_id.reset();
    }
    if (auto saved = save_app_settings(store, *doc); !saved) return saved;
    auto keys = store.session_provider_keys().lock();
    if (!keys) return error(kSessionUnavailable);
    (*keys)->erase(std::string(provider));
    return {};
  } catch (...) {
    return error(kSettingsUnavailable);
  }
}

Result<std::string> resolve_provider_api_key(workspace::WorkspaceStore& store, std::string_view provider,
                                             const std::optional<std::string>& base_url) {
  try {
    auto settings_guard = store.settings_lock().lock();
    if (!settings_guard) return error(kSettingsUnavailable);
    auto doc = load_app_settings(store);
    if (!doc) return std::unexpected(doc.error());
    auto profile = find_profile(*doc, provider);
    if (profile == doc->profiles.end()) return error("Provider profile unavailable.");
    // A fixed model name keeps the comparison independent of the model.
    auto stored = providers::resolve_provider_endpoint(provider, profile->profile.base_url, "catalogue");
    if (!stored) return std::unexpected(stored.error());
    auto requested = providers::resolve_provider_endpoint(provider, base_url, "catalogue");
    if (!requested) return std::unexpected(requested.error());
    if (*stored != *requested) {
      return error("Saved key belongs to a different endpoint. Configure this endpoint in Settings.");
    }
    {
      auto keys = store.session_provider_keys().lock();
      if (!keys) return error(kSessionUnavailable);
      if (auto it = (*keys)->find(std::string(provider)); it != (*keys)->end()) return it->second;
    }
    if (!profile->credential_id) return std::string();
    if (!store.vault()) return error(kSettingsUnavailable);
    auto key = read_vault_key(*store.vault(), *profile->credential_id);
    if (!key) return error("Saved provider key is unavailable. Enter it again in Settings.");
    return key;
  } catch (...) {
    return error(kSettingsUnavailable);
  }
}

Result<std::vector<std::string>> provider_keys_for_masking(workspace::WorkspaceStore& store) {
  try {
    std::vector<std::string> keys;
    {
      auto settings_guard = store.settings_lock().lock();
      if (!settings_guard) return error(kSettingsUnavailable);
      auto doc = load_app_settings(store);
      if (!doc) return std::unexpected(doc.error());
      {
        auto session = store.session_provider_keys().lock();
        if (!session) return error(kSessionUnavailable);
        for (const auto& [provider, key] : **session) keys.push_back(key);
      }
      if (store.vault()) {
        std::vector<std::string> ids;
        for (const auto& p : doc->profiles)
          if (p.credential_id) ids.push_back(*p.credential_id);
        for (const auto& [provider, id] : doc->retired_credentials) ids.push_back(id);
        for (const auto& id : ids) {
          if (auto key = read_vault_key(*store.vault(), id)) keys.push_back(std::move(*key));
        }
      }
    }
    for (auto& key : providers::sent_keys()) keys.push_back(std::move(key));
    return providers::result_mask_keys(std::move(keys));
  } catch (...) {
    return error(kSettingsUnavailable);
  }
}

Result<std::string> saved_listing_key(workspace::WorkspaceStore& store, std::string_view provider,
                                      const std::optional<std::string>& base_url) {
  auto view = settings_get(store);
  if (!view) return std::unexpected(view.error());
  auto match = std::find_if(view->profiles.begin(), view->profiles.end(), [&](const ProfileView& p) {
    return p.provider == provider && (provider != "compatible" || p.base_url == base_url);
  });
  if (match == view->profiles.end()) return std::string();
  return resolve_provider_api_key(store, provider, base_url);
}

}  // namespace tessary::settings
