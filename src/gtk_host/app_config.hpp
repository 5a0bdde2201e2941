#pragma once
// The compiled-in configuration the host builds its windows from: identity, the two windows and
// the application's own page scheme.

#include <optional>
#include <span>
#include <string_view>

namespace vlm::gtk_host {

inline constexpr std::string_view product_name = "Velmarinth";
inline constexpr std::string_view product_version = VLM_VERSION;
inline constexpr std::string_view app_identifier = VLM_APP_IDENTIFIER;

// Pages of both windows come from the asset table under this scheme and host.
inline constexpr std::string_view app_scheme = "vlm";
inline constexpr std::string_view app_origin = "vlm://localhost";

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view splash_label = "splashscreen";

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string_view label;
  std::string_view page;  // path in the asset table
  std::string_view title;
  Size size;
  std::optional<Size> min_size;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool runs_script = true;     // the splash page has no script and gets none
  bool keeps_geometry = true;  // saved and restored in .window-state.json
};

// Both windows, in the order they are created.
std::span<const WindowConfig> window_configs();

// The URL of a page of the asset table, e.g. "vlm://localhost/index.html".
std::string page_url(std::string_view page);

// True when `uri` is a page of the application's own origin.
bool is_app_page(std::string_view uri);

}  // namespace vlm::gtk_host
