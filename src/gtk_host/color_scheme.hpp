#pragma once
// The desktop's dark or light preference, from every place a Linux desktop keeps it: the theme's
// dark variant (GTK_THEME=Adwaita:dark, a theme named "…-dark"), GTK's
// gtk-application-prefer-dark-theme and the settings portal's color-scheme. And the page's own
// choice laid over the native parts as the light or dark variant of the desktop's theme.

#include <functional>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace vlm::gtk_host {

class ColorScheme {
 public:
  // `changed` runs on the main thread whenever the desktop's preference changes.
  explicit ColorScheme(std::function<void(bool dark)> changed);
  ~ColorScheme();
  ColorScheme(const ColorScheme&) = delete;
  ColorScheme& operator=(const ColorScheme&) = delete;

  bool desktop_prefers_dark() const;
  // Main thread. Nothing: the native parts follow the desktop again.
  void set_native(std::optional<bool> dark);

 private:
  void recheck();
  static void on_setting(GObject*, GParamSpec*, gpointer self);
  static void on_portal_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                               GVariant* parameters, gpointer self);

  std::function<void(bool)> changed_;
  bool last_ = false;
  std::optional<int> portal_scheme_;  // 0 no preference, 1 dark, 2 light
  GDBusConnection* bus_ = nullptr;
  guint portal_subscription_ = 0;
  GtkCssProvider* native_ = nullptr;  // the page's choice, while there is one
};

// The portal's color-scheme value read out of a Read/ReadOne reply or a SettingChanged value.
std::optional<int> portal_color_scheme(GVariant* value);

// The theme's own dark variant: GTK_THEME "<name>:dark", or a theme named "<name>-dark".
bool theme_is_dark_variant(const std::string& gtk_theme_env, const std::string& theme_name);

}  // namespace vlm::gtk_host
