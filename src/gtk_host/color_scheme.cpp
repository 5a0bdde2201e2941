/*
 * Decides whether the desktop prefers dark and reports changes of that decision, and lays a light
 * or dark theme variant over the native widgets on request. The desktop portal's value comes
 * first; when it states no preference or is missing, the GTK settings and theme names decide.
 * Setting notifications, the portal's first reply and its later signals all end in one recheck,
 * which calls back only when the result differs from the last one. The theme laid over the widgets
 * is not an input to that decision.
 */
#include "gtk_host/color_scheme.hpp"

#include <cstdlib>
#include <utility>

namespace vlm::gtk_host {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Empty when there is no settings object or the property is null. The string read is a copy owned
// by the caller, hence the g_free.
std::string settings_text(const char* property) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return {};
  gchar* value = nullptr;
  g_object_get(settings, property, &value, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

bool settings_flag(const char* property) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean value = FALSE;
  g_object_get(settings, property, &value, nullptr);
  return value != FALSE;
}

// Ignores ASCII case, so "Yaru-Dark" matches too.
bool ends_with_dark(const std::string& text) {
  constexpr std::string_view suffix = "-dark";
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (g_ascii_tolower(text[text.size() - suffix.size() + i]) != suffix[i]) return false;
  }
  return true;
}

// An address in the environment is enough; otherwise the socket must exist at its usual place in
// the runtime directory.
bool session_bus_known() {
  if (!env_text("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = env_text("XDG_RUNTIME_DIR");
  return !runtime.empty() && g_file_test((runtime + "/bus").c_str(), G_FILE_TEST_EXISTS);
}

// The theme whose light or dark variant the page's choice uses.
std::string base_theme_name() {
  // GTK_THEME wins over the setting, and its variant is cut off: "Adwaita:dark" gives "Adwaita". A
  // setting of "Yaru-dark" gives "Yaru", so that the light variant can be chosen as well.
  std::string name = env_text("GTK_THEME");
  if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
  if (name.empty()) name = settings_text("gtk-theme-name");
  if (ends_with_dark(name)) name.resize(name.size() - 5);
  return name.empty() ? "Adwaita" : name;
}

}  // namespace

std::optional<int> portal_color_scheme(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  // Read answers v inside v (older portals), ReadOne and SettingChanged a plain v.
  GVariant* inner = g_variant_ref(value);
  // Each round trades the reference to the wrapper for one to its content, so exactly one is held
  // at the end and the caller's own is untouched. A value other than a uint32 gives nothing, which
  // leaves the decision to the GTK settings.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<int> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = static_cast<int>(g_variant_get_uint32(inner));
  g_variant_unref(inner);
  return scheme;
}

// The environment overrides the theme setting, and a variant after the colon overrides the name
// before it: "Adwaita-dark:light" is not dark, and a plain "Adwaita" is not dark even when the
// setting says "Yaru-dark".
bool theme_is_dark_variant(const std::string& gtk_theme_env, const std::string& theme_name) {
  if (const auto colon = gtk_theme_env.find(':'); colon != std::string::npos) {
    return g_ascii_strcasecmp(gtk_theme_env.c_str() + colon + 1, "dark") == 0;
  }
  if (!gtk_theme_env.empty()) return ends_with_dark(gtk_theme_env);
  return ends_with_dark(theme_name);
}

ColorScheme::ColorScheme(std::function<void(bool dark)> changed) : changed_(std::move(changed)) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_setting), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_setting), this);
  }
  // The portal, when the session has one; without a session bus the other sources decide (and no
  // bus is started for us: GLib would launch one through the X display).
  if (session_bus_known()) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ != nullptr) {
    // Subscribed before the first read, so a change that comes between the two is not missed.
    portal_subscription_ =
        g_dbus_connection_signal_subscribe(bus_, portal_name, settings_interface, "SettingChanged", portal_path,
                                           appearance, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_signal, this, nullptr);
    // Asynchronous, so a slow portal doesn't hold up the start. No portal is launched for the
    // call, and after two seconds or on an error the callback returns with the GTK settings still
    // deciding.
    g_dbus_connection_call(
        bus_, portal_name, portal_path, settings_interface, "Read", g_variant_new("(ss)", appearance, "color-scheme"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply == nullptr) return;
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          auto& scheme = *static_cast<ColorScheme*>(self);
          scheme.portal_scheme_ = portal_color_scheme(value);
          g_variant_unref(value);
          g_variant_unref(reply);
          scheme.recheck();
        },
        this);
  }
  // Taken without the portal's answer, which arrives later through the main loop; if that answer
  // differs, recheck reports it as a change.
  last_ = desktop_prefers_dark();
}

ColorScheme::~ColorScheme() {
  if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
  if (bus_ != nullptr) {
    if (portal_subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, portal_subscription_);
    g_object_unref(bus_);
  }
  set_native(std::nullopt);
}

bool ColorScheme::desktop_prefers_dark() const {
  // 1 asks for dark and 2 for light. 0, meaning no preference, and an empty value match neither
  // and fall through to the settings.
  if (portal_scheme_ == 1) return true;
  if (portal_scheme_ == 2) return false;
  // While the page's choice is laid over the native parts, the settings still say the desktop's.
  return settings_flag("gtk-application-prefer-dark-theme") ||
         theme_is_dark_variant(env_text("GTK_THEME"), settings_text("gtk-theme-name"));
}

void ColorScheme::set_native(std::optional<bool> dark) {
  GdkScreen* screen = gdk_screen_get_default();
  // The previous provider goes first, so at most one is laid over the screen; an empty choice
  // stops after that. The named provider belongs to GTK, so the pointer is dropped without an
  // unref.
  if (native_ != nullptr) {
    if (screen != nullptr) gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(native_));
    native_ = nullptr;
  }
  if (!dark || screen == nullptr) return;
  // The named theme's variant, just above the desktop's theme: widgets, menus and dialogs change,
  // the desktop's fonts and settings stay.
  GtkCssProvider* provider = gtk_css_provider_get_named(base_theme_name().c_str(), *dark ? "dark" : nullptr);
  if (provider == nullptr) return;
  native_ = provider;
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(native_), GTK_STYLE_PROVIDER_PRIORITY_THEME + 1);
}

void ColorScheme::recheck() {
  const bool dark = desktop_prefers_dark();
  if (dark == last_) return;
  // Stored before the callback, so a recheck started from inside it sees the new value and doesn't
  // report it twice.
  last_ = dark;
  if (changed_) changed_(dark);
}

void ColorScheme::on_setting(GObject*, GParamSpec*, gpointer self) { static_cast<ColorScheme*>(self)->recheck(); }

void ColorScheme::on_portal_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                   GVariant* parameters, gpointer self) {
  if (g_strcmp0(signal, "SettingChanged") != 0) return;
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from the parameters, while the value comes with a reference that
  // is released on both paths below.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  auto& scheme = *static_cast<ColorScheme*>(self);
  // The subscription filters by namespace only, so other appearance keys arrive here too and are
  // passed over.
  if (g_strcmp0(name_space, appearance) == 0 && g_strcmp0(key, "color-scheme") == 0) {
    scheme.portal_scheme_ = portal_color_scheme(value);
    scheme.recheck();
  }
  g_variant_unref(value);
}

}  // namespace vlm::gtk_host
