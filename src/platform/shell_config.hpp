// The built-in configuration of the window shell: fixed when the program is built, never read
// from a file or changed at run time. The shell opens the window "main" with these options and
// serves the embedded frontend under this security policy.
#pragma once

#include <string_view>

namespace tessary::platform::shell_config {

inline constexpr std::string_view kProductName = "tessary";
inline constexpr std::string_view kVersion = "1.0.9";

inline constexpr std::string_view kMainWindowLabel = "main";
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

}  // namespace tessary::platform::shell_config
