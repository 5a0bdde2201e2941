/*
 * Builds the menu bar as a plain tree, reads the label and accelerator syntax used in it, and
 * decides what a chosen id does. The MenuEntry factories fill in the fields that suit their kind,
 * and build_app_menu nests the results. run.cpp hands build_app_menu and handle_menu_event to the
 * host as callbacks, so an id written into the tree later comes back as the value the choice is
 * decided on. Labels and accelerators are stored unchecked while building; the functions that read
 * them work on the text alone and share no state with the tree.
 */
#include "app/menu.hpp"

#include "util/json.hpp"

#ifndef VLM_HELP_BASE_URL
// Used only when the build defines no address of its own. handle_menu_event adds a "/" before the
// topic, so a base ending in one would give a doubled slash.
#define VLM_HELP_BASE_URL "https://velmarinth.com/help"
#endif

namespace vlm::app {

namespace {

// The hyphen belongs to the prefix, which keeps the plain "help" id apart from the topics.
constexpr std::string_view help_topic_prefix = "help-";

}  // namespace

std::string_view help_base_url() { return VLM_HELP_BASE_URL; }

// The accelerator is stored as written and not parsed here, so a misspelt modifier goes unnoticed
// until something calls parse_accelerator on it.
MenuEntry MenuEntry::item(std::string id, std::string label, std::optional<std::string> accelerator) {
  MenuEntry entry;
  entry.kind = MenuEntryKind::item;
  entry.id = std::move(id);
  entry.label = std::move(label);
  entry.accelerator = std::move(accelerator);
  return entry;
}

MenuEntry MenuEntry::separator() {
  MenuEntry entry;
  entry.kind = MenuEntryKind::separator;
  return entry;
}

MenuEntry MenuEntry::submenu(std::string id, std::string label, std::vector<MenuEntry> children) {
  MenuEntry entry;
  entry.kind = MenuEntryKind::submenu;
  entry.id = std::move(id);
  entry.label = std::move(label);
  entry.children = std::move(children);
  return entry;
}

// The standard labels and shortcuts of the GTK desktop, with GTK's access keys.
MenuEntry MenuEntry::standard(PredefinedItem which) {
  // The id stays empty, because the host carries out these items itself and no choice has to be
  // told apart by id.
  MenuEntry entry;
  entry.kind = MenuEntryKind::predefined;
  entry.predefined = which;
  // There is no default branch: a PredefinedItem added without a case here would get an empty
  // label and no accelerator.
  switch (which) {
    case PredefinedItem::cut:
      entry.label = "Cu&t";
      entry.accelerator = "CmdOrCtrl+X";
      break;
    case PredefinedItem::copy:
      entry.label = "&Copy";
      entry.accelerator = "CmdOrCtrl+C";
      break;
    case PredefinedItem::paste:
      entry.label = "&Paste";
      entry.accelerator = "CmdOrCtrl+V";
      break;
    case PredefinedItem::select_all:
      entry.label = "Select &All";
      entry.accelerator = "CmdOrCtrl+A";
      break;
    case PredefinedItem::full_screen:
      entry.label = "Toggle Full Screen";
      entry.accelerator = "F11";
      break;
    case PredefinedItem::quit:
      entry.label = "&Quit";
      entry.accelerator = "CmdOrCtrl+Q";
      break;
  }
  return entry;
}

// The id "ai-settings" lacks the "help-" prefix, so although this submenu sits under Help,
// choosing the item sends an event to the page and opens no browser.
MenuEntry build_settings_submenu() {
  return MenuEntry::submenu("settings", "Settings", {MenuEntry::item("ai-settings", "AI Summary")});
}

// The order of the push_back calls is the order on the bar. Item ids must match what the page
// expects in its "menu" event, and an id starting with "help-" never reaches the page.
MenuBar build_app_menu() {
  MenuBar bar;
  // "Back Up && Archive" needs the doubled ampersand. With a single one, the sign would vanish
  // from the shown label and the space after it would become the access key.
  bar.submenus.push_back(MenuEntry::submenu("file", "File",
                                            {
                                                MenuEntry::item("backup", "Back Up && Archive", "CmdOrCtrl+B"),
                                                MenuEntry::item("refresh", "Refresh Devices", "CmdOrCtrl+R"),
                                                MenuEntry::separator(),
                                                MenuEntry::item("show-welcome", "Show Welcome Screen"),
                                                MenuEntry::separator(),
                                                MenuEntry::standard(PredefinedItem::quit),
                                            }));
  bar.submenus.push_back(MenuEntry::submenu("edit", "Edit",
                                            {
                                                MenuEntry::standard(PredefinedItem::cut),
                                                MenuEntry::standard(PredefinedItem::copy),
                                                MenuEntry::standard(PredefinedItem::paste),
                                                MenuEntry::standard(PredefinedItem::select_all),
                                                MenuEntry::separator(),
                                                MenuEntry::item("find", "Find", "CmdOrCtrl+F"),
                                            }));
  bar.submenus.push_back(MenuEntry::submenu("view", "View", {MenuEntry::standard(PredefinedItem::full_screen)}));
  bar.submenus.push_back(
      MenuEntry::submenu("message", "Message",
                         {
                             MenuEntry::item("export-pdf", "Export to PDF\u2026", "CmdOrCtrl+Alt+P"),
                             MenuEntry::item("export-csv", "Export to CSV\u2026", "CmdOrCtrl+Alt+C"),
                             MenuEntry::item("export-txt", "Export to Text\u2026", "CmdOrCtrl+Alt+T"),
                             MenuEntry::separator(),
                             MenuEntry::item("print", "Print\u2026", "CmdOrCtrl+P"),
                         }));
  // Each "help-" id names its page: "help-getting-started" opens the topic "getting-started" below
  // the base address. A new topic therefore needs only an item here and a page of that name.
  bar.submenus.push_back(MenuEntry::submenu("help", "Help",
                                            {
                                                build_settings_submenu(),
                                                MenuEntry::item("check-updates", "Check for Updates\u2026"),
                                                MenuEntry::separator(),
                                                MenuEntry::item("help", "Velmarinth Help"),
                                                MenuEntry::separator(),
                                                MenuEntry::item("help-getting-started", "Getting Started"),
                                                MenuEntry::item("help-encrypted-backups", "Encrypted Backups"),
                                                MenuEntry::item("help-device-not-detected", "Device Not Detected"),
                                                MenuEntry::item("help-ai-summary", "Using AI Summary"),
                                                MenuEntry::separator(),
                                                MenuEntry::item("report-problem", "Report a Problem\u2026"),
                                            }));
  return bar;
}

std::string menu_label_text(std::string_view label) {
  std::string shown;
  shown.reserve(label.size());
  // Reads left to right, taking "&&" as a pair first. "Cu&t" gives "Cut", and "&&&Copy" gives
  // "&Copy": the first two make the literal sign and the third is dropped as a mark. A lone "&" at
  // the end is dropped too.
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '&') {
      shown += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == '&') {
      shown += '&';
      // Skips the second half of the pair. Without this "&&&&" would give three signs instead of
      // two.
      ++i;
    }
  }
  return shown;
}

