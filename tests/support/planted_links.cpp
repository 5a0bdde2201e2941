/*
 * Fills a folder with known files and runs each planted-link case against it, comparing snapshots
 * taken before and after the work.
 */
#include "support/planted_links.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vlm::testing {

namespace fs = std::filesystem;

VictimFolder::VictimFolder(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_ / "sub");
  std::ofstream(file(), std::ios::binary) << "the victim's own file\n";
  std::ofstream(folder_ / "sub" / "other.txt", std::ios::binary) << "another file of the victim's\n";
}

std::map<std::string, std::string> VictimFolder::snapshot() const {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    const std::string name = entry.path().lexically_relative(folder_).generic_string();
    // Links are asked about first because is_regular_file follows them and would record the
    // target's bytes instead of the link.
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      entries[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      entries[name] = "folder";
    }
  }
  return entries;
}

void run_planted_link_cases(const VictimFolder& victim, const std::vector<PlantedLinkCase>& cases) {
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // Taken before planting, so a change made by the plant step itself shows up too.
    const auto before = victim.snapshot();
    test.plant(victim);
    const auto outcome = test.run();
    if (test.refusal) {
      // A failed ASSERT returns from this function, so the cases after it do not run; a failed
      // EXPECT lets them go on.
      ASSERT_FALSE(outcome) << "the work went on through the planted link";
      EXPECT_TRUE(outcome.error().starts_with(*test.refusal)) << outcome.error();
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      if (test.landed) test.landed();
    }
    EXPECT_EQ(victim.snapshot(), before) << "the planted link's target changed";
  }
}

}  // namespace vlm::testing
