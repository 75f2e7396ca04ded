// Writes a query time limit below the 15 seconds that preferences admit into the settings that a
// tessary-bridge has stored, so that a test can see the limit stop a read within seconds. The
// test itself must link tessary::sqlite. Call it through ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "sqlite/sqlite.hpp"
#include "support/bridge_process.hpp"

namespace tessary::testing {

// `data_home` is the XDG data folder the bridge was started with.
inline void store_query_time_limit(BridgeProcess& bridge, const std::filesystem::path& data_home, int seconds) {
  nlohmann::ordered_json prefs = {{"startupPage", "Home"},  {"theme", "dark"},    {"uiFontSize", 14},
                                  {"editorFontSize", 14},   {"previewRows", 100}, {"queryTimeoutSecs", 15}};
  ASSERT_TRUE(bridge.call("preferences_save", {{"preferences", prefs}})["ok"].is_null());
  {
    auto db = sqlite::Database::open((data_home / "app.tessary.desktop" / "workspace.sqlite").string(),
                                     sqlite::open_flags::kReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE app_settings SET payload = replace(payload, '\"queryTimeoutSecs\":15', "
                         "'\"queryTimeoutSecs\":" + std::to_string(seconds) + "')"));
  }
  auto settings = bridge.call("settings_get");
  ASSERT_EQ(settings["ok"]["preferences"]["queryTimeoutSecs"], seconds) << settings.dump();
}

}  // namespace tessary::testing
