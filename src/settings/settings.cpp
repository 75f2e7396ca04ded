/*
 * Keeps the application settings in row 1 of `app_settings` and mirrors one of them, the query
 * time-out, in a process-wide atomic. A save of preferences checks them, takes the settings lock,
 * loads the whole document, replaces its preferences and writes everything back. Each successful
 * load also publishes the loaded time-out, so code that only asks for the time-out needs neither
 * the store nor a lock.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <atomic>

namespace tessary::settings {

namespace {

// Relaxed order is enough for the loads and stores because the number stands alone: no other data
// is published through it. The initial 60 equals the default preference.
std::atomic<uint64_t> g_query_timeout_secs{60};

std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

// T must be exactly the array's element type, so callers turn a std::string into a string_view
// first.
template <class T, size_t N>
bool one_of(const T& v, const std::array<T, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

Preferences default_preferences() {
  Preferences p;
  p.startup_page = "Home";
  p.theme = "dark";
  p.ui_font_size = 14;
  p.editor_font_size = 14;
  p.preview_rows = 100;
  p.query_timeout_secs = 60;
  return p;
}

// Only the first profile names a model; the other four start with an empty one. No profile has a
// credential yet.
std::vector<StoredProfile> default_provider_profiles() {
  std::vector<StoredProfile> out;
  out.push_back({Profile{"openai", "gpt-6-luna", std::nullopt}, std::nullopt});
  for (const char* p : {"ollama", "claude", "gemini", "compatible"})
    out.push_back({Profile{p, "", std::nullopt}, std::nullopt});
  return out;
}

Document default_settings() {
  Document d;
  d.preferences = default_preferences();
  // Must match the provider of one of the default profiles, here the first.
  d.active_provider = "openai";
  d.profiles = default_provider_profiles();
  return d;
}

uint64_t query_timeout_secs() { return g_query_timeout_secs.load(std::memory_order_relaxed); }

std::chrono::seconds query_timeout() {
  return std::chrono::seconds(static_cast<int64_t>(query_timeout_secs()));
}

void set_query_timeout_secs(uint64_t secs) {
  g_query_timeout_secs.store(secs, std::memory_order_relaxed);
}

Result<Document> load_app_settings(workspace::WorkspaceStore& store) {
  auto doc = workspace::with_connection(
      store, kSettingsUnavailable, [](sqlite::Database& db) -> Result<Document> {
        auto st = db.prepare("SELECT payload FROM app_settings WHERE id=1");
        if (!st) return error(kSettingsUnavailable);
        auto row = st->step();
        if (!row) return error(kSettingsUnavailable);
        // No row means nothing was saved yet. The defaults are returned but not written, so the
        // table stays empty until a save.
        if (!*row) return default_settings();
        auto parsed = read_settings_document(st->column_text(0));
        if (!parsed) return error(kInvalidSavedSettings);
        // No read can finish in 0 seconds: a stored 0 would stop every query at once, so it
        // stands for the default. Every other stored value loads as it was saved.
        if (parsed->preferences.query_timeout_secs == 0) {
          parsed->preferences.query_timeout_secs = default_preferences().query_timeout_secs;
        }
        return parsed;
      });
  // Runs only after a successful load; a failed one leaves the previous time-out in force.
  if (doc) set_query_timeout_secs(doc->preferences.query_timeout_secs);
  return doc;
}

Result<void> save_app_settings(workspace::WorkspaceStore& store, const Document& doc) {
  std::string json = write_settings_document(doc);
  return workspace::with_connection(
      store, kSettingsUnavailable, [&](sqlite::Database& db) -> Result<void> {
        // The id is fixed at 1, so the first save inserts the row and later ones replace its
        // payload.
        auto st = db.prepare(
            "INSERT INTO app_settings(id,payload) VALUES(1,?1) ON CONFLICT(id) DO UPDATE SET "
            "payload=excluded.payload");
        // The order matters: a failed prepare stops the chain before `st` is dereferenced.
        if (!st || !st->bind(1, json) || !st->run()) return error(kSettingsNotSaved);
        return {};
      });
}

Result<void> validate_preferences(const Preferences& p) {
  static constexpr std::array<std::string_view, 6> kPages = {"Ask",     "Home",      "Query",
                                                             "Explore", "Knowledge", "Dashboards"};
  static constexpr std::array<std::string_view, 3> kThemes = {"dark", "light", "system"};
  static constexpr std::array<uint8_t, 3> kUiSizes = {12, 14, 16};
  static constexpr std::array<uint8_t, 4> kEditorSizes = {12, 14, 16, 18};
  static constexpr std::array<uint16_t, 6> kTimeouts = {15, 30, 60, 120, 300, 600};
  bool ok = one_of(std::string_view(p.startup_page), kPages) &&
            one_of(std::string_view(p.theme), kThemes) && one_of(p.ui_font_size, kUiSizes) &&
            one_of(p.editor_font_size, kEditorSizes) && p.preview_rows >= 1 &&
            p.preview_rows <= 1000 && one_of(p.query_timeout_secs, kTimeouts);
  if (!ok) return error(kInvalidPreferences);
  return {};
}

Result<void> save_preferences(workspace::WorkspaceStore& store, const Preferences& p) {
  // Checked before the lock, so refused preferences never touch the store.
  if (auto v = validate_preferences(p); !v) return v;
  try {
    auto guard = store.settings_lock().lock();
    if (!guard) return error(kSettingsUnavailable);
    // The load must happen under the guard, or another holder's change could be overwritten by the
    // older document written back below.
    auto doc = load_app_settings(store);
    if (!doc) return std::unexpected(doc.error());
    // Profiles, active provider and retired credentials keep their loaded values.
    doc->preferences = p;
    if (auto saved = save_app_settings(store, *doc); !saved) return saved;
    // Published only once the row is written. If the save fails, the time-out stays at the stored
    // value that the load has just set.
    set_query_timeout_secs(p.query_timeout_secs);
    return {};
  } catch (...) {
    // The settings lock stays poisoned: the change may be half made.
    return error(kSettingsUnavailable);
  }
}

Result<void> preferences_save(const workspace::StoreRef& store, const Preferences& p) {
  return save_preferences(*store, p);
}

}  // namespace tessary::settings
