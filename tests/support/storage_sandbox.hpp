#pragma once
// A fresh tree for one test: <root>/tmp is TMPDIR, <root>/config is XDG_CONFIG_HOME, and
// <root>/drive/Velmarinth Backups is the one storage location in settings.json. The environment is
// put back and the tree removed when it goes away.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace vlm::testing {

class StorageSandbox {
 public:
  explicit StorageSandbox(std::string_view prefix);

  const std::filesystem::path& root() const { return tree_.path(); }
  std::filesystem::path temp_dir() const { return root() / "tmp"; }
  std::filesystem::path config_dir() const { return root() / "config"; }
  std::filesystem::path storage_root() const { return root() / "drive" / "Velmarinth Backups"; }
  std::filesystem::path live_dir(std::string_view udid) const { return storage_root() / std::string(udid); }
  std::filesystem::path archive_dir(std::string_view udid, std::string_view timestamp) const {
    return storage_root() / "archives" / std::string(udid) / std::string(timestamp);
  }

  // Rewrites settings.json with these location roots (the first is the default).
  void write_settings(const std::vector<std::filesystem::path>& roots) const;

 private:
  // Remembered before the tree is made below the outer TMPDIR; put back after it is removed.
  ScopedEnv tmpdir_{"TMPDIR"};
  ScopedEnv config_{"XDG_CONFIG_HOME"};
  TempTree tree_;
};

}  // namespace vlm::testing
