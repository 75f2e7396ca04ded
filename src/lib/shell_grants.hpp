// The grant list of the shell's built-in operations: which of them the frontend may call, from
// which window and which pages.
//
// Built-in operations are named "<area>.<operation>" (for example "window.is_maximized",
// "dialog.open"); the program's own commands never hold a dot and need no grant. The list grants
// 95 operations in ten areas, each exactly once: to the window "main", for the application's own
// pages only, with no scope and no denial. It never changes after start-up.
// Never: grants a window operation that changes the window (except the drag region's maximize
// toggle, the theme and a window drag), a save dialog, a message box, the clipboard or the
// updater; those go through the program's own commands.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::lib {

struct OperationGrant {
  bool local = true;                       // the application's own pages only
  std::vector<std::string> windows;        // glob patterns of window labels
  std::vector<std::string> webviews;       // glob patterns of webview labels
};

struct GrantList {
  std::map<std::string, std::vector<OperationGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<OperationGrant>, std::less<>> denied;
  bool own_commands_included = false;
};

// The one list, built on first use.
const GrantList& shell_grant_list();

// Whether a called name is a built-in operation rather than one of the program's own commands.
bool is_shell_operation(std::string_view name);

struct OperationCaller {
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling webview
  bool local = true;         // the application's own page
};

// None when a grant matches; otherwise "Command <name> not allowed by ACL".
std::optional<std::string> check_shell_grant(const GrantList& list, std::string_view name,
                                             const OperationCaller& caller);

// The answer of a granted operation that no area of this program serves.
std::string operation_area_missing(std::string_view name);

}  // namespace tessary::lib
