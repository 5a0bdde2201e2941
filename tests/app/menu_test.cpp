/*
 * Checks the application menu from two sides: the tree that is built, and what happens when an
 * entry is chosen. The tree is flattened into rows so that nested submenus can be compared with a
 * plain table, and its labels and accelerators are also run through their parsers. For choices, an
 * id is sent to the event handler on a new headless app, which records opened addresses and
 * emitted events. Help ids must open a page and emit nothing; other ids must emit one "menu" event
 * and open nothing.
 */
#include "app/menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "util/json.hpp"

namespace vlm::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row per menu entry, depth first: where it sits, what it is, its id, label and accelerator.
struct Row {
  // The labels of the enclosing submenus, each with ">" in front: empty at the top level, ">Help"
  // one level down, ">Help>Settings" below that.
  std::string place;
  std::string kind;
  std::string id;
  std::string label;
  // An entry without an accelerator is stored as an empty string, so a row can't tell absent from
  // empty.
  std::string accelerator;

  // Compares all five fields; comparing two vectors of rows depends on it.
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row. It
// makes a failed table comparison readable, field by field.
void PrintTo(const Row& row, std::ostream* out) {
  *out << "{" << row.place << " | " << row.kind << " | " << row.id << " | " << row.label << " | " << row.accelerator
       << "}";
}

std::string kind_name(const MenuEntry& entry) {
  switch (entry.kind) {
    case MenuEntryKind::item:
      return "item";
    case MenuEntryKind::separator:
      return "---";
    case MenuEntryKind::submenu:
      return "submenu";
    case MenuEntryKind::predefined:
      // The predefined field is read only for entries of that kind. A value without a case here
      // leaves both switches and ends at "?".
      switch (entry.predefined) {
        case PredefinedItem::cut:
          return "predefined cut";
        case PredefinedItem::copy:
          return "predefined copy";
        case PredefinedItem::paste:
          return "predefined paste";
        case PredefinedItem::select_all:
          return "predefined select all";
        case PredefinedItem::full_screen:
          return "predefined full screen";
        case PredefinedItem::quit:
          return "predefined quit";
      }
  }
  return "?";
}

// Adds the parent's row before going into its children, so the rows come out in the order a reader
// would see with the submenus opened.
void flatten(const std::vector<MenuEntry>& entries, const std::string& place, std::vector<Row>& rows) {
  for (const auto& entry : entries) {
    // Predefined entries are compared by kind and place alone. Their id, label and accelerator are
    // written as blanks, so the table says nothing about those fields.
    if (entry.kind == MenuEntryKind::predefined) {
      rows.push_back({place, kind_name(entry), "", "", ""});
    } else {
      rows.push_back({place, kind_name(entry), entry.id, entry.label, entry.accelerator.value_or("")});
    }
    // The path grows by one label per level: "" becomes ">Help", and inside it ">Help>Settings".
    if (entry.kind == MenuEntryKind::submenu) flatten(entry.children, place + ">" + entry.label, rows);
  }
}

std::vector<Row> rows_of(const MenuBar& bar) {
  std::vector<Row> rows;
  flatten(bar.submenus, "", rows);
  return rows;
}

// Order is part of the comparison, so a moved entry fails just like a changed one. Labels are the
// raw ones, which is why the ampersand in the backup label is doubled.
TEST(Menu, TreeMatchesTheTableEntryForEntry) {
  const std::vector<Row> expected = {
      {"", "submenu", "file", "File", ""},
      {">File", "item", "backup", "Back Up && Archive", "CmdOrCtrl+B"},
      {">File", "item", "refresh", "Refresh Devices", "CmdOrCtrl+R"},
      {">File", "---", "", "", ""},
      {">File", "item", "show-welcome", "Show Welcome Screen", ""},
      // Ctrl+Q, which asks first while a backup runs
      {">File", "---", "", "", ""},
      {">File", "predefined quit", "", "", ""},
      {"", "submenu", "edit", "Edit", ""},
      {">Edit", "predefined cut", "", "", ""},
      {">Edit", "predefined copy", "", "", ""},
      {">Edit", "predefined paste", "", "", ""},
      {">Edit", "predefined select all", "", "", ""},
      {">Edit", "---", "", "", ""},
      {">Edit", "item", "find", "Find", "CmdOrCtrl+F"},
      {"", "submenu", "view", "View", ""},
      {">View", "predefined full screen", "", "", ""},
      {"", "submenu", "message", "Message", ""},
      {">Message", "item", "export-pdf", "Export to PDF\u2026", "CmdOrCtrl+Alt+P"},
      {">Message", "item", "export-csv", "Export to CSV\u2026", "CmdOrCtrl+Alt+C"},
      {">Message", "item", "export-txt", "Export to Text\u2026", "CmdOrCtrl+Alt+T"},
      {">Message", "---", "", "", ""},
      {">Message", "item", "print", "Print\u2026", "CmdOrCtrl+P"},
      {"", "submenu", "help", "Help", ""},
      {">Help", "submenu", "settings", "Settings", ""},
      {">Help>Settings", "item", "ai-settings", "AI Summary", ""},
      {">Help", "item", "check-updates", "Check for Updates\u2026", ""},
      {">Help", "---", "", "", ""},
      {">Help", "item", "help", "Velmarinth Help", ""},
      {">Help", "---", "", "", ""},
      {">Help", "item", "help-getting-started", "Getting Started", ""},
      {">Help", "item", "help-encrypted-backups", "Encrypted Backups", ""},
      {">Help", "item", "help-device-not-detected", "Device Not Detected", ""},
      {">Help", "item", "help-ai-summary", "Using AI Summary", ""},
      {">Help", "---", "", "", ""},
      {">Help", "item", "report-problem", "Report a Problem\u2026", ""},
  };
  EXPECT_EQ(rows_of(build_app_menu()), expected);
}

TEST(Menu, SettingsSubmenuIsTheFirstEntryOfHelpAndHoldsOneItem) {
  // Kept in a named variable because help and settings below are references into it.
  const auto bar = build_app_menu();
  const auto& help = bar.submenus.back();
  ASSERT_EQ(help.label, "Help");
  const auto& settings = help.children.front();
  EXPECT_EQ(settings.kind, MenuEntryKind::submenu);
  ASSERT_EQ(settings.children.size(), 1u);
  EXPECT_EQ(settings.children.front().id, "ai-settings");
  // Each submenu is wrapped in a bar of its own so that both start at the empty place. Taken from
  // the full tree, the paths would begin with ">Help" and could not match.
  EXPECT_EQ(rows_of(MenuBar{{build_settings_submenu()}}), rows_of(MenuBar{{settings}}));
}

// Three separate dots are rejected in every label, and the ids whose labels end in the single
// character are collected in menu order. Adding or removing such a label means changing the list
// below.
TEST(Menu, EllipsisLabelsEndInTheSingleCharacter) {
  std::vector<std::string> ellipsis_labels;
  for (const auto& row : rows_of(build_app_menu())) {
    EXPECT_EQ(row.label.find("..."), std::string::npos) << row.label;
    if (row.label.ends_with("\u2026")) ellipsis_labels.push_back(row.id);
  }
  EXPECT_THAT(ellipsis_labels,
              ElementsAre("export-pdf", "export-csv", "export-txt", "print", "check-updates", "report-problem"));
}

TEST(Menu, OnlyTheBackUpLabelHoldsAnAmpersandAndItHasNoAccessKey) {
  for (const auto& row : rows_of(build_app_menu())) {
    // Separators and predefined entries are skipped; predefined rows have blank labels from
    // flatten, so there is nothing to check.
    if (row.kind != "item" && row.kind != "submenu") continue;
    if (row.id == "backup") {
      EXPECT_EQ(menu_label_text(row.label), "Back Up & Archive");
      EXPECT_EQ(menu_access_key(row.label), std::nullopt);
    } else {
      EXPECT_EQ(row.label.find('&'), std::string::npos) << row.label;
    }
  }
}

TEST(Menu, LabelSyntax) {
  struct Case {
    std::string label;
    std::string shown;
    std::optional<char> key;
  };
  // A doubled ampersand shows one and sets no key, while a single one marks the next character and
  // disappears. In "&&&Copy" the first two give a visible "&" and the third marks C, so the text
  // is "&Copy" with key C. A lone ampersand at the end is dropped. The key keeps the case of the
  // label.
  const Case cases[] = {
      {"Back Up && Archive", "Back Up & Archive", std::nullopt},
      {"Cu&t", "Cut", 't'},
      {"Select &All", "Select All", 'A'},
      {"&&&Copy", "&Copy", 'C'},
      {"Trailing &", "Trailing ", std::nullopt},
      {"Plain", "Plain", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menu_label_text(c.label), c.shown) << c.label;
    EXPECT_EQ(menu_access_key(c.label), c.key) << c.label;
  }
}

TEST(Menu, EveryAcceleratorOfTheTreeParses) {
  std::vector<MenuEntry> pending = build_app_menu().submenus;
  while (!pending.empty()) {
    // A copy, not a reference: pop_back destroys the element, and its children are still needed
    // below. The walk works from the back because order does not matter here.
    const MenuEntry entry = pending.back();
    pending.pop_back();
    if (entry.accelerator) {
      EXPECT_TRUE(parse_accelerator(*entry.accelerator).has_value()) << *entry.accelerator;
    }
    for (const auto& child : entry.children) pending.push_back(child);
  }
}

TEST(Menu, AcceleratorSyntax) {
  const auto print = parse_accelerator("CmdOrCtrl+Alt+P");
  ASSERT_TRUE(print);
  EXPECT_TRUE(print->command_or_control);
  EXPECT_TRUE(print->alt);
  EXPECT_FALSE(print->shift);
  EXPECT_FALSE(print->control);
  EXPECT_EQ(print->key, "P");

  const auto find = parse_accelerator("CmdOrCtrl+Shift+F");
  ASSERT_TRUE(find);
  EXPECT_TRUE(find->shift);
  EXPECT_EQ(find->key, "F");

  // The last plus is the key, not another separator, so the text must not simply be split at each
  // "+".
  const auto plus = parse_accelerator("CmdOrCtrl++");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->key, "+");

