/*
 * Checks where the program keeps its private temporary folder, its configuration and the user's
 * documents, and how leftovers of ended processes are removed. Each test works in a scratch folder
 * that TMPDIR and XDG_CONFIG_HOME point into, and changes further variables as it goes; the
 * functions tested follow the values in force at each call. The environment belongs to the whole
 * process, so tests that run at the same time must be in separate processes. Two tests give
 * folders to another user and assert that this worked, which takes the right to change owners, as
 * root has.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "support/scoped_env.hpp"

namespace vlm::platform {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_directory_path itself reads TMPDIR, so the root has to be worked out before TMPDIR is
    // pointed at it. The process id keeps test processes running side by side apart.
    root = fs::temp_directory_path() / ("vlm-folders-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    tmpdir.emplace("TMPDIR", root.string());
    config.emplace("XDG_CONFIG_HOME", (root / "config").string());
  }
  void TearDown() override {
    tmpdir.reset();
    config.reset();
    fs::remove_all(root);
  }
  fs::path root;
  // Optional because the values depend on root, which is known only once SetUp runs.
  std::optional<vlm::testing::ScopedEnv> tmpdir;
  std::optional<vlm::testing::ScopedEnv> config;
};

TEST_F(FoldersTest, PrivateTempDirIsOursAndClosed) {
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  struct stat info {};
  // lstat does not follow links, so a link at this name would be examined itself and not pass as
  // the folder it leads to.
  ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An existing folder left open is closed again.
  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(private_temp_dir());
  ::lstat(dir->c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// The fixed name taken by something that is not our private folder: it is never used, and the work
// goes on in a folder of ours of a random name that no one else can take, recorded in the
// configuration folder so that every later call and every later process finds it again.
TEST_F(FoldersTest, ATakenFixedNameIsRefusedAndTheWorkGoesOnElsewhere) {
  const fs::path fixed = root / ("velmarinth-" + std::to_string(::getuid()));
  struct Taken {
    const char* name;
    std::function<void()> plant;
  };
  // The lambdas hold root and fixed by reference and run later, one per round, after the loop has
  // emptied the root.
  const std::vector<Taken> cases = {
      {"a link to a folder",
       [&] {
         fs::create_directories(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", fixed);
       }},
      // Another user's folder in a shared /tmp: it cannot be removed by us.
      {"a folder of another user",
       [&] {
         fs::create_directory(fixed);
         ::chmod(fixed.c_str(), 0777);
         // A failed ASSERT leaves only this lambda; the test itself would go on with the round.
         ASSERT_EQ(::chown(fixed.c_str(), 65534, 65534), 0);
       }},
      {"a file", [&] { std::ofstream(fixed) << "x"; }},
  };
  for (const auto& taken : cases) {
    SCOPED_TRACE(taken.name);
    // Also deletes the configuration folder, which lies below root, and with it the name recorded
    // in the previous round, so each case has to find a folder afresh.
    fs::remove_all(root);
    fs::create_directories(root);
    taken.plant();
    // A usable runtime folder would be chosen before the random name, as the end of the round
    // shows, so it is taken out of play first.
    const vlm::testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);

    const auto refused = find_private_temp_dir();
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_NE(*refused, fixed);
    EXPECT_EQ(refused->parent_path(), root);
    EXPECT_TRUE(refused->filename().string().starts_with(fixed.filename().string() + "-"));
    // The 11 extra characters are the dash and ten random ones: for user 1000, "velmarinth-1000"
    // has 15 characters and the new name 26.
    EXPECT_EQ(refused->filename().string().size(), fixed.filename().string().size() + 11);
    struct stat info {};
    ASSERT_EQ(::lstat(refused->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(*private_temp_dir(), *refused) << "one folder for the whole process";
    EXPECT_EQ(private_temp_dirs_in_use(), std::vector<fs::path>{*refused});
    // Nothing may have been created through the planted link. Only the first case makes
    // "elsewhere"; in the others this holds anyway.
    EXPECT_FALSE(fs::exists(root / "elsewhere" / "velmarinth-decrypted"));

    // With a runtime folder of ours, that is where the work goes.
    fs::create_directory(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    const vlm::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "run").string());
    // The fixed name is free inside the runtime folder, so it is used without a random ending.
    EXPECT_EQ(*private_temp_dir(), root / "run" / fixed.filename());
    // One that others may enter is no runtime folder.
    ::chmod((root / "run").c_str(), 0755);
    // The same random folder as before, not a new one: the turn to the runtime folder did not make
    // the recorded name void.
    EXPECT_EQ(*private_temp_dir(), *refused);
  }
}

TEST_F(FoldersTest, MissingParentsOfTheTemporaryFolderAreCreated) {
  const vlm::testing::ScopedEnv deep("TMPDIR", (root / "a" / "b" / "c").string());
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root / "a" / "b" / "c" / ("velmarinth-" + std::to_string(::getuid())));

  // What cannot be created fails with the system's text, which callers may show alone.
  { std::ofstream(root / "file") << "x"; }
  // A path below a plain file fails with ENOTDIR even for root, whereas a folder closed by its
  // permissions would not stop root.
  const vlm::testing::ScopedEnv below_a_file("TMPDIR", (root / "file" / "tmp").string());
  const auto failed = find_private_temp_dir();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().system_text, "Not a directory (os error 20)");
  // The message names the temporary folder that could not be made, not the private folder meant to
  // go inside it.
  EXPECT_EQ(failed.error().message,
            "Couldn't create " + (root / "file" / "tmp").string() + ": Not a directory (os error 20)");
}

TEST_F(FoldersTest, LeftoversOfEndedProcessesArePurgedInEveryPrivateFolder) {
  const std::string fixed_name = "velmarinth-" + std::to_string(::getuid());
  const long ended = 999'999'999;  // above the kernel's largest process id: never running
  const long running = 1;          // init outlives every test
  const fs::path fixed = root / fixed_name;
  const fs::path runtime = root / "run" / fixed_name;
  // These names carry a process id between dots, which is how the purge can tell whose folder it
  // is.
  const fs::path ended_fallback = root / fmt::format("{}.{}.AbC123", fixed_name, ended);
  const fs::path running_fallback = root / fmt::format("{}.{}.XyZ789", fixed_name, running);
  for (const auto& dir : {fixed, runtime, ended_fallback, running_fallback}) {
    fs::create_directories(dir / "velmarinth-decrypted");
    ::chmod(dir.c_str(), 0700);
  }
  ::chmod((root / "run").c_str(), 0700);
  const vlm::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", (root / "run").string());
  // Another user's folder of the same shape is never touched.
  const fs::path foreign = root / fmt::format("{}.{}.QwE456", fixed_name, ended);
  fs::create_directories(foreign / "keep");
  // The name holds the ended process's id, as ended_fallback's does, so a purge that went by the
  // id alone would delete it.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  purge_stale_private_temp_dirs();
  EXPECT_FALSE(fs::exists(ended_fallback));
  EXPECT_TRUE(fs::exists(running_fallback / "velmarinth-decrypted")) << "its process still runs";
  EXPECT_TRUE(fs::exists(foreign / "keep"));
  // The fixed name carries no process id and is shared by successive runs, so the folder stays;
  // its old files are the second purge's business.
  EXPECT_TRUE(fs::exists(fixed / "velmarinth-decrypted"));

  const auto write = [](const fs::path& path) { std::ofstream(path) << "rows"; };
  const std::string prefix = "velmarinth-manifest-";
  for (const auto& dir : {fixed, runtime}) {
    write(dir / fmt::format("{}{}-2024-05-01_120000-0.db", prefix, ended));
    // The id comes right after the prefix, so whatever follows the ".db" makes no difference and
    // the journal goes with its database.
    write(dir / fmt::format("{}{}-2024-05-01_120000-0.db-journal", prefix, ended));
    write(dir / fmt::format("{}{}-2024-05-01_120000-0.db", prefix, ::getpid()));
    write(dir / fmt::format("{}{}-2024-05-01_120000-0.db", prefix, running));
    // No process id can be read from this name, so no process can be shown to have ended and the
    // file is kept.
    write(dir / (prefix + "notapid-0.db"));
  }
  // One call covers both folders, though new work would go to only one of them.
  purge_leftovers_of_ended_processes(prefix);
  for (const auto& dir : {fixed, runtime}) {
    SCOPED_TRACE(dir.string());
    EXPECT_FALSE(fs::exists(dir / fmt::format("{}{}-2024-05-01_120000-0.db", prefix, ended)));
    EXPECT_FALSE(fs::exists(dir / fmt::format("{}{}-2024-05-01_120000-0.db-journal", prefix, ended)));
    EXPECT_TRUE(fs::exists(dir / fmt::format("{}{}-2024-05-01_120000-0.db", prefix, ::getpid())));
    EXPECT_TRUE(fs::exists(dir / fmt::format("{}{}-2024-05-01_120000-0.db", prefix, running)));
    EXPECT_TRUE(fs::exists(dir / (prefix + "notapid-0.db")));
  }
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
  // $HOME in the file is replaced by the value at the time of the call, giving root / "Papers".
  // That folder does not exist, and the path is returned all the same.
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
  // In nanoseconds since 1970 this is 1'600'000'000 seconds. A present-day time given in
  // microseconds or a coarser unit would be at least a thousand times too small to pass.
  EXPECT_GT(stamp->modified_ns, 1'600'000'000'000'000'000LL);
  EXPECT_TRUE(volume_free_bytes(root).has_value());
  // A missing path gives no value instead of zero, so callers can tell an unknown amount from a
  // full volume.
  EXPECT_FALSE(volume_free_bytes(root / "missing").has_value());
  EXPECT_FALSE(file_stamp(root / "missing"));
}

}  // namespace
}  // namespace vlm::platform
