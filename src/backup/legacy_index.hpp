#pragma once
// The file index of a legacy backup (Manifest.mbdb, version 5): which (domain, relative path)
// pairs name regular files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vlm::backup {

class LegacyIndex {
 public:
  void insert(std::string domain, std::string relative_path);
  bool contains(std::string_view domain, std::string_view relative_path) const;
  std::size_t size() const { return entries_.size(); }

 private:
  // The domain's length leads the key, so no two pairs share one (either text may hold a NUL).
  static std::string key(std::string_view domain, std::string_view relative_path);
  std::unordered_set<std::string> entries_;
};

std::expected<LegacyIndex, std::string> parse_manifest_mbdb(std::span<const std::uint8_t> data);

bool legacy_index_contains(const LegacyIndex& index, std::string_view domain, std::string_view relative_path);

// The legacy file identifier: lower-case hex SHA-1 of domain, "-" and relative path.
std::string legacy_file_id(std::string_view domain, std::string_view relative_path);

}  // namespace vlm::backup