  // A key alone is a valid accelerator, and no modifier is then set.
  const auto function_key = parse_accelerator("F11");
  ASSERT_TRUE(function_key);
  EXPECT_FALSE(function_key->command_or_control);
  EXPECT_EQ(function_key->key, "F11");

  // Empty text and an unknown modifier give no result at all, instead of a partly filled
  // accelerator.
  EXPECT_FALSE(parse_accelerator(""));
  EXPECT_FALSE(parse_accelerator("Hyper+P"));
}

// Topic pages are formed by adding "/getting-started/" and the like to this address, so a slash at
// its end would be doubled.
TEST(Menu, HelpBaseUrlIsAnHttpsHelpAddressWithoutTrailingSlash) {
  const std::string base(help_base_url());
  EXPECT_TRUE(base.starts_with("https://")) << base;
  EXPECT_TRUE(base.ends_with("/help")) << base;
}

// --- menu choices ---

constexpr std::string_view base = "https://help.example.test/help";

struct Choice {
  std::string id;
  std::vector<std::string> urls;
  std::vector<std::string> payloads;
};

// Sends one menu id to a new app and collects what the host recorded. Because the app is new for
// each call, the lists hold the effects of this id alone.
Choice choose(const std::string& id) {
  auto app = testing::HeadlessApp::create();
  handle_menu_event(app.handle, id, base);
  Choice choice{id, app.host->opened_urls(), {}};
  for (const auto& event : app.host->events()) {
    // Checked here for every caller, so the tests below need to look only at the payloads.
    EXPECT_EQ(event.name, "menu");
    choice.payloads.push_back(event.payload_json);
  }
  return choice;
}

