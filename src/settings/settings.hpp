// Application settings: one JSON document in the single row of `app_settings`, holding the
// preferences, the model provider profiles, the active provider and the retired credentials;
// and the process-wide query time-out taken from the preferences.
//
// Locks: the store's settings lock for the whole of every settings operation; under it, the
// connection lock inside each load and save. Never the other way round.
// Never: writes the defaults on a read; repairs a stored document it cannot read (every
// operation then answers "Invalid saved settings."); stores a provider key in the document.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/providers.hpp"
#include "runtime/result.hpp"
#include "settings/preferences.hpp"
#include "workspace/workspace.hpp"

namespace tessary::settings {

inline constexpr std::string_view kSettingsUnavailable = "Settings unavailable.";
inline constexpr std::string_view kInvalidSavedSettings = "Invalid saved settings.";
inline constexpr std::string_view kInvalidSettings = "Invalid settings.";
inline constexpr std::string_view kSettingsNotSaved = "Settings could not be saved.";
inline constexpr std::string_view kInvalidPreferences = "Invalid application preferences.";

// A model provider profile as stored.
using Profile = providers::Profile;

struct StoredProfile {
  Profile profile;
  std::optional<std::string> credential_id;  // the vault entry of the profile's key
  friend bool operator==(const StoredProfile&, const StoredProfile&) = default;
};

// The settings document, in the order its keys are written.
struct Document {
  // (provider name, credential identifier) pairs whose vault deletion is still pending.
  std::vector<std::pair<std::string, std::string>> retired_credentials;
  Preferences preferences;
  std::string active_provider;
  std::vector<StoredProfile> profiles;
  friend bool operator==(const Document&, const Document&) = default;
};

Preferences default_preferences();
std::vector<StoredProfile> default_provider_profiles();
Document default_settings();

// The stored JSON form: reading follows the document's rules (unknown top-level and profile
// keys skipped, unknown preference and `Profile` keys refused, repeated keys refused, nothing
// but white space after the value); writing is compact, keys in order.
Result<Document> read_settings_document(std::string_view text);
std::string write_settings_document(const Document& doc);

// The query time-out in seconds: 60 until the first settings load of the process, then the
// stored preference. Read at any time, without a lock.
uint64_t query_timeout_secs();
std::chrono::seconds query_timeout();
void set_query_timeout_secs(uint64_t secs);

// Store operations; callers other than this module hold the settings lock around them.
Result<Document> load_app_settings(workspace::WorkspaceStore& store);
Result<void> save_app_settings(workspace::WorkspaceStore& store, const Document& doc);

Result<void> validate_preferences(const Preferences& p);
// The body of `preferences_save`.
Result<void> save_preferences(workspace::WorkspaceStore& store, const Preferences& p);
Result<void> preferences_save(const workspace::StoreRef& store, const Preferences& p);

}  // namespace tessary::settings
