#pragma once
// Property lists (XML or binary) as backup access reads them: an owning document and borrowed
// nodes with typed lookups. libplist gives no error texts, so the texts here are ours.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::backup {

// A borrowed node of a document; valid while the document lives. A null node answers nothing.
class PlistNode {
 public:
  PlistNode() = default;
  explicit PlistNode(void* node) : node_(node) {}

  bool is_null() const { return node_ == nullptr; }
  bool is_dict() const;
  bool is_array() const;

  // A dictionary's entry (null node when absent or not a dictionary).
  PlistNode get(std::string_view key) const;
  // An array's element (null node when out of range or not an array).
  std::size_t array_size() const;
  PlistNode at(std::size_t index) const;
  // libplist finds an element or an entry by walking from the first one, so a loop of at() or
  // get() is quadratic in a crafted document: loops take these, which walk once.
  std::vector<PlistNode> elements() const;                         // empty unless an array
  std::vector<std::pair<std::string, PlistNode>> entries() const;  // in stored order; empty unless a dictionary

  // Typed values: absent when the node is of another type.
  std::optional<bool> boolean() const;
  std::optional<std::string> text() const;
  std::optional<std::vector<std::uint8_t>> data() const;
  std::optional<std::uint64_t> unsigned_integer() const;  // an integer node (libplist reads no sign)
  std::optional<std::uint64_t> uid() const;               // a UID, or its XML form {CF$UID: n}
  // A date node as microseconds since 1970-01-01T00:00:00Z (negative before then).
  std::optional<std::int64_t> unix_date_micros() const;

 private:
  void* node_ = nullptr;
};

// Metadata property lists (Info.plist, Manifest.plist) larger than this are refused unread.
inline constexpr std::size_t metadata_plist_max_size = 64u << 20;

class PlistDocument {
 public:
  // Parses XML or binary from memory; nesting beyond a small depth, and binary documents that
  // would expand beyond a sane size, are refused before libplist sees them.
  static std::expected<PlistDocument, std::string> parse(std::span<const std::uint8_t> bytes);
  // Reads a backup's metadata file whole, then parses it; the error is the OS text or the parse
  // text. A link, a file that is not regular or one over metadata_plist_max_size is refused.
  static std::expected<PlistDocument, std::string> read_file(const std::filesystem::path& path);

  PlistNode root() const { return PlistNode(root_.get()); }

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit PlistDocument(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

}  // namespace vlm::backup
