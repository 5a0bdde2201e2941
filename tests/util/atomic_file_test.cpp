/*
 * Exercises write_file_atomic and read_file on real files: replacement as a whole, planted links,
 * file modes, special files and size limits. Each test works in a folder that the fixture makes
 * afresh and removes afterwards.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vlm::util {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; a folder left under the
    // same id is cleared first.
    dir_ = fs::temp_directory_path() / ("vlm-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static unsigned mode_of(const fs::path& path) {
    // lstat reports on a link itself, so a link in place of the file would not pass with its
    // target's mode.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
  }
  static void write_plain(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesWholeAndLeavesNoTemporaryBehind) {
  const fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  EXPECT_EQ(*read_file(target), "second, longer");
  // Only the target may remain after two writes; a leftover temporary would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A folder that does not exist: an error, and nothing created.
  const auto failed = write_file_atomic(dir_ / "missing" / "x.json", "x");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos);
}

// Another user who can write a shared folder plants links where a temporary file might go.
TEST_F(AtomicFile, FollowsNoLinkPlantedAtTemporaryNames) {
  const fs::path victim = dir_ / "victim.txt";
  write_plain(victim, "mine");
  const fs::path target = dir_ / "archive.json";
  // Plants 11 process ids times 20 counters, 220 links, around this process's own id, so that a
  // name guessed from either would hit one.
  for (int pid = ::getpid() - 5; pid <= ::getpid() + 5; ++pid) {
    for (int n = 0; n < 20; ++n) {
      fs::create_symlink(victim, dir_ / ("archive.json.partial-" + std::to_string(pid) + "-" + std::to_string(n)));
    }
  }
  fs::create_symlink(victim, dir_ / "archive.json.partial-");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_file_atomic(target, "written " + std::to_string(i)));
  EXPECT_EQ(*read_file(victim), "mine");
  EXPECT_EQ(*read_file(target), "written 9");
  // A planted link renamed onto the target would show up here.
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(AtomicFile, KeepsTheModeOfAFileItReplacesAndMakesNewOnesPrivate) {
  const mode_t previous = ::umask(0);  // the modes below must not owe anything to the umask
  const fs::path fresh = dir_ / "new.json";
  ASSERT_TRUE(write_file_atomic(fresh, "{}"));
  EXPECT_EQ(mode_of(fresh), 0600u);

  for (const unsigned mode : {0600u, 0640u, 0644u}) {
    // The name holds the mode in decimal, so 0640 gives settings-416.json; it only keeps the three
    // files apart.
    const fs::path target = dir_ / ("settings-" + std::to_string(mode) + ".json");
    write_plain(target, "old");
    // Set explicitly, since the stream creates each file as 0666 under the cleared umask.
    fs::permissions(target, static_cast<fs::perms>(mode));
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(mode_of(target), mode);
    EXPECT_EQ(*read_file(target), "new");
  }
  ::umask(previous);
}

TEST_F(AtomicFile, ReadRefusesWhatIsNotARegularFileWithoutBlocking) {
  const fs::path fifo = dir_ / "Info.plist";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = dir_ / "Manifest.plist";
  // Reading this device never reaches an end, so it has to be refused by its type.
  fs::create_symlink("/dev/zero", zero);
  const fs::path regular = dir_ / "real.plist";
  write_plain(regular, "x");
  const fs::path link_to_regular = dir_ / "link.plist";
  fs::create_symlink(regular, link_to_regular);

  struct Case {
    fs::path path;
    ReadOptions options;
    const char* error;  // nullptr: read
  };
  const ReadOptions no_links{.final_link = FinalLink::refuse};
  // Error 40 is ELOOP on Linux, which an open that follows no final link gives. The /proc entry is
  // a regular file that reports size 0 yet has content, and must still be read.
  const Case cases[] = {
      {fifo, {}, "not a regular file"},    {zero, {}, "not a regular file"}, {zero, no_links, "os error 40"},
      {dir_, {}, "not a regular file"},    {link_to_regular, {}, nullptr},   {link_to_regular, no_links, "os error 40"},
      {"/proc/self/cmdline", {}, nullptr},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    const auto read = read_file(c.path, c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.path << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.path << ": " << read.error();
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(AtomicFile, ReadRefusesFilesOverTheGivenSizeUnread) {
  const fs::path sparse = dir_ / "huge.plist";
  { std::ofstream out(sparse); }
  // Extends the file to 1 GiB without writing data, so the test takes up next to no disk space.
  fs::resize_file(sparse, std::uintmax_t{1} << 30);
  const auto refused = read_file(sparse, {.max_size = 1u << 20});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the file is larger than 1048576 bytes");

  // The limit is inclusive: 64 bytes pass a limit of 64 and fail one of 63.
  write_plain(dir_ / "exact", std::string(64, 'a'));
  EXPECT_EQ(read_file(dir_ / "exact", {.max_size = 64})->size(), 64u);
  EXPECT_FALSE(read_file(dir_ / "exact", {.max_size = 63}));
  // A file that reports no size is bounded while it is read.
  EXPECT_FALSE(read_file("/proc/self/maps", {.max_size = 8}));
}

}  // namespace
}  // namespace vlm::util
