// TEMPVEXP: h/arch's read_backup_device_info only, until the archives land on main.
#include "archive/known_backups.hpp"
#include "backup/plist.hpp"
namespace vlm::archive {
namespace fs = std::filesystem;
BackupDeviceInfo read_backup_device_info(const fs::path& dir) {
  BackupDeviceInfo info;
  auto document = backup::PlistDocument::read_file(dir / "Info.plist");
  // If the plist can't be read, or its root isn't a dictionary, the caller gets the
  // default-constructed info and no error, so a failed read shows only as fields left at their
  // defaults.
  if (!document || !document->root().is_dict()) return info;
  const auto root = document->root();
  info.device_name = root.get("Device Name").text();
  info.product_type = root.get("Product Type").text();
  info.product_version = root.get("Product Version").text();
  return info;
}
}