TEST(MenuEvent, HelpOpensTheBaseAddressUnchanged) {
  const auto choice = choose("help");
  EXPECT_THAT(choice.urls, ElementsAre(std::string(base)));
  EXPECT_THAT(choice.payloads, IsEmpty());
}

// What follows "help-" becomes the page name, with a slash on both sides: help-ai-summary opens
// the base address plus "/ai-summary/". Plain "help" above gets no slash.
TEST(MenuEvent, HelpTopicsOpenTheirPageWithAFinalSlash) {
  const std::pair<std::string, std::string> topics[] = {
      {"help-getting-started", "https://help.example.test/help/getting-started/"},
      {"help-encrypted-backups", "https://help.example.test/help/encrypted-backups/"},
      {"help-device-not-detected", "https://help.example.test/help/device-not-detected/"},
      {"help-ai-summary", "https://help.example.test/help/ai-summary/"},
  };
  for (const auto& [id, url] : topics) {
    const auto choice = choose(id);
    EXPECT_THAT(choice.urls, ElementsAre(url)) << id;
    EXPECT_THAT(choice.payloads, IsEmpty()) << id;
  }
}

TEST(MenuEvent, EveryOtherItemOfTheMenuIsEmittedOnceAsAJsonString) {
  std::vector<std::string> emitted;
  std::vector<std::string> pending_ids;
  std::vector<MenuEntry> pending = build_app_menu().submenus;
  while (!pending.empty()) {
    // Copied before the erase, which destroys the element. Unlike the accelerator walk, this one
    // takes from the front and puts the children there too, because the list at the end is
    // compared in menu order: ai-settings has to come before check-updates.
    const MenuEntry entry = pending.front();
    pending.erase(pending.begin());
    if (entry.kind == MenuEntryKind::item) pending_ids.push_back(entry.id);
    pending.insert(pending.begin(), entry.children.begin(), entry.children.end());
  }
  for (const auto& id : pending_ids) {
    const auto choice = choose(id);
    // The help ids open pages and have their own tests, so they are left out of the emitted list.
    if (id == "help" || id.starts_with("help-")) continue;
    EXPECT_THAT(choice.urls, IsEmpty()) << id;
    // Stops the test when the count is wrong, since front() on an empty list is undefined.
    ASSERT_EQ(choice.payloads.size(), 1u) << id;
    // Quoting by hand is enough because these ids contain nothing that JSON would escape.
    EXPECT_EQ(choice.payloads.front(), "\"" + id + "\"");
    emitted.push_back(id);
  }
  EXPECT_THAT(emitted, ElementsAre("backup", "refresh", "show-welcome", "find", "export-pdf", "export-csv",
                                   "export-txt", "print", "ai-settings", "check-updates", "report-problem"));
}

