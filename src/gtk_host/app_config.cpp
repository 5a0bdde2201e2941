/*
 * Holds the table of window settings in static storage, so the span handed out stays valid, and
 * builds and recognises page addresses from the shared origin constant.
 */
#include "gtk_host/app_config.hpp"

#include <string>

namespace vlm::gtk_host {

namespace {

constexpr WindowConfig windows[] = {
    {
        .label = main_label,
        .page = "index.html",
        .title = product_name,
        .size = {1300, 860},
        .min_size = Size{780, 650},
        .visible = false,
        .center = false,
        .resizable = true,
        .decorations = true,
        .runs_script = true,
        .keeps_geometry = true,
    },
    {
        .label = splash_label,
        .page = "splashscreen.html",
        .title = product_name,
        .size = {360, 360},
        .min_size = std::nullopt,
        .visible = true,
        .center = true,
        .resizable = false,
        .decorations = false,
        .runs_script = false,
        .keeps_geometry = false,
    },
};

}  // namespace

std::span<const WindowConfig> window_configs() { return windows; }

std::string page_url(std::string_view page) { return std::string(app_origin) + "/" + std::string(page); }

bool is_app_page(std::string_view uri) {
  const std::string prefix = std::string(app_origin) + "/";
  return uri.starts_with(prefix) || uri == app_origin;
}

}  // namespace vlm::gtk_host
