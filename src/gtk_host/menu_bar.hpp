#pragma once
// The application menu (app/menu.hpp, plain data) rendered as a GtkMenuBar, with accelerators in
// an accelerator group so that they take their keys before the page does.

#include <functional>
#include <string>

#include <gtk/gtk.h>

#include "app/menu.hpp"

namespace vlm::gtk_host {

struct MenuActions {
  std::function<void(const std::string& id)> chosen;          // an item of the application
  std::function<void(app::PredefinedItem which)> predefined;  // edit commands and full screen
};

// Main thread. The returned widget is floating; `actions` must outlive the menu.
GtkWidget* build_menu_bar(const app::MenuBar& bar, GtkAccelGroup* accelerators, const MenuActions* actions);

// GTK's form of a label: the access key marked with "_", literal underscores doubled.
std::string gtk_menu_label(std::string_view label);

}  // namespace vlm::gtk_host
