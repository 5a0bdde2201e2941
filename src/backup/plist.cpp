/*
 * Wraps libplist's C calls behind an owning document and cheap borrowed nodes. Bytes enter through
 * read_file or parse, pass a shape check, and only then reach the libplist parser, whose root the
 * document owns. Lookups hand out further nodes pointing into that same tree, and typed getters
 * copy values out of it. A failed lookup yields a null node that later calls accept, so a chain of
 * lookups needs one test at its end.
 */
#include "backup/plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "backup/file_io.hpp"
#include "backup/plist_shape.hpp"
#include "util/atomic_file.hpp"

namespace vlm::backup {

namespace {

// The header stores nodes as void*, which keeps libplist's own header out of the files that
// include it; this restores the library's type.
plist_t raw(void* node) { return static_cast<plist_t>(node); }

}  // namespace

// The null test comes first, so libplist is never asked for the type of a null node.
bool PlistNode::is_dict() const { return node_ != nullptr && plist_get_node_type(raw(node_)) == PLIST_DICT; }

bool PlistNode::is_array() const { return node_ != nullptr && plist_get_node_type(raw(node_)) == PLIST_ARRAY; }

PlistNode PlistNode::get(std::string_view key) const {
  if (!is_dict()) return PlistNode();
  // A string_view need not end in NUL, while libplist expects a C string, hence the copy.
  const std::string terminated(key);
  return PlistNode(plist_dict_get_item(raw(node_), terminated.c_str()));
}

std::size_t PlistNode::array_size() const { return is_array() ? plist_array_get_size(raw(node_)) : 0; }

PlistNode PlistNode::at(std::size_t index) const {
  // array_size() is 0 for a null node or a non-array, so this one comparison covers those cases
  // too: at(0) on a dictionary tests 0 >= 0 and gives a null node.
  if (index >= array_size()) return PlistNode();
  return PlistNode(plist_array_get_item(raw(node_), static_cast<std::uint32_t>(index)));
}

std::vector<PlistNode> PlistNode::elements() const {
  std::vector<PlistNode> out;
  if (!is_array()) return out;
  plist_array_iter iter = nullptr;
  plist_array_new_iter(raw(node_), &iter);
  if (iter == nullptr) return out;
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(raw(node_), iter, &item);
    // libplist signals the end of the array by leaving item null, which is why it is reset on each
    // pass.
    if (item == nullptr) break;
    out.emplace_back(item);
  }
  // The iterator is the caller's to free; the items are not, as they still belong to the document.
  std::free(iter);
  return out;
}

std::vector<std::pair<std::string, PlistNode>> PlistNode::entries() const {
  std::vector<std::pair<std::string, PlistNode>> out;
  if (!is_dict()) return out;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(raw(node_), &iter);
  if (iter == nullptr) return out;
  for (;;) {
    // libplist asserts that a key's text has no NUL when it hands the key out; the shape check
    // at parse refuses every document holding such a key, so no key read here can abort.
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(raw(node_), iter, &key, &value);
    // The value, not the key, decides where the walk ends; a null key beside a real value becomes
    // an empty string below.
    if (value == nullptr) {
      std::free(key);
      break;
    }
    // The key is copied before its buffer is freed, while the value stays borrowed from the tree.
    out.emplace_back(key == nullptr ? std::string() : std::string(key), PlistNode(value));
    std::free(key);
  }
  std::free(iter);
  return out;
}

std::optional<bool> PlistNode::boolean() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(raw(node_), &value);
  return value != 0;
}

