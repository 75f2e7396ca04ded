// The built-in application configuration: fixed when the program is built, never read from a
// file or changed at run time. What the window shell needs of it (window, protocol, security
// policy, name and version) is the shell's own configuration (platform/shell_config.hpp); the
// names below are the core's view of the same values.
#pragma once

#include <string_view>

#include "platform/shell_config.hpp"

namespace tessary::lib {

inline constexpr std::string_view kProductName = platform::shell_config::kProductName;
inline constexpr std::string_view kVersion = platform::shell_config::kVersion;
// Reverse-domain identifier: the data folder's name and the credential store's service prefix.
inline constexpr std::string_view kAppIdentifier = "app.tessary.desktop";
inline constexpr std::string_view kMainWindow = platform::shell_config::kMainWindowLabel;

// Whether the plugin configuration (a JSON object text) configures an updater key: true only
// when it holds "updater" with a non-empty string member "pubkey". The built-in configuration
// has none.
bool updater_configured(std::string_view plugin_config_json);
inline constexpr std::string_view kBuiltInPluginConfig = "{}";

namespace config {

using platform::shell_config::kAppScheme;
using platform::shell_config::kMainWindowHeight;
using platform::shell_config::kMainWindowLabel;
using platform::shell_config::kMainWindowMinHeight;
using platform::shell_config::kMainWindowMinWidth;
using platform::shell_config::kMainWindowTitle;
using platform::shell_config::kMainWindowUrl;
using platform::shell_config::kMainWindowWidth;
using platform::shell_config::kProductName;
using platform::shell_config::kSecurityPolicy;
using platform::shell_config::kVersion;
inline constexpr std::string_view kApplicationIdentifier = lib::kAppIdentifier;

}  // namespace config
}  // namespace tessary::lib
