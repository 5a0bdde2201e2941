#pragma once
// A private HOME and configuration folder for one test, so settings.json and the default root
// rules act on temporary folders only. The previous environment is restored afterwards.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"
#include "util/atomic_file.hpp"

namespace vlm::archive::testing {

namespace fs = std::filesystem;

using ScopedVariable = vlm::testing::ScopedEnv;

class StorageTest : public ::testing::Test {
 protected:
  StorageTest()
      : home_variable_("HOME", (temp() / "home").string()),
        config_variable_("XDG_CONFIG_HOME", (temp() / "config").string()),
        app_(vlm::testing::HeadlessApp::create()) {
    fs::create_directories(temp() / "home");
    fs::create_directories(temp() / "config");
  }

  const host::AppHandle& app() const { return app_.handle; }
  const fs::path& temp() const { return tree_.path(); }
  fs::path home() const { return temp() / "home"; }
  fs::path config_dir() const { return temp() / "config" / "com.velmarinth.app"; }
  fs::path settings_file() const { return config_dir() / "settings.json"; }

  // A folder below the test's temporary folder, created.
  fs::path folder(const std::string& name) const {
    const fs::path path = temp() / name;
    fs::create_directories(path);
    return path;
  }

  void write_settings(std::string_view bytes) const {
    fs::create_directories(config_dir());
    ASSERT_TRUE(util::write_file_atomic(settings_file(), bytes));
  }
  std::optional<std::string> settings_bytes() const {
    auto bytes = util::read_file(settings_file());
    if (!bytes) return std::nullopt;
    return *bytes;
  }

  // Points the XDG documents folder at `path`.
  void set_documents(const fs::path& path) const {
    ASSERT_TRUE(
        util::write_file_atomic(temp() / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + path.string() + "\"\n"));
  }

 private:
  vlm::testing::TempTree tree_{"vlm-archive"};
  ScopedVariable home_variable_;
  ScopedVariable config_variable_;
  vlm::testing::HeadlessApp app_;
};

}  // namespace vlm::archive::testing
