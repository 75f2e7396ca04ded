/*
 * Decides whether a caller may run a built-in shell operation. shell_grant_list builds a map from
 * "area.operation" names to grants out of the tables below, and check_shell_grant looks a name up
 * there and compares the caller's window, webview and page origin with each grant. A name without
 * a matching grant is refused, so a new operation stays closed until it is added to a table.
 */
#include "lib/shell_grants.hpp"

#include <fnmatch.h>

namespace tessary::lib {

namespace {

// Our names for the granted operations, by area.
constexpr std::string_view kWindow[] = {
    "list_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
    "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
    "cursor_position", "theme", "activity_name", "scene_identifier", "drag_toggle_maximize",
    "set_theme", "start_dragging"};
constexpr std::string_view kMenu[] = {
    "new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items",
    "get", "popup", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu",
    "set_as_help_menu", "text", "set_text", "is_enabled", "set_enabled", "is_checked",
    "set_checked", "set_accelerator", "set_icon"};
constexpr std::string_view kTray[] = {
    "new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_tooltip",
    "set_title", "set_visible", "set_temp_dir_path"};
constexpr std::string_view kApplication[] = {
    "name", "version", "identifier", "shell_version", "bundle_type", "supports_multiple_windows",
    "register_listener", "remove_listener"};
constexpr std::string_view kPath[] = {"resolve_directory", "resolve", "normalize", "join",
                                      "dirname", "extname", "basename", "is_absolute"};
constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kWebview[] = {"list_webviews", "position", "size", "toggle_devtools"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kDialog[] = {"open"};

template <std::size_t N>
void grant(GrantList& list, std::string_view area, const std::string_view (&ops)[N]) {
  for (auto op : ops) {
    // The key is built as "window.title". The assignment replaces an earlier entry, so a name
    // listed twice in an area still has one grant. The empty webview list means that only the
    // window label can match.
    list.allowed[std::string(area) + "." + std::string(op)] = {OperationGrant{true, {"main"}, {}}};
  }
}

bool matches(const std::vector<std::string>& patterns, std::string_view label) {
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string text(label);
  for (const auto& p : patterns) {
    // A pattern without wildcards, such as "main", matches only that exact label.
    if (fnmatch(p.c_str(), text.c_str(), 0) == 0) return true;
  }
  return false;
}

bool any_matches(const std::vector<OperationGrant>& grants, const OperationCaller& caller) {
  for (const auto& g : grants) {
    // Origin must be equal: a grant with local = false covers only non-local pages, not both
    // kinds.
    if (g.local != caller.local) continue;
    if (matches(g.windows, caller.window) || matches(g.webviews, caller.webview)) return true;
  }
  return false;
}

}  // namespace

const GrantList& shell_grant_list() {
  // Initialized once, even when several threads call at the same time; the reference stays valid
  // until the program ends.
  static const GrantList list = [] {
    GrantList l;
    grant(l, "window", kWindow);
    grant(l, "menu", kMenu);
    grant(l, "tray", kTray);
    grant(l, "application", kApplication);
    grant(l, "path", kPath);
    grant(l, "image", kImage);
    grant(l, "event", kEvent);
    grant(l, "webview", kWebview);
    grant(l, "resources", kResources);
    grant(l, "dialog", kDialog);
    return l;
  }();
  return list;
}

bool is_shell_operation(std::string_view name) { return name.find('.') != std::string_view::npos; }

std::optional<std::string> check_shell_grant(const GrantList& list, std::string_view name,
                                             const OperationCaller& caller) {
  const std::string refused = "Command " + std::string(name) + " not allowed by ACL";
  // Denials come first, so a matching denial wins over any grant for the same name.
  if (auto d = list.denied.find(name); d != list.denied.end() && any_matches(d->second, caller)) return refused;
  auto a = list.allowed.find(name);
  // An unknown operation and a wrong caller get the same text. "dialog.open" passes from window
  // "main" on a local page and is refused from a window labelled "settings".
  if (a == list.allowed.end() || !any_matches(a->second, caller)) return refused;
  return std::nullopt;
}

std::string operation_area_missing(std::string_view name) {
  // Keeps the part before the first dot: "window.title" gives "Area window not found". Without a
  // dot the whole name is used.
  return "Area " + std::string(name.substr(0, name.find('.'))) + " not found";
}

}  // namespace tessary::lib
