#pragma once
// A private HOME and configuration folder for one test, so settings.json and the default root
// rules act on temporary folders only. The previous environment is restored afterwards.

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/headless_host.hpp"
#include "util/atomic_file.hpp"

namespace vlm::archive::testing {

namespace fs = std::filesystem;

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StorageTest : public ::testing::Test {
 protected:
  StorageTest()
      : temp_(make_temp()),
        home_variable_("HOME", (temp_ / "home").string()),
        config_variable_("XDG_CONFIG_HOME", (temp_ / "config").string()),
        app_(vlm::testing::HeadlessApp::create()) {
    fs::create_directories(temp_ / "home");
    fs::create_directories(temp_ / "config");
  }
  ~StorageTest() override {
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  const host::AppHandle& app() const { return app_.handle; }
  const fs::path& temp() const { return temp_; }
  fs::path home() const { return temp_ / "home"; }
  fs::path config_dir() const { return temp_ / "config" / "com.velmarinth.app"; }
  fs::path settings_file() const { return config_dir() / "settings.json"; }

  // A folder below the test's temporary folder, created.
  fs::path folder(const std::string& name) const {
    const fs::path path = temp_ / name;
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
        util::write_file_atomic(temp_ / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + path.string() + "\"\n"));
  }

 private:
  static fs::path make_temp() {
    std::string pattern = (fs::temp_directory_path() / "vlm-archive-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }

  fs::path temp_;
  ScopedVariable home_variable_;
  ScopedVariable config_variable_;
  vlm::testing::HeadlessApp app_;
};

}  // namespace vlm::archive::testing
