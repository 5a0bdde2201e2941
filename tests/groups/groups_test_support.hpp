/*
 * Gives each group test its own configuration folder and an application handle to pass to the
 * group functions. Tests plant and inspect files here as raw bytes, without the groups parser or
 * writer, so they can store broken documents and compare exact output.
 */
#pragma once
// A private configuration folder with a headless application for the group suites.

#include <filesystem>
#include <optional>
#include <string>

#include "groups/groups_file.hpp"
#include "messages_test_support.hpp"
#include "support/headless_host.hpp"
#include "util/atomic_file.hpp"

namespace vlm::groups::testing {

namespace fs = std::filesystem;

class GroupsSandbox : public messages::testing::Sandbox {
 public:
  // The base sandbox is constructed before `app_` and destroyed after it, so the application
  // exists only while the sandbox does.
  GroupsSandbox() : app_(vlm::testing::HeadlessApp::create()) {}
  const host::AppHandle& app() const { return app_.handle; }

  fs::path app_dir() const { return config_dir() / "com.velmarinth.app"; }
  fs::path groups_file() const { return app_dir() / "groups.json"; }
  fs::path legacy_file() const { return app_dir() / "clients.json"; }
  fs::path invalid_copy() const { return app_dir() / "groups.json.invalid"; }

  void write(const fs::path& path, std::string_view bytes) const { vlm::testing::write_file(path, bytes); }
  // The file's bytes, or none when it cannot be read.
  static std::optional<std::string> bytes_of(const fs::path& path) {
    auto bytes = util::read_file(path);
    if (!bytes) return std::nullopt;
    return *bytes;
  }

 private:
  vlm::testing::HeadlessApp app_;
};

// Color is fixed to blue, which the writer's exact-bytes test relies on; icon and note keep their
// defaults.
inline Group group(std::string id, std::string name, std::vector<std::string> handles = {},
                   std::vector<std::string> guids = {}, std::vector<std::string> udids = {}) {
  Group made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.color = "blue";
  made.handles = std::move(handles);
  made.group_guids = std::move(guids);
  made.device_udids = std::move(udids);
  return made;
}

}  // namespace vlm::groups::testing
