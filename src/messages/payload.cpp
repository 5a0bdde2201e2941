#include "messages/payload.hpp"

#include "backup/plist.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

// A keyed archive's value: in place, or a reference into its objects.
std::optional<std::string> text_of(const backup::PlistNode& objects, const backup::PlistNode& value) {
  if (auto text = value.text()) return text;
  if (const auto uid = value.uid()) return objects.at(*uid).text();
  return std::nullopt;
}

std::optional<std::string> caption_in(const backup::PlistNode& objects, const backup::PlistNode& dict) {
  if (!dict.is_dict()) return std::nullopt;
  auto caption = text_of(objects, dict.get("caption"));
  if (!caption || util::trim(*caption).empty() || *caption == "$null") return std::nullopt;
  return caption;
}

}  // namespace

std::optional<std::string> payload_caption(std::span<const std::uint8_t> payload) {
  auto document = backup::PlistDocument::parse(payload);
  if (!document) return std::nullopt;
  const auto root = document->root();
  const auto objects = root.get("$objects");
  if (auto caption = caption_in(objects, root)) return caption;
  for (std::size_t i = 0; i < objects.array_size(); ++i) {
    if (auto caption = caption_in(objects, objects.at(i))) return caption;
  }
  return std::nullopt;
}

}  // namespace vlm::messages
