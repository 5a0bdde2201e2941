#pragma once
// The preview of a web page read out of its HTML text with regular expressions, never by parsing
// the HTML: Open Graph meta tags first, then the title element, the plain description meta tag
// and the address's host.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace vlm::ai {

struct LinkPreview {
  std::string url;  // the final URL, normalised
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image_url;
  std::optional<std::string> site_name;
};

Json to_json(const LinkPreview& preview);

// Never fails; what the page does not say is null.
LinkPreview extract_link_preview(std::string_view page, const std::string& final_url);

// The decoded content of a meta tag whose `property` attribute is `name`.
std::optional<std::string> meta_content(std::string_view page, std::string_view name);

// The two expressions for a meta tag whose `attribute` is `name`: the attribute before the content
// (first) and the content before the attribute (second). The value is capture group 1.
std::pair<std::string, std::string> meta_content_patterns(std::string_view name, std::string_view attribute);

// Decodes &amp; &lt; &gt; &quot; &#39; &apos;, one whole pass each in that order, and no other.
std::string decode_html_entities(std::string_view text);

}  // namespace vlm::ai
