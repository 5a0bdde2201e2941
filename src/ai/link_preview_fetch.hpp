#pragma once
// Fetching the page behind a link for its preview: every address the fetch connects to, the
// link's and each redirect target's, has been resolved once and checked; time, redirects and page
// size are bounded.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/link_preview_address.hpp"
#include "ai/link_preview_metadata.hpp"
#include "util/http.hpp"

namespace vlm::ai {

inline constexpr std::string_view link_user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15";

struct LinkFetchSettings {
  std::chrono::milliseconds time_limit{6000};  // the whole chain: connecting, headers and body
  std::size_t max_page_bytes = 2'097'152;
  // The og:image is fetched within the same time limit and handed to the page as a data URL,
  // past the picture checks and reduced to the card (messages/picture_handover.hpp).
  std::size_t max_picture_bytes = 2'097'152;
  LinkAddressRules address_rules;
  // Sees every socket the fetch would open (tests record them).
  std::function<void(const util::SocketAddress& address, bool allowed)> on_connection_attempt;
};

// The settings of the application. Test builds alone read VELMARINTH_LINK_PREVIEW_ALLOW
// ("127.0.0.1:<port>"), which exempts that one address and port from the blocked ranges.
LinkFetchSettings link_fetch_settings();

// Follows at most four redirects (the fifth redirect response is the response) and only to
// targets whose host passes `check_link_address`; a followed target connects to its first
// checked address alone.
util::RedirectDecision link_redirect_policy(const std::string& target, const std::vector<std::string>& requested,
                                            const LinkAddressRules& rules);

std::expected<LinkPreview, std::string> fetch_link_preview(std::string_view url, const LinkFetchSettings& settings);

}  // namespace vlm::ai
