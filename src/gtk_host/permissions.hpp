#pragma once
// Which framework commands ("plugin:<plugin>|<command>") a page may call: the resolved grant for
// window `main`, local pages only, and the opener's URL scope. The application's own commands are
// not subject to it.

#include <expected>
#include <string>
#include <string_view>

namespace vlm::gtk_host {

enum class PageOrigin { local, remote };

// Allowed, or the refusal text: "Command <key> not allowed by ACL", or "Command <key> not found"
// for a key that names no framework plugin.
std::expected<void, std::string> check_framework_command(std::string_view key, std::string_view window_label,
                                                         PageOrigin origin);

// The opener scope: mailto:, tel:, http:// and https:// addresses only.
bool opener_url_allowed(std::string_view url);

}  // namespace vlm::gtk_host