std::optional<std::string> PlistNode::text() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_STRING) return std::nullopt;
  // plist_get_string_val asserts (aborts) on a string holding U+0000; the pointer form does not.
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(raw(node_), &length);
  if (value == nullptr) return std::string();
  const std::string_view text(value, static_cast<std::size_t>(length));
  // An absent result can therefore also mean a string node with an embedded NUL, not just a node
  // of another type.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<std::vector<std::uint8_t>> PlistNode::data() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_DATA) return std::nullopt;
  char* value = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(raw(node_), &value, &length);
  std::vector<std::uint8_t> out;
  // A data node without bytes gives an empty vector, which callers can tell from the absent result
  // of a wrong type.
  if (value != nullptr) {
    out.assign(reinterpret_cast<const std::uint8_t*>(value), reinterpret_cast<const std::uint8_t*>(value) + length);
    std::free(value);
  }
  return out;
}

std::optional<std::uint64_t> PlistNode::unsigned_integer() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(raw(node_), &value);
  return value;
}

std::optional<std::uint64_t> PlistNode::uid() const {
  if (node_ == nullptr) return std::nullopt;
  // XML has no UID type: keyed archives write one as a dictionary holding CF$UID alone, which
  // this libplist reads back as that dictionary.
  if (is_dict()) {
    // Any second key makes it an ordinary dictionary: {CF$UID: 5} gives 5, but {CF$UID: 5, x: 1}
    // gives nothing.
    if (plist_dict_get_size(raw(node_)) != 1) return std::nullopt;
    return get("CF$UID").unsigned_integer();
  }
  if (plist_get_node_type(raw(node_)) != PLIST_UID) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uid_val(raw(node_), &value);
  return value;
}

std::optional<std::int64_t> PlistNode::unix_date_micros() const {
  if (node_ == nullptr || plist_get_node_type(raw(node_)) != PLIST_DATE) return std::nullopt;
  // Property lists count from 2001-01-01T00:00:00Z.
  constexpr std::int64_t apple_epoch_unix_seconds = 978'307'200;
  std::int32_t seconds = 0;
  std::int32_t micros = 0;
  plist_get_date_val(raw(node_), &seconds, &micros);
  // Shifts to the Unix epoch, then scales: 10 seconds and 5 micros become (10 + 978307200) *
  // 1000000 + 5 = 978307210000005. The 64-bit arithmetic holds any 32-bit seconds value after
  // scaling.
  return (static_cast<std::int64_t>(seconds) + apple_epoch_unix_seconds) * 1'000'000 + micros;
}

// Freeing the root frees the whole tree, so nodes taken from the document dangle afterwards.
void PlistDocument::Free::operator()(void* node) const {
  if (node != nullptr) plist_free(raw(node));
}

std::expected<PlistDocument, std::string> PlistDocument::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("empty property list"));
  // libplist takes a 32-bit length. Without this test the cast below would wrap, and a buffer of
  // 2^32 + 10 bytes would be parsed as its first 10.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("property list too large"));
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  plist_t root = nullptr;
  const bool binary = plist_is_binary(text, length) != 0;
  // One flag picks both the check and the parser, so the bytes are measured in the same format
  // they are then parsed in. The check must stay ahead of both parser calls.
  if (auto shape = binary ? check_binary_plist_shape(bytes) : check_xml_plist_shape(bytes); !shape) {
    return std::unexpected(shape.error());
  }
  if (binary) {
    plist_from_bin(text, length, &root);
  } else {
    plist_from_xml(text, length, &root);
  }
  // Failure is recognised by the root still being null, so it has to start out null; the parsers'
  // return values are not consulted.
  if (root == nullptr) {
    return std::unexpected(std::string(binary ? "not a valid binary property list" : "not a valid XML property list"));
  }
  return PlistDocument(root);
}

std::expected<PlistDocument, std::string> PlistDocument::read_file(const std::filesystem::path& path) {
  // A backup's metadata is never a link, a device or a FIFO, and never near this size.
  auto bytes = util::read_file(path, {.final_link = util::FinalLink::refuse, .max_size = metadata_plist_max_size});
  if (!bytes) return std::unexpected(bytes.error());
  return parse(byte_span(*bytes));
}

}  // namespace vlm::backup
