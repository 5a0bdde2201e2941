/*
 * Decides by exact lookup in constant tables whether a page may run a framework command, and by
 * scheme whether an address may be opened. A command key is first reduced to its plugin name,
 * which separates unknown commands from known but refused ones; only then are the grant list, the
 * window label and the page's origin weighed together. Nothing here keeps state, so the answer
 * depends on the arguments alone.
 */
#include "gtk_host/permissions.hpp"

#include <algorithm>
#include <array>

#include "util/text.hpp"

namespace vlm::gtk_host {

namespace {

// The default permission sets core:default, dialog:default and opener:default, expanded.
constexpr std::string_view granted[] = {
    // app
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|framework_version",
    // dialog
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    // event
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // opener
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    // path
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};
// Two neighbouring string literals with a forgotten comma between them would silently join into
// one entry that matches nothing. The count turns that slip, or an entry added or lost by
// accident, into a build error, so it has to change along with the list.
static_assert(std::size(granted) == 97, "the resolved grant has 97 entries");

// Plugins whose commands exist, granted or not (updater and window-state are installed but no
// window is granted any of their commands).
constexpr std::string_view known_plugins[] = {"app",    "dialog",  "event",       "image", "menu",
                                              "opener", "path",    "resources",   "tray",  "webview",
                                              "window", "updater", "window-state"};

// The grant holds for this one label, compared exactly and with regard to case.
constexpr std::string_view granted_window = "main";

// Returns the part between "plugin:" and the first "|", so "plugin:menu|new" gives "menu". A
// missing prefix, a missing bar, an empty plugin or an empty command gives an empty view, which
// equals no entry of known_plugins. The result points into the caller's key and owns nothing.
std::string_view plugin_of(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return {};
  key.remove_prefix(prefix.size());
  const auto bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return {};
  return key.substr(0, bar);
}

}  // namespace

// The order of the two checks fixes the refusal text. "plugin:updater|check" names a known plugin
// but is not in the grant, so it is "not allowed by ACL"; "plugin:foo|bar" fails the first check
// and is "not found". A misspelt command of a known plugin also gets the ACL text, since only the
// plugin name is looked up first.
std::expected<void, std::string> check_framework_command(std::string_view key, std::string_view window_label,
                                                         PageOrigin origin) {
  const std::string_view plugin = plugin_of(key);
  if (std::find(std::begin(known_plugins), std::end(known_plugins), plugin) == std::end(known_plugins)) {
    return std::unexpected("Command " + std::string(key) + " not found");
  }
  const bool listed = std::find(std::begin(granted), std::end(granted), key) != std::end(granted);
  // All three conditions must hold: a granted command is still refused to another window, or to a
  // remote page in the main window.
  if (listed && window_label == granted_window && origin == PageOrigin::local) return {};
  return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
}

bool opener_url_allowed(std::string_view url) {
  // Schemes compare without regard to case, as URLs define them.
  const auto colon = url.find(':');
  // Without a colon there is no scheme, so a relative address is refused.
  if (colon == std::string_view::npos) return false;
  const std::string scheme = util::ascii_lowercase(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto" || scheme == "tel") return true;
  if (scheme == "http" || scheme == "https") return rest.starts_with("//");
  return false;
}

}  // namespace vlm::gtk_host