std::optional<char> menu_access_key(std::string_view label) {
  // Stops one short of the end, since a mark needs a character after it. Writing the bound as i +
  // 1 also keeps an empty label from underflowing the unsigned size.
  for (std::size_t i = 0; i + 1 < label.size(); ++i) {
    if (label[i] != '&') continue;
    if (label[i + 1] == '&') {
      // Steps over the whole pair; otherwise the second "&" of "&&Copy" would be taken as a mark
      // for "C".
      ++i;
      continue;
    }
    // The first single "&" wins, and the character keeps its case: "Cu&t" gives 't', "&Copy" gives
    // 'C'.
    return label[i + 1];
  }
  return std::nullopt;
}

// Takes modifiers off the front until only the key is left. "CmdOrCtrl+Alt+P" loses "CmdOrCtrl+",
// then "Alt+", and "P" is the key. Modifiers may come in any order, but their spelling and case
// must match exactly.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  while (true) {
    const auto plus = text.find('+');
    // A "+" as the last character is the key itself ("CmdOrCtrl++").
    if (plus == std::string_view::npos || plus + 1 == text.size()) break;
    const auto modifier = text.substr(0, plus);
    if (modifier == "CmdOrCtrl" || modifier == "CommandOrControl") {
      accelerator.command_or_control = true;
    } else if (modifier == "Ctrl" || modifier == "Control") {
      accelerator.control = true;
    } else if (modifier == "Alt" || modifier == "Option") {
      accelerator.alt = true;
    } else if (modifier == "Shift") {
      accelerator.shift = true;
    } else {
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
  // Only an empty input gets here empty, because the loop never removes a "+" that is the last
  // character.
  if (text.empty()) return std::nullopt;
  accelerator.key = std::string(text);
  return accelerator;
}

void handle_menu_event(const host::AppHandle& app, const std::string& id, std::string_view help_base) {
  if (id == "help") {
    (void)app.host().open_url(std::string(help_base));
    return;
  }
  // For "help-ai-summary" the topic is "ai-summary", opened as the base address, "/", the topic
  // and a closing "/".
  if (id.size() > 4 && id.starts_with(help_topic_prefix)) {
    const std::string topic = id.substr(help_topic_prefix.size());
    (void)app.host().open_url(std::string(help_base) + "/" + topic + "/");
    return;
  }
  // The event's payload must be JSON, so the id is serialized and not passed raw: refresh arrives
  // with its quotes, as "refresh".
  app.host().emit("menu", util::to_compact_json(Json(id)));
}

void handle_menu_event(const host::AppHandle& app, const std::string& id) {
  handle_menu_event(app, id, help_base_url());
}

}  // namespace vlm::app
