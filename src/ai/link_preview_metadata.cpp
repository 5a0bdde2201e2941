/*
 * Fills a link preview field by field from the page text, moving to a field's next source only
 * when the one before is absent. A meta lookup builds two expressions from the tag's name, runs
 * them through a shared search helper and decodes the captured text. The page's final address
 * serves as base for the image reference and as last source of the site name. No state outlives a
 * call, so each search compiles its expression anew.
 */
#include "ai/link_preview_metadata.hpp"

#include <re2/re2.h>

#include "ai/link_preview_url.hpp"
#include "util/text.hpp"

namespace vlm::ai {

namespace {

// Leftmost match of `pattern` in `page`: its group 1.
std::optional<std::string> first_capture(std::string_view page, const std::string& pattern) {
  const RE2 expression(pattern);
  if (!expression.ok()) return std::nullopt;
  re2::StringPiece value;
  if (!RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), expression, &value)) return std::nullopt;
  return std::string(value.data(), value.size());
}

std::optional<std::string> meta_value(std::string_view page, std::string_view name, std::string_view attribute) {
  // The attribute-first form is tried over the whole page before the content-first one.
  const auto [attribute_first, content_first] = meta_content_patterns(name, attribute);
  auto value = first_capture(page, attribute_first);
  if (!value) value = first_capture(page, content_first);
  // Empty content still counts as found: the result is then an empty string, not null, and callers
  // try no fallback.
  if (!value) return std::nullopt;
  return decode_html_entities(*value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t position = 0;
  // The search resumes after each match in the old text, so inserted text is not scanned again
  // within a pass. `from` must not be empty, or the position would never advance.
  for (std::size_t found; (found = text.find(from, position)) != std::string::npos; position = found + from.size()) {
    out.append(text, position, found - position);
    out.append(to);
  }
  if (position == 0) return;
  out.append(text, position, std::string::npos);
  text = std::move(out);
}

}  // namespace

Json to_json(const LinkPreview& preview) {
  Json json = Json::object();
  json["url"] = preview.url;
  json["title"] = preview.title;
  json["description"] = preview.description;
  json["image_url"] = preview.image_url;
  json["site_name"] = preview.site_name;
  return json;
}

std::pair<std::string, std::string> meta_content_patterns(std::string_view name, std::string_view attribute) {
  // Only the name is quoted; the attribute enters the expression raw, so it must be a plain word
  // such as "property".
  const std::string escaped = RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()));
  const std::string attribute_name(attribute);
  std::string attribute_first = R"((?is)<meta[^>]*\b)" + attribute_name + R"(\s*=\s*["'])" + escaped +
                                R"(["'][^>]*\bcontent\s*=\s*["']([^"']*)["'])";
  std::string content_first = R"((?is)<meta[^>]*\bcontent\s*=\s*["']([^"']*)["'][^>]*\b)" + attribute_name +
                              R"(\s*=\s*["'])" + escaped + R"(["'])";
  return {std::move(attribute_first), std::move(content_first)};
}

std::optional<std::string> meta_content(std::string_view page, std::string_view name) {
  return meta_value(page, name, "property");
}

std::string decode_html_entities(std::string_view text) {
  std::string decoded(text);
  replace_all(decoded, "&amp;", "&");
  replace_all(decoded, "&lt;", "<");
  replace_all(decoded, "&gt;", ">");
  replace_all(decoded, "&quot;", "\"");
  replace_all(decoded, "&#39;", "'");
  replace_all(decoded, "&apos;", "'");
  return decoded;
}

LinkPreview extract_link_preview(std::string_view page, const std::string& final_url) {
  LinkPreview preview;
  // Stored as given: the caller must pass the normalised form.
  preview.url = final_url;

  preview.title = meta_content(page, "og:title");
  if (!preview.title) {
    // The lazy group ends at the first closing tag, and the s flag lets a title span lines. A
    // blank title leaves the field null.
    if (const auto title = first_capture(page, R"((?is)<title[^>]*>(.*?)</title>)")) {
      std::string decoded = decode_html_entities(util::trim(*title));
      if (!decoded.empty()) preview.title = std::move(decoded);
    }
  }

  preview.description = meta_content(page, "og:description");
  if (!preview.description) preview.description = meta_value(page, "description", "name");

  if (const auto image = meta_content(page, "og:image")) preview.image_url = resolve_link_reference(final_url, *image);

  preview.site_name = meta_content(page, "og:site_name");
  if (!preview.site_name) {
    if (const auto parsed = parse_link_url(final_url); parsed && parsed->host) preview.site_name = parsed->host;
  }
  return preview;
}

}  // namespace vlm::ai
