#include "messages/payload.hpp"

#include "backup/plist.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

using backup::PlistNode;

// A keyed archive's $objects, walked once into a vector: libplist finds an element by walking
// from the first one, so each UID resolved through it would cost the array's length.
using Objects = std::vector<PlistNode>;

// A keyed archive's value: the object a UID refers to, or the value itself.
PlistNode resolved(const Objects& objects, const PlistNode& value) {
  if (const auto uid = value.uid()) return *uid < objects.size() ? objects[*uid] : PlistNode();
  return value;
}

// The entry `key` of an archived NSDictionary (parallel NS.keys and NS.objects) or of a plain
// dictionary; a null node when there is none.
PlistNode entry(const Objects& objects, const PlistNode& dict, std::string_view key) {
  if (!dict.is_dict()) return {};
  const auto keys = dict.get("NS.keys");
  const auto values = dict.get("NS.objects");
  if (keys.is_array() && values.is_array()) {
    const auto key_list = keys.elements();
    for (std::size_t i = 0; i < key_list.size(); ++i) {
      if (resolved(objects, key_list[i]).text() != key) continue;
      const auto value_list = values.elements();
      return i < value_list.size() ? resolved(objects, value_list[i]) : PlistNode();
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
  const auto objects = top.get("$objects").elements();
  auto root = resolved(objects, top.get("$top").get("root"));
  if (!root.is_dict()) root = top;  // a plain property list, not an archive
  read.name = shown_text(entry(objects, root, "an"));
  read.text = shown_text(entry(objects, root, "ldtext"));
  const auto layout = entry(objects, root, "userInfo");
  read.caption = shown_text(entry(objects, layout, "caption"));
  read.subcaption = shown_text(entry(objects, layout, "subcaption"));
  if (!read.caption) {
    // Layouts written without a userInfo dictionary keep the caption in some object of their own.
    for (std::size_t i = 0; i < objects.size() && !read.caption; ++i) {
      read.caption = shown_text(entry(objects, objects[i], "caption"));
    }
    if (!read.caption) read.caption = shown_text(entry(objects, root, "caption"));
  }
  return read;
}

}  // namespace vlm::messages
