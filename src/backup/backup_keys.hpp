#pragma once
// BackupKeys: unlocked class keys by backup folder and backup passwords by device UDID, each map
// behind its own lock, in memory only.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vlm::backup {

using ClassKey = std::array<std::uint8_t, 32>;
using ClassKeys = std::map<std::uint32_t, ClassKey>;

struct BackupKeys {
  std::mutex keys_mutex;
  std::map<std::string, ClassKeys> keys_by_folder;
  std::mutex passwords_mutex;
  std::map<std::string, std::string> passwords_by_udid;
};

}  // namespace vlm::backup
