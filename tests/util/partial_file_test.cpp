// Files published whole by a rename: nothing of them is seen before, a dropped one leaves nothing,
// and the sweep removes only what a killed writer left.

#include "util/partial_file.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vlm::util {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "vlm-partial-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(path)) found.insert(entry.path().filename().string());
    return found;
  }
  fs::path path;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

TEST(PartialFile, SeenOnlyWholeAndNeverWhenDropped) {
  for (const auto naming : {PartialFile::Naming::nameless_where_possible, PartialFile::Naming::marked}) {
    SCOPED_TRACE(naming == PartialFile::Naming::marked ? "marked" : "nameless");
    Folder folder;
    const fs::path dest = folder.path / "export.zip";
    std::ofstream(dest) << "earlier";
    {
      auto dropped = PartialFile::create(dest, 0644, naming);
      ASSERT_TRUE(dropped) << dropped.error();
      put(dropped->fd(), "half");
      if (naming == PartialFile::Naming::marked) {
        EXPECT_EQ(folder.names(), (std::set<std::string>{"export.zip", dropped->marked_path().filename()}));
        EXPECT_TRUE(dropped->marked_path().filename().string().starts_with(partial_file_prefix));
      } else {
        EXPECT_EQ(folder.names(), std::set<std::string>{"export.zip"});
      }
    }
    EXPECT_EQ(folder.names(), std::set<std::string>{"export.zip"});
    EXPECT_EQ(read_all(dest), "earlier");

    auto file = PartialFile::create(dest, 0644, naming);
    ASSERT_TRUE(file) << file.error();
    put(file->fd(), "whole");
    ASSERT_TRUE(file->publish());
    EXPECT_EQ(read_all(dest), "whole");
    EXPECT_EQ(folder.names(), std::set<std::string>{"export.zip"});
  }
}

// A killed writer's file is no longer locked; a live writer's is, in this process or another.
TEST(PartialFile, TheSweepTakesOnlyWhatNoWriterHolds) {
  Folder folder;
  const std::string left = std::string(partial_file_prefix) + "0123456789abcdef01234567";
  std::ofstream(folder.path / left) << "decrypted bytes of a killed export";
  // Not ours to take: another name, and a link with a marked name.
  const std::string other = std::string(partial_file_prefix) + "notours";
  std::ofstream(folder.path / other) << "x";
  const std::string link = std::string(partial_file_prefix) + "fedcba9876543210fedcba98";
  fs::create_symlink(folder.path / other, folder.path / link);

  auto live = PartialFile::create(folder.path / "live.zip", 0644, PartialFile::Naming::marked);
  ASSERT_TRUE(live) << live.error();
  const std::string live_name = live->marked_path().filename();
  put(live->fd(), "still being written");

  sweep_partial_files(folder.path);
  EXPECT_EQ(folder.names(), (std::set<std::string>{other, link, live_name}));
  ASSERT_TRUE(live->publish());
  EXPECT_EQ(read_all(folder.path / "live.zip"), "still being written");
}

// The next marked file a process makes in a folder sweeps it first.
TEST(PartialFile, TheNextMarkedFileInAFolderSweepsIt) {
  Folder folder;
  const std::string left = std::string(partial_file_prefix) + "00112233445566778899aabb";
  std::ofstream(folder.path / left) << "left by a killed run";
  auto next = PartialFile::create(folder.path / "next.zip", 0644, PartialFile::Naming::marked);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(folder.names(), std::set<std::string>{next->marked_path().filename()});
}

}  // namespace
}  // namespace vlm::util
