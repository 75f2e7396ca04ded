// The built-in application configuration: fixed when the program is built.
#pragma once

#include <string_view>

namespace tessary::lib {

inline constexpr std::string_view kProductName = "tessary";
inline constexpr std::string_view kVersion = "1.0.9";
// Reverse-domain identifier: the data folder's name and the credential store's service prefix.
inline constexpr std::string_view kAppIdentifier = "app.tessary.desktop";
inline constexpr std::string_view kMainWindow = "main";

// Whether the plugin configuration (a JSON object text) configures an updater key: true only
// when it holds "updater" with a non-empty string member "pubkey". The built-in configuration
// has none.
bool updater_configured(std::string_view plugin_config_json);
inline constexpr std::string_view kBuiltInPluginConfig = "{}";

}  // namespace tessary::lib
