#include "messages/payload.hpp"

#include "backup/plist.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

using backup::PlistNode;

// A keyed archive's value: the object a UID refers to, or the value itself.
PlistNode resolved(const PlistNode& objects, const PlistNode& value) {
  if (const auto uid = value.uid()) return objects.at(*uid);
  return value;
}

// The entry `key` of an archived NSDictionary (parallel NS.keys and NS.objects) or of a plain
// dictionary; a null node when there is none.
PlistNode entry(const PlistNode& objects, const PlistNode& dict, std::string_view key) {
  if (!dict.is_dict()) return {};
  const auto keys = dict.get("NS.keys");
  const auto values = dict.get("NS.objects");
  if (keys.is_array() && values.is_array()) {
    for (std::size_t i = 0; i < keys.array_size() && i < values.array_size(); ++i) {
      if (resolved(objects, keys.at(i)).text() == key) return resolved(objects, values.at(i));
    }
    return {};
  }
  return resolved(objects, dict.get(key));
}

std::optional<std::string> shown_text(const PlistNode& node) {
  auto text = node.text();
  if (!text || util::trim(*text).empty() || *text == "$null") return std::nullopt;
  return text;
}

}  // namespace

AppPayload read_app_payload(std::span<const std::uint8_t> payload) {
  AppPayload read;
  auto document = backup::PlistDocument::parse(payload);
  if (!document) return read;
  const auto top = document->root();
  const auto objects = top.get("$objects");
  auto root = resolved(objects, top.get("$top").get("root"));
  if (!root.is_dict()) root = top;  // a plain property list, not an archive
  read.name = shown_text(entry(objects, root, "an"));
  read.text = shown_text(entry(objects, root, "ldtext"));
  const auto layout = entry(objects, root, "userInfo");
  read.caption = shown_text(entry(objects, layout, "caption"));
  read.subcaption = shown_text(entry(objects, layout, "subcaption"));
  if (!read.caption) {
    // Layouts written without a userInfo dictionary keep the caption in some object of their own.
    for (std::size_t i = 0; i < objects.array_size() && !read.caption; ++i) {
      read.caption = shown_text(entry(objects, objects.at(i), "caption"));
    }
    if (!read.caption) read.caption = shown_text(entry(objects, root, "caption"));
  }
  return read;
}

}  // namespace vlm::messages
