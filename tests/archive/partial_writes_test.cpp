// The sweep of killed writes' temporary files: only the marked names of this user's regular files,
// only once they have settled, and nothing below the folders it is given.

#include "archive/partial_writes.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

namespace vlm::archive {
namespace {

namespace fs = std::filesystem;

TEST(PartialWrites, OnlySettledMarkedFilesAreSwept) {
  const fs::path folder = fs::temp_directory_path() / ("vlm-leftovers-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "sub");
  const std::string hex = "0123456789abcdef01234567";
  const auto make = [&](const fs::path& path, bool settled) {
    std::ofstream(path) << "{";
    if (settled) {
      const utimbuf old{0, 1'000'000'000};
      ::utime(path.c_str(), &old);
    }
  };
  // --- swept
  make(folder / ("settings.json.partial-" + hex), true);
  make(folder / ("ai-summaries.enc.partial-" + hex), true);
  // --- kept: still being written, not the marker, a folder, below the folder
  make(folder / ("groups.json.partial-" + hex), false);
  make(folder / "groups.json.partial-0123", true);
  make(folder / ("groups.json.partial-" + hex + "0"), true);
  make(folder / (".partial-" + hex), true);
  fs::create_directories(folder / ("archive.json.partial-" + hex.substr(0, 23) + "f"));
  make(folder / "sub" / ("settings.json.partial-" + hex), true);

  sweep_partial_writes(folder);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"groups.json.partial-" + hex, "groups.json.partial-0123",
                                         "groups.json.partial-" + hex + "0", ".partial-" + hex,
                                         "archive.json.partial-" + hex.substr(0, 23) + "f", "sub"}));
  EXPECT_TRUE(fs::exists(folder / "sub" / ("settings.json.partial-" + hex)));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vlm::archive
