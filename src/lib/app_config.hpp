// The built-in application configuration: fixed when the program is built, never read from a
// file or changed at run time. The window shell opens the window "main" with these options and
// serves the embedded frontend under this security policy.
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

namespace config {

inline constexpr std::string_view kProductName = lib::kProductName;
inline constexpr std::string_view kVersion = lib::kVersion;
inline constexpr std::string_view kApplicationIdentifier = lib::kAppIdentifier;

inline constexpr std::string_view kMainWindowLabel = lib::kMainWindow;
inline constexpr std::string_view kMainWindowTitle = "Tessary";
inline constexpr int kMainWindowWidth = 1300;
inline constexpr int kMainWindowHeight = 736;
inline constexpr int kMainWindowMinWidth = 900;
inline constexpr int kMainWindowMinHeight = 640;
// The entry page of the frontend, on the application's own protocol.
inline constexpr std::string_view kAppScheme = "tessary";
inline constexpr std::string_view kMainWindowUrl = "tessary://localhost/";

// The content security policy of every page. Commands travel over the webview's script-message
// channel, which needs no connection, so connect-src names only "ipc:" and nothing remote. The
// shell appends the hashes of the script assets to script-src when it serves a page.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; img-src 'self' asset: data:; connect-src ipc:";

}  // namespace config
}  // namespace tessary::lib
