#include <filesystem>

#include <gtest/gtest.h>

#include "util/atomic_file.hpp"

namespace vlm::util {
namespace {

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryBehind) {
  const fs::path dir = fs::temp_directory_path() / ("vlm-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  EXPECT_EQ(*read_file(target), "second, longer");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // A folder that does not exist: an error, and nothing created.
  const auto failed = write_file_atomic(dir / "missing" / "x.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vlm::util
