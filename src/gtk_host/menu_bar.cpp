/*
 * Turns the toolkit-neutral menu description into GTK widgets by walking it recursively:
 * build_menu_bar hands each top entry to build_entry, which calls build_menu for a submenu, which
 * calls build_entry again for the children. What an item does is attached to the widget itself as
 * object data, either an id string or a predefined kind. One activate handler reads that data back
 * and calls the matching function in MenuActions, whose raw pointer every connected item carries.
 */
#include "gtk_host/menu_bar.hpp"

namespace vlm::gtk_host {

namespace {

constexpr const char* id_key = "vlm-menu-id";
constexpr const char* predefined_key = "vlm-menu-predefined";

// A missing, unparsable or unknown accelerator is never fatal: the item stays in the menu and
// merely has no shortcut. The last two cases are reported on stderr.
void add_accelerator(GtkWidget* item, GtkAccelGroup* accelerators, const std::optional<std::string>& text) {
  if (!text) return;
  const auto accelerator = app::parse_accelerator(*text);
  if (!accelerator) {
    g_printerr("[menu] ignoring the accelerator %s\n", text->c_str());
    return;
  }
  guint key = 0;
  if (accelerator->key.size() == 1) {
    // The ASCII lower case: under a Turkish locale std::tolower leaves "I" as it is.
    key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(g_ascii_tolower(accelerator->key[0]))));
  } else {
    // Longer keys are looked up by GDK's key names, such as "F11"; an unknown name yields
    // GDK_KEY_VoidSymbol, which is caught below.
    key = gdk_keyval_from_name(accelerator->key.c_str());
  }
  if (key == 0 || key == GDK_KEY_VoidSymbol) {
    g_printerr("[menu] ignoring the accelerator %s\n", text->c_str());
    return;
  }
  int modifiers = 0;
  // Both spellings become Control here, so an accelerator that sets both flags still gets a single
  // modifier bit.
  if (accelerator->command_or_control || accelerator->control) modifiers |= GDK_CONTROL_MASK;
  if (accelerator->alt) modifiers |= GDK_MOD1_MASK;
  if (accelerator->shift) modifiers |= GDK_SHIFT_MASK;
  gtk_widget_add_accelerator(item, "activate", accelerators, key, static_cast<GdkModifierType>(modifiers),
                             GTK_ACCEL_VISIBLE);
}

void on_item_activated(GtkMenuItem* item, gpointer data) {
  const auto* actions = static_cast<const MenuActions*>(data);
  // The id is tested first; the fallback below relies on build_entry having stored a kind on each
  // connected item without an id.
  if (const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key))) {
    if (actions->chosen) actions->chosen(id);
    return;
  }
  const auto which =
      static_cast<app::PredefinedItem>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), predefined_key)) - 1);
  if (actions->predefined) actions->predefined(which);
}

// Declared ahead because build_menu and build_entry call each other.
GtkWidget* build_entry(const app::MenuEntry& entry, GtkAccelGroup* accelerators, const MenuActions* actions);

GtkWidget* build_menu(const std::vector<app::MenuEntry>& entries, GtkAccelGroup* accelerators,
                      const MenuActions* actions) {
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const auto& entry : entries)
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(entry, accelerators, actions));
  return menu;
}

GtkWidget* build_entry(const app::MenuEntry& entry, GtkAccelGroup* accelerators, const MenuActions* actions) {
  if (entry.kind == app::MenuEntryKind::separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(gtk_menu_label(entry.label).c_str());
  switch (entry.kind) {
    case app::MenuEntryKind::submenu:
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children, accelerators, actions));
      break;
    case app::MenuEntryKind::item:
      // The item owns its copy of the id and frees it when destroyed, so the entry need not
      // outlive this call.
      g_object_set_data_full(G_OBJECT(item), id_key, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), const_cast<MenuActions*>(actions));
      add_accelerator(item, accelerators, entry.accelerator);
      break;
    case app::MenuEntryKind::predefined:
      // Stored off by one so that 0 (no data) never looks like the first kind.
      g_object_set_data(G_OBJECT(item), predefined_key, GINT_TO_POINTER(static_cast<int>(entry.predefined) + 1));
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), const_cast<MenuActions*>(actions));
      add_accelerator(item, accelerators, entry.accelerator);
      break;
    case app::MenuEntryKind::separator:
      break;
  }
  return item;
}

}  // namespace

// For example "Save && &Close_now" becomes "Save & _Close__now": the pair collapses to one "&",
// the single "&" turns into the mnemonic mark, and the underscore is doubled. A lone "&" at the
// very end marks no character and is dropped.
std::string gtk_menu_label(std::string_view label) {
  std::string gtk;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '_') {
      gtk += "__";
    } else if (c != '&') {
      gtk += c;
    } else if (i + 1 < label.size() && label[i + 1] == '&') {
      gtk += '&';
      ++i;
    } else if (i + 1 < label.size()) {
      gtk += '_';
    }
  }
  return gtk;
}

GtkWidget* build_menu_bar(const app::MenuBar& bar, GtkAccelGroup* accelerators, const MenuActions* actions) {
  GtkWidget* menu_bar = gtk_menu_bar_new();
  for (const auto& submenu : bar.submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar), build_entry(submenu, accelerators, actions));
  }
  return menu_bar;
}

}  // namespace vlm::gtk_host
