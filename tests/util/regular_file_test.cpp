#include "util/regular_file.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace vlm::util {
namespace {

namespace fs = std::filesystem;

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vlm-regular-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "folder" / "inner");
    fs::create_directories(dir_ / "elsewhere");
    write(dir_ / "folder" / "inner" / "file", "inside");
    write(dir_ / "elsewhere" / "file", "outside");
    folder_ = UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder_.get(), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string contents(int fd) {
    std::string text(64, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

  fs::path dir_;
  UniqueFd folder_{-1};
};

// What stands on the way to a name beneath the folder, and what opening it gives: the file read
// from the descriptor, or the refusal, never the object behind a link, never a special file opened.
TEST_F(RegularFile, OpensOnlyARegularFileBeneathTheFolderWithoutALink) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string relative;
    std::optional<OpenRefusal> refusal;  // none: opened, reading "inside"
  };
  const auto link = [&](const fs::path& target, const fs::path& at) { return [=] { fs::create_symlink(target, at); }; };
  const auto fifo = [&](const fs::path& at) { return [=] { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }; };
  const auto null_device = [&](const fs::path& at) {
    return [=] { ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); };
  };
  const Case cases[] = {
      {"a regular file", [] {}, "folder/inner/file", std::nullopt},
      {"\".\" and empty parts", [] {}, "./folder//inner/./file", std::nullopt},
      {"a link as the file", link(dir_ / "elsewhere" / "file", dir_ / "folder" / "linked"), "folder/linked",
       OpenRefusal::link},
      {"a link as a folder on the way", link(dir_ / "elsewhere", dir_ / "folder" / "away"), "folder/away/file",
       OpenRefusal::link},
      {"a relative link inside the folder", link("inner/file", dir_ / "folder" / "near"), "folder/near",
       OpenRefusal::link},
      {"a FIFO", fifo(dir_ / "folder" / "pipe"), "folder/pipe", OpenRefusal::special},
      {"a character device", null_device(dir_ / "folder" / "null"), "folder/null", OpenRefusal::special},
      {"a folder", [] {}, "folder/inner", OpenRefusal::folder},
      {"nothing", [] {}, "folder/none", OpenRefusal::missing},
      {"a file where a folder should be", [] {}, "folder/inner/file/x", OpenRefusal::missing},
      {"\"..\"", [] {}, "folder/../elsewhere/file", OpenRefusal::outside},
      {"an absolute path", [] {}, (dir_ / "folder" / "inner" / "file").string(), OpenRefusal::outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const auto opened = open_regular_beneath(folder_.get(), c.relative);
    if (!c.refusal) {
      ASSERT_TRUE(opened) << static_cast<int>(opened.error().kind);
      EXPECT_EQ(contents(opened->get()), "inside");
      EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, *c.refusal);
    EXPECT_NE(opened.error().code, 0);
  }
}

// On a kernel without openat2 (or under a filter that refuses it) the folders are opened one by
// one, and refuse what openat2 refuses. The child answers openat2 with ENOSYS, as such a kernel does.
TEST_F(RegularFile, FolderByFolderWithoutOpenat2RefusesTheSame) {
  fs::create_symlink(dir_ / "elsewhere", dir_ / "folder" / "away");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr || seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(openat2), 0) != 0 ||
        seccomp_load(filter) != 0) {
      ::_exit(100);
    }
    const auto kind = [&](std::string_view relative) {
      const auto opened = open_regular_beneath(folder_.get(), relative);
      return opened ? std::optional<OpenRefusal>() : std::optional(opened.error().kind);
    };
    const auto inside = open_regular_beneath(folder_.get(), "folder/inner/file");
    if (!inside || contents(inside->get()) != "inside") ::_exit(1);
    if (kind("folder/away/file") != OpenRefusal::link) ::_exit(2);
    if (kind("folder/inner/file/x") != OpenRefusal::missing) ::_exit(3);
    if (kind("folder/none/file") != OpenRefusal::missing) ::_exit(4);
    if (kind("folder/../elsewhere/file") != OpenRefusal::outside) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed check (100: no filter)";
}

// A lock file: made exclusively when missing (mode 0600 under the umask), opened read-write when a
// regular file of that name is there; a node or a link at the name is refused, never created over.
TEST_F(RegularFile, CreatesOnlyWhereNothingIsAndOpensForWriting) {
  const RegularOpen lock{.write = true, .create = true, .mode = 0600};
  auto made = open_regular_at(folder_.get(), ".lock", lock);
  ASSERT_TRUE(made);
  struct stat info {};
  ASSERT_EQ(::fstat(made->get(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_EQ(::write(made->get(), "x", 1), 1);
  auto again = open_regular_at(folder_.get(), ".lock", lock);
  ASSERT_TRUE(again);
  EXPECT_EQ(contents(again->get()), "x");

  ASSERT_EQ(::mkfifo((dir_ / ".pipe").c_str(), 0666), 0);
  EXPECT_EQ(open_regular_at(folder_.get(), ".pipe", lock).error().kind, OpenRefusal::special);
  fs::create_symlink(dir_ / "elsewhere" / "new", dir_ / ".dangling");
  EXPECT_EQ(open_regular_at(folder_.get(), ".dangling", lock).error().kind, OpenRefusal::link);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "new")) << "created through the link";
}

// A path the user gave may end in a link, followed when asked; a link to a device is still refused.
TEST_F(RegularFile, APathFollowsItsFinalLinkOnlyWhenAsked) {
  fs::create_symlink(dir_ / "folder" / "inner" / "file", dir_ / "chosen");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  const auto followed = open_regular_path(dir_ / "chosen", {.follow_final = true});
  ASSERT_TRUE(followed);
  EXPECT_EQ(contents(followed->get()), "inside");
  EXPECT_EQ(open_regular_path(dir_ / "chosen").error().kind, OpenRefusal::link);
  EXPECT_EQ(open_regular_path(dir_ / "zero", {.follow_final = true}).error().kind, OpenRefusal::special);
  EXPECT_EQ(open_regular_path(dir_ / "folder").error().kind, OpenRefusal::folder);
  EXPECT_EQ(open_failure_text({OpenRefusal::link, ELOOP}, "/x/y"),
            "Refusing /x/y: it is a link, which is not followed");
}

}  // namespace
}  // namespace vlm::util