// A topic needs the exact lower-case start "help-". "helpful" and "help_x" lack the dash, "Help"
// and "HELP-x" differ in case, and "xhelp-a" has it in the wrong place.
TEST(MenuEvent, IdsThatOnlyLookLikeHelpAreEmitted) {
  // Exact, case-sensitive comparison; "help" without the dash is no topic.
  for (const std::string id : {"helpful", "Help", "help_x", "HELP-x", "xhelp-a"}) {
    const auto choice = choose(id);
    EXPECT_THAT(choice.urls, IsEmpty()) << id;
    EXPECT_THAT(choice.payloads, ElementsAre(util::to_compact_json(Json(id)))) << id;
  }
}

// The id holds quotes and a final backslash. Merely putting quotes around it would give broken
// JSON, so the handler has to escape it.
TEST(MenuEvent, APayloadNeedingEscapesStaysValidJson) {
  const auto choice = choose("say \"hi\"\\");
  EXPECT_THAT(choice.payloads, ElementsAre(R"("say \"hi\"\\")"));
}

TEST(MenuEvent, TheDeploymentHelpAddressIsUsedByDefault) {
  auto app = testing::HeadlessApp::create();
  // Called without a base address, so the result must be built on help_base_url() and not on the
  // test address used above.
  handle_menu_event(app.handle, "help-getting-started");
  EXPECT_THAT(app.host->opened_urls(), ElementsAre(std::string(help_base_url()) + "/getting-started/"));
}

}  // namespace
}  // namespace vlm::app
