#pragma once
// The application menu as plain data, and what a menu choice does. The desktop host turns the
// tree into its native menu bar and calls `handle_menu_event` with the id of every chosen item.
//
// Labels use the menu syntax of the page's framework: "&" before a character marks the keyboard
// access key, "&&" is one literal ampersand (see `menu_label_text`). Accelerators are portable
// strings of modifiers and one key joined by "+", such as "CmdOrCtrl+Alt+P"; "CmdOrCtrl" is Ctrl
// on Linux and Windows and Command on macOS (see `parse_accelerator`).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"

namespace vlm::app {

// The base address of the help pages: HTTPS, path "/help", no trailing "/". A deployment sets it
// with the CMake cache variable VLM_HELP_BASE_URL.
std::string_view help_base_url();

// Items whose label, shortcut and action come from the host: the edit commands act on the focused
// web view's text, full screen toggles the focused window.
enum class PredefinedItem { cut, copy, paste, select_all, full_screen, quit };

enum class MenuEntryKind { item, separator, submenu, predefined };

struct MenuEntry {
  MenuEntryKind kind = MenuEntryKind::item;
  std::string id;                          // item: reported on choice; submenu: a name of no meaning to the program
  std::string label;                       // item and submenu; for a predefined item, the standard label on Linux
  std::optional<std::string> accelerator;  // item, predefined item
  PredefinedItem predefined = PredefinedItem::cut;  // predefined items only
  std::vector<MenuEntry> children;                  // submenus only

  static MenuEntry item(std::string id, std::string label, std::optional<std::string> accelerator = {});
  static MenuEntry separator();
  static MenuEntry submenu(std::string id, std::string label, std::vector<MenuEntry> children);
  static MenuEntry standard(PredefinedItem which);
};

// The menu bar: its submenus, left to right. Every entry is enabled, none checkable, none has an icon.
struct MenuBar {
  std::vector<MenuEntry> submenus;
};

// The whole menu bar: File, Edit, View, Message, Help. Built once at start and never changed.
MenuBar build_app_menu();

// The first entry of Help: the submenu "Settings" with the single item `ai-settings`.
MenuEntry build_settings_submenu();

// A label as shown: "&&" becomes "&", a single "&" before the access key is dropped.
std::string menu_label_text(std::string_view label);

// The access key a label marks with a single "&", if any.
std::optional<char> menu_access_key(std::string_view label);

struct Accelerator {
  bool command_or_control = false;  // "CmdOrCtrl"
  bool control = false;             // "Ctrl"
  bool alt = false;                 // "Alt"
  bool shift = false;               // "Shift"
  std::string key;                  // "P", "F11", ...: the last part, as written
};

// Splits "CmdOrCtrl+Shift+F"; none for an empty key or an unknown modifier.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A menu choice, on the main thread: help items open their page in the system's browser, every
// other id reaches the page as the event "menu" with the id as a JSON string. Failures are ignored.
void handle_menu_event(const host::AppHandle& app, const std::string& id);

// The same with an explicit help address (tests).
void handle_menu_event(const host::AppHandle& app, const std::string& id, std::string_view help_base);

}  // namespace vlm::app
