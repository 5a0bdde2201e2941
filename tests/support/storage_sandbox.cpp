/*
 * Builds the folders below a temporary tree, then points the environment at them and writes the
 * settings, so code that reads TMPDIR or XDG_CONFIG_HOME afterwards lands inside the sandbox.
 */
#include "support/storage_sandbox.hpp"

#include <cstdlib>

#include "support/files.hpp"
#include "util/json.hpp"

namespace vlm::testing {

namespace fs = std::filesystem;

// The tree is made while TMPDIR still has its outer value.
StorageSandbox::StorageSandbox(std::string_view prefix) : tree_(prefix) {
  fs::create_directories(temp_dir());
  fs::create_directories(config_dir());
  fs::create_directories(storage_root());
  ::setenv("TMPDIR", temp_dir().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_dir().c_str(), 1);
  write_settings({storage_root()});
}

void StorageSandbox::write_settings(const std::vector<fs::path>& roots) const {
  Json settings = Json::object();
  settings["locations"] = Json::array();
  for (const auto& root : roots) settings["locations"].push_back(root.string());
  // With no roots, the list is empty and the default is null.
  settings["default_location"] = roots.empty() ? Json(nullptr) : Json(roots.front().string());
  settings["device_locations"] = Json::object();
  write_file(config_dir() / "com.velmarinth.app" / "settings.json", util::to_pretty_json(settings));
}

}  // namespace vlm::testing
