#pragma once
// RESOURCE_DIR: the application's resource folder, written at most once by the setup hook and
// read by the device-tool locator. Three states: never written, written with no folder, a folder.

#include <filesystem>
#include <mutex>
#include <optional>

namespace vlm::host {

class ResourceDirCell {
 public:
  enum class State { unset, empty, folder };

  // The first write wins; later ones are discarded.
  void set(std::optional<std::filesystem::path> folder) {
    std::call_once(once_, [&] {
      std::lock_guard lock(mutex_);
      folder_ = std::move(folder);
      written_ = true;
    });
  }
  State state() const {
    std::lock_guard lock(mutex_);
    if (!written_) return State::unset;
    return folder_ ? State::folder : State::empty;
  }
  std::optional<std::filesystem::path> folder() const {
    std::lock_guard lock(mutex_);
    return folder_;
  }

 private:
  std::once_flag once_;
  mutable std::mutex mutex_;
  bool written_ = false;
  std::optional<std::filesystem::path> folder_;
};

inline ResourceDirCell& resource_dir_cell() {
  static ResourceDirCell cell;
  return cell;
}

}  // namespace vlm::host
