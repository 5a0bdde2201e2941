#include "archive/backup_dirs.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

constexpr const char* archives_folder_name = "archives";

// Letters, digits, "-" and "_" only: no separator, dot, space or "@" can reach a path.
bool is_id_part(std::string_view part) {
  if (part.empty()) return false;
  for (const char c : part) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string invalid_archive_id(std::string_view id) { return "Invalid archive id: " + std::string(id); }
std::string invalid_device_id(std::string_view id) { return "Invalid device id: " + std::string(id); }

}  // namespace

std::expected<BackupId, std::string> parse_backup_id(std::string_view id) {
  const auto at = id.find('@');
  if (at == std::string_view::npos) {
    if (!is_id_part(id)) return std::unexpected(invalid_device_id(id));
    return BackupId{std::string(id), std::nullopt};
  }
  const std::string_view udid = id.substr(0, at);
  const std::string_view timestamp = id.substr(at + 1);
  if (!is_id_part(udid) || !is_id_part(timestamp)) return std::unexpected(invalid_archive_id(id));
  return BackupId{std::string(udid), std::string(timestamp)};
}

std::expected<fs::path, std::string> locate_backup_dir(const host::AppHandle& app, std::string_view udid,
                                                       std::optional<std::string_view> timestamp) {
  if (timestamp) {
    if (!is_id_part(udid) || !is_id_part(*timestamp)) {
      return std::unexpected(invalid_archive_id(std::string(udid) + "@" + std::string(*timestamp)));
    }
  } else if (!is_id_part(udid)) {
    return std::unexpected(invalid_device_id(udid));
  }

  for (const auto& root : connected_locations(location_roots(app))) {
    const fs::path candidate = timestamp ? root / archives_folder_name / udid / *timestamp : root / udid;
    std::error_code ignored;
    if (fs::is_directory(candidate, ignored)) return candidate;
  }
  // Asked afresh: a drive may have come or gone during the search.
  const auto roots = location_roots(app);
  if (connected_locations(roots).size() < roots.size()) {
    return std::unexpected(std::string("That backup is on a location that isn't connected."));
  }
  return std::unexpected(std::string("That backup could not be found."));
}

std::expected<fs::path, std::string> resolve_backup_dir(const host::AppHandle& app, std::string_view id) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  const std::optional<std::string_view> timestamp =
      parsed->timestamp ? std::optional<std::string_view>(*parsed->timestamp) : std::nullopt;
  return locate_backup_dir(app, parsed->udid, timestamp);
}

}  // namespace vlm::archive
