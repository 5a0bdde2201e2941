// The copy of ffmpeg that ships beside the executable. This program lives in a folder of its own,
// so what it puts beside itself is seen by no other suite.

#include <gtest/gtest.h>

#include "export/ffmpeg.hpp"
#include "export_test_support.hpp"
#include "platform/folders.hpp"

namespace vlm::exporting {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::text_of;
using testing::write_script;
namespace fs = std::filesystem;

class BesideExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = platform::executable_dir();
    ASSERT_TRUE(dir);
    beside_ = *dir / "ffmpeg";
    ASSERT_FALSE(fs::exists(fs::symlink_status(beside_))) << "left over from an earlier run: " << beside_;
    // Another ffmpeg on the search path, which the shipped copy must win over.
    fs::create_directories(temp_.path() / "bin");
    write_script(temp_.path() / "bin" / "ffmpeg", "printf 'from the search path'");
    path_.emplace("PATH", (temp_.path() / "bin").string());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(beside_, ignored);
  }

  std::string convert() {
    const auto result = ffmpeg_image_to_jpeg(temp_.path() / "a.heic", 10s);
    return result ? text_of(*result) : result.error();
  }

  fs::path beside_;
  TempDir temp_;
  std::optional<ScopedEnv> path_;
  ScopedEnv chosen_{ffmpeg_variable, std::nullopt};
};

TEST_F(BesideExecutable, ARegularFileThereIsUsedBeforeTheSearchPath) {
  write_script(beside_, "printf 'shipped copy'");
  EXPECT_EQ(locate_ffmpeg().program, beside_.string());
  EXPECT_EQ(convert(), "shipped copy");
}

TEST_F(BesideExecutable, ALinkToAFileCounts) {
  const fs::path target = write_script(temp_.path() / "real-ffmpeg", "printf 'linked copy'");
  fs::create_symlink(target, beside_);
  EXPECT_EQ(locate_ffmpeg().program, beside_.string());
  EXPECT_EQ(convert(), "linked copy");
}

TEST_F(BesideExecutable, AFolderOrABrokenLinkDoesNotCount) {
  fs::create_directory(beside_);
  EXPECT_EQ(locate_ffmpeg().program, "ffmpeg");
  EXPECT_EQ(convert(), "from the search path");
  fs::remove(beside_);
  fs::create_symlink(temp_.path() / "nothing-here", beside_);
  EXPECT_EQ(locate_ffmpeg().program, "ffmpeg");
  EXPECT_EQ(convert(), "from the search path");
}

TEST_F(BesideExecutable, TheVariableWinsOverTheShippedCopy) {
  write_script(beside_, "printf 'shipped copy'");
  const fs::path chosen = write_script(temp_.path() / "chosen", "printf 'chosen one'");
  ScopedEnv variable(ffmpeg_variable, chosen.string());
  EXPECT_EQ(locate_ffmpeg().program, chosen.string());
  EXPECT_EQ(convert(), "chosen one");
}

}  // namespace
}  // namespace vlm::exporting
