#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "support/scoped_env.hpp"

namespace vlm::platform {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("vlm-folders-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    tmpdir.emplace("TMPDIR", root.string());
  }
  void TearDown() override {
    tmpdir.reset();
    fs::remove_all(root);
  }
  fs::path root;
  std::optional<vlm::testing::ScopedEnv> tmpdir;
};

TEST_F(FoldersTest, PrivateTempDirIsOursAndClosed) {
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  struct stat info {};
  ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An existing folder left open is closed again.
  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(private_temp_dir());
  ::lstat(dir->c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(FoldersTest, PrivateTempDirRefusesASymlink) {
  const fs::path expected = root / ("velmarinth-" + std::to_string(::getuid()));
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", expected);
  EXPECT_FALSE(private_temp_dir());
}

TEST_F(FoldersTest, ConfigAndDocumentsFollowTheXdgVariables) {
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  EXPECT_EQ(*app_config_dir(), root / "config" / "com.velmarinth.app");
  fs::create_directories(root / "config");
  {
    std::ofstream dirs(root / "config" / "user-dirs.dirs");
    dirs << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  }
  ::setenv("HOME", root.c_str(), 1);
  EXPECT_EQ(*documents_dir(), root / "Papers");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  EXPECT_EQ(*config_home(), root / ".config") << "a relative value is ignored";
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(FoldersTest, StampAndFreeSpace) {
  const fs::path file = root / "f";
  { std::ofstream(file) << "12345"; }
  auto stamp = file_stamp(file);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_GT(stamp->modified_ns, 1'600'000'000'000'000'000LL);
  EXPECT_TRUE(volume_free_bytes(root).has_value());
  EXPECT_FALSE(volume_free_bytes(root / "missing").has_value());
  EXPECT_FALSE(file_stamp(root / "missing"));
}

}  // namespace
}  // namespace vlm::platform
