/*
 * Checks an address, then records or launches it.
 */
#include "gtk_host/opener.hpp"

#include <gio/gio.h>

#include "gtk_host/gobject_ptr.hpp"
#include "gtk_host/permissions.hpp"
#include "gtk_host/test_mode.hpp"

namespace vlm::gtk_host {

std::expected<void, std::string> Opener::open_url(const std::string& url) const {
  // The scope check looks only at the start of the address, so GLib validates the rest. Both run
  // before the test-mode branch, so a refused address is not recorded either.
  if (!opener_url_allowed(url) || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) {
    return std::unexpected("Not allowed to open url " + url);
  }
  if (test_mode_ != nullptr) {
    test_mode_->record_opened_url(url);
    return {};
  }
  ErrorSlot error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
    return std::unexpected("Failed to open " + url + ": " + error.message());
  }
  return {};
}

}  // namespace vlm::gtk_host
