// Another local user who can write a shared storage location, against the work that deletes or
// moves the victim's archives there: links to a private location where a deletion walks, the
// working folder of an import or a build moved away and replaced by a link the moment it appears
// (a watcher does it, as the other user would), and a hard link to a private file in a live
// backup. Each runs through the real dispatcher; the answer is a clear error and the victim's
// data stays byte for byte.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "archive/backup_dirs.hpp"
#include "archive_ops/bundle_export.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "backup/open_backup.hpp"
#include "invoke_session.hpp"
#include "util/unique_fd.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::write_file;

constexpr std::string_view timestamp = "2024-05-01_120000";

Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }
std::string link_text(const fs::path& path) {
  return "Refusing " + path.string() + ": it is a link, which is not followed";
}

// Every entry below the folder, links not followed: a file's bytes, a link's target, "folder".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    if (entry.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      entries[name] = vlm::testing::text_of(vlm::testing::read_bytes(entry.path()));
    } else {
      entries[name] = "folder";
    }
  }
  return entries;
}

// Deleting the copy "on B", the shared location listed first, where another user put links to
// the private location A: only B is touched, through no link.
TEST(PlantedLinkDeletes, ADeletionOnASharedLocationNeverReachesAnother) {
  const ArchiveSandbox sandbox;
  const fs::path a = sandbox.storage_root();
  const fs::path b_parent = sandbox.root() / "shared";
  const fs::path b = b_parent / "Velmarinth Backups";
  sandbox.write_settings({b, a});
  fs::create_directories(b);

  // One device per row, so one run of the dispatcher takes the whole table.
  const auto device = [](int row) { return fmt::format("00008030-0000000000000{:03}", row); };
  const auto make_archive = [](const fs::path& root, const std::string& id) {
    write_file(root / "archives" / id / std::string(timestamp) / "archive.json", "{\"of\":\"" + root.string() + "\"}");
    write_file(root / "archives" / id / std::string(timestamp) / "00" / "0011", "archived bytes");
  };
  const auto make_live = [](const fs::path& root, const std::string& id) {
    write_file(root / id / "Manifest.db", "live backup of " + root.string());
  };
  // What the other user plants: a link at `at` to `target`.
  const auto plant = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
  };
  struct Row {
    std::string what;
    std::function<void(const std::string&)> prepare;
    std::function<Json(const std::string&)> answer;
    // What of B is left afterwards (relative to B), where the row looks at it.
    std::function<void(const std::string&)> left = {};
  };
  const std::vector<Row> rows = {
      {"B/archives/<udid> is a link to A's",
       [&](const std::string& id) { plant(a / "archives" / id, b / "archives" / id); },
       [&](const std::string& id) { return error("Couldn't delete the archive: " + link_text(b / "archives" / id)); }},
      {"B/archives/<udid>/<timestamp> is a link to A's",
       [&](const std::string& id) {
         plant(a / "archives" / id / std::string(timestamp), b / "archives" / id / std::string(timestamp));
       },
       [&](const std::string& id) {
         return error("Couldn't delete the archive: " + link_text(b / "archives" / id / std::string(timestamp)));
       }},
      {"B's last archive is real, B/<udid> a link to A's live backup",
       [&](const std::string& id) {
         make_archive(b, id);
         plant(a / id, b / id);
       },
       [&](const std::string& id) {
         return error("Couldn't remove the device's working backup: " + link_text(b / id));
       },
       [&](const std::string& id) {
         EXPECT_FALSE(fs::exists(b / "archives" / id / std::string(timestamp))) << "B's own archive goes";
         EXPECT_TRUE(fs::is_symlink(b / id));
       }},
      {"B's archive holds links to A's files and folders",
       [&](const std::string& id) {
         make_archive(b, id);
         const fs::path archive = b / "archives" / id / std::string(timestamp);
         plant(a / "archives" / id / std::string(timestamp), archive / "linked-folder");
         fs::create_symlink(a / id / "Manifest.db", archive / "00" / "linked-file");
       },
       [&](const std::string&) {
         return ok(Json{{"removed_live_backup", false}});
       },
       [&](const std::string& id) { EXPECT_FALSE(fs::exists(b / "archives" / id)); }},
      {"B's own archive and live backup, no link (control)",
       [&](const std::string& id) {
         make_archive(b, id);
         make_live(b, id);
       },
       [&](const std::string&) {
         return ok(Json{{"removed_live_backup", true}});
       },
       [&](const std::string& id) {
         EXPECT_FALSE(fs::exists(b / id));
         EXPECT_FALSE(fs::exists(b / "archives" / id));
       }},
  };
  std::vector<std::pair<std::string, Json>> requests;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string id = device(static_cast<int>(i));
    make_archive(a, id);
    make_live(a, id);
    rows[i].prepare(id);
    // B's row: the copy that B holds (or seems to, through a link).
    requests.emplace_back("delete_archive",
                          Json{{"id", archive_copy_id(id + "@" + std::string(timestamp), b.string())}});
  }
  // The other form: B's root itself replaced by a link to A's, for a device of its own.
  const std::string whole = device(99);
  make_archive(a, whole);
  make_live(a, whole);
  const auto before = snapshot(a);

  auto output = invoke_session(sandbox.root(), requests);
  ASSERT_EQ(output.answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const std::string id = device(static_cast<int>(i));
    EXPECT_EQ(output.answers[i], rows[i].answer(id));
    if (rows[i].left) rows[i].left(id);
  }
  EXPECT_EQ(snapshot(a), before) << "the private location changed";

  fs::remove_all(b);
  fs::create_directory_symlink(a, b);
  output = invoke_session(
      sandbox.root(),
      {{"delete_archive", Json{{"id", archive_copy_id(whole + "@" + std::string(timestamp), b.string())}}}});
  ASSERT_EQ(output.answers.size(), 1U);
  EXPECT_EQ(output.answers[0], error("Couldn't delete the archive: " + link_text(b)));
  EXPECT_EQ(snapshot(a), before) << "the private location changed";
}

// The other user's watcher: when a folder whose name starts with `prefix` appears in `folder` and
// the first file is written in it, it moves the folder to `stolen` and puts a link to `target` at
// its name.
class SwapWatcher {
 public:
  SwapWatcher(fs::path folder, std::string prefix, fs::path stolen, fs::path target)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), stolen_(std::move(stolen)), target_(std::move(target)) {
    inotify_ = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(inotify_, 0);
    EXPECT_GE(::inotify_add_watch(inotify_, folder_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    thread_ = std::thread([this] { watch(); });
  }
  SwapWatcher(const SwapWatcher&) = delete;
  SwapWatcher& operator=(const SwapWatcher&) = delete;
  ~SwapWatcher() {
    stop();
    ::close(inotify_);
  }
  // Stops watching; the working folder's name as the command knew it, empty when no swap was made.
  std::string swapped() {
    stop();
    return swapped_;
  }

 private:
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void watch() {
    alignas(inotify_event) char buffer[4096];
    while (!stopping_) {
      pollfd ready{inotify_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd == inside_) {
          // The command holds the folder open and writes in it: now the swap.
          if (swap()) return;
          continue;
        }
        if ((event->mask & IN_ISDIR) == 0 || event->len == 0 || inside_ >= 0) continue;
        const std::string name = event->name;
        if (!name.starts_with(prefix_)) continue;
        working_ = name;
        inside_ = ::inotify_add_watch(inotify_, (folder_ / name).c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        // What the command wrote there before the watch was added proves the same.
        std::error_code unreadable;
        if (inside_ >= 0 && !fs::is_empty(folder_ / name, unreadable) && swap()) return;
      }
    }
  }

  bool swap() {
    std::error_code failed;
    fs::rename(folder_ / working_, stolen_, failed);
    if (failed) return false;
    fs::create_directory_symlink(target_, folder_ / working_, failed);
    // The link is the other user's own (the tests run as root, who can give it away).
    if (!failed && ::lchown((folder_ / working_).c_str(), 65534, 65534) != 0) return false;
    swapped_ = working_;
    return true;
  }

  fs::path folder_;
  std::string prefix_;
  fs::path stolen_;
  fs::path target_;
  int inotify_ = -1;
  int inside_ = -1;      // the watch on the working folder, once it appeared
  std::string working_;  // its name
  std::atomic<bool> stopping_ = false;
  std::string swapped_;
  std::thread thread_;
};

// The command runs at the lowest priority: on a loaded machine the other user's watcher, not the
// command, gets the processor first, as when the attacker is quick.
constexpr const char* yield_to_the_swap = "renice -n 19 $$ >/dev/null";

class SwappedWorkFolders : public ::testing::Test {
 protected:
  SwappedWorkFolders() {
    victim_ = sandbox_.root() / "victim";
    write_file(victim_ / "precious.txt", "the victim's own file\n");
    before_ = snapshot(victim_);
  }
  fs::path archives() const { return sandbox_.storage_root() / "archives"; }
  fs::path device() const { return archives() / std::string(udid); }
  fs::path stolen() const { return sandbox_.root() / "stolen"; }

  // The victim's folder as it was, nothing of the user's left where the folder was taken, and no
  // archive listed.
  void expect_nothing_left() {
    EXPECT_EQ(snapshot(victim_), before_);
    EXPECT_TRUE(fs::is_directory(stolen()));
    EXPECT_EQ(snapshot(stolen()), (std::map<std::string, std::string>{})) << "copies left with the other user";
    const auto listed = invoke_session(sandbox_.root(), {{"list_archives", Json::object()}});
    ASSERT_EQ(listed.answers.size(), 1U);
    EXPECT_EQ(listed.answers[0], ok(Json::array()));
  }

  ArchiveSandbox sandbox_;
  fs::path victim_;
  std::map<std::string, std::string> before_;
};

TEST_F(SwappedWorkFolders, AnImportWhoseFolderIsSwappedForALinkFails) {
  const auto written = write_live_backup(sandbox_, Encryption::plain);
  ArchiveBuildHooks hooks;
  hooks.timestamp = [] { return std::string(timestamp); };
  ASSERT_TRUE(create_archive(written.dir, device(), udid, std::nullopt, hooks));
  const fs::path bundle = sandbox_.root() / "bundle.velmarinth";
  ASSERT_TRUE(write_archive_bundle(device() / std::string(timestamp), bundle.string(), {}));
  fs::remove_all(archives());
  fs::create_directories(archives());  // made by the other user, who can write it

  std::string swapped;
  InvokeOutput output;
  {
    SwapWatcher watcher(archives(), ".import-tmp-", stolen(), victim_);
    output = invoke_session(sandbox_.root(), {{"import_archive", Json{{"src", bundle.string()}}}}, yield_to_the_swap);
    swapped = watcher.swapped();
  }
  ASSERT_FALSE(swapped.empty()) << "the import folder never appeared";
  ASSERT_EQ(output.answers.size(), 1U);
  EXPECT_EQ(output.answers[0],
            error("Couldn't move the imported archive into place: Refusing " + (archives() / swapped).string() +
                  ": it was moved or replaced by someone else during the import"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(device() / std::string(timestamp))));
  EXPECT_TRUE(fs::is_symlink(archives() / swapped)) << "the other user's link is theirs to remove";
  expect_nothing_left();
}

TEST_F(SwappedWorkFolders, ABuildWhoseFolderIsSwappedForALinkFails) {
  write_live_backup(sandbox_, Encryption::plain);
  fs::create_directories(device());  // made by the other user, who can write it
  std::string swapped;
  InvokeOutput output;
  {
    SwapWatcher watcher(device(), ".tmp-", stolen(), victim_);
    output = invoke_session(sandbox_.root(), {{"archive_backup", Json{{"udid", udid}}}}, yield_to_the_swap);
    swapped = watcher.swapped();
  }
  ASSERT_FALSE(swapped.empty()) << "the build folder never appeared";
  ASSERT_EQ(output.answers.size(), 1U);
  EXPECT_EQ(output.answers[0], error("Couldn't finalize the archive: Refusing " + (device() / swapped).string() +
                                     ": it was moved or replaced by someone else while the archive was built"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(device())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{swapped}) << "only the other user's link";
  expect_nothing_left();
}

// The narrower race: the folder is swapped after its name was checked and before the rename, so
// the rename moves the link; the check after the rename finds it and takes it out again.
TEST_F(SwappedWorkFolders, ASwapJustBeforeTheRenameIsUndone) {
  const auto written = write_live_backup(sandbox_, Encryption::plain);
  fs::create_directories(device());
  ArchiveBuildHooks hooks;
  hooks.timestamp = [] { return std::string(timestamp); };
  std::string swapped;
  hooks.before_rename = [&] {
    for (const auto& entry : fs::directory_iterator(device())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".tmp-")) continue;
      fs::rename(entry.path(), stolen());
      fs::create_directory_symlink(victim_, entry.path());
      swapped = name;
    }
  };
  const auto built = create_archive(written.dir, device(), udid, std::nullopt, hooks);
  ASSERT_FALSE(swapped.empty());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "Couldn't finalize the archive: Refusing " + (device() / swapped).string() +
                               ": it was moved or replaced by someone else while the archive was built");
  EXPECT_FALSE(fs::exists(fs::symlink_status(device() / std::string(timestamp)))) << "the moved link is taken out";
  expect_nothing_left();
}

// A stored file of the live backup that is a hard link to a private file of the user's: copied
// into an archive on a shared location it would be readable there, so it is refused.
TEST(PlantedHardLinks, AStoredFileWithASecondLinkIsNotCopied) {
  const ArchiveSandbox sandbox;
  const auto written = write_live_backup(sandbox, Encryption::plain);
  const auto jpeg = backup::find_attachment_file(messages::testing::open_phone_backup(written.dir),
                                                 messages::testing::jpeg_attachment);
  ASSERT_TRUE(jpeg);
  const fs::path secret = sandbox.root() / "private" / "secret.txt";
  const std::string secret_bytes = "the victim's private words\n";
  write_file(secret, secret_bytes);
  fs::remove(*jpeg);
  fs::create_hard_link(secret, *jpeg);

  const auto output = invoke_session(sandbox.root(), {{"archive_backup", Json{{"udid", udid}}}});
  ASSERT_EQ(output.answers.size(), 1U);
  EXPECT_EQ(output.answers[0],
            error("Refusing " + jpeg->string() + ": it has more than one link, so it may be another user's file"));
  EXPECT_EQ(vlm::testing::text_of(vlm::testing::read_bytes(secret)), secret_bytes);
  const fs::path device = sandbox.storage_root() / "archives" / std::string(udid);
  EXPECT_TRUE(!fs::exists(device) || fs::is_empty(device)) << "no archive and no build folder";
}

// Another local user: `work` runs in a child process as uid and gid 65534 (the tests run as
// root), on descriptors opened before; true when it succeeded.
bool as_other_user(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

util::UniqueFd open_folder(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << path;
  return fd;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// On an owner-less drive (exFAT) every user may write inside the victim's archive: the other user
// nests folders 5,000 deep there, past the 1,024 descriptors the process may hold. The deletion
// removes the archive whole, and the device's other archive stays byte for byte.
TEST(DeepFolders, AnArchiveNestedPastTheDescriptorLimitIsDeletedWhole) {
  const ArchiveSandbox sandbox;
  constexpr std::string_view kept = "2024-05-02_120000";
  for (const auto stamp : {timestamp, kept}) {
    write_file(sandbox.archive_dir(udid, stamp) / "archive.json", "{}");
    write_file(sandbox.archive_dir(udid, stamp) / "00" / "0011", "archived bytes of " + std::string(stamp));
  }
  const fs::path deep = sandbox.archive_dir(udid, timestamp);
  fs::permissions(deep, fs::perms::all);  // as such a drive shows every folder
  const auto before = snapshot(sandbox.archive_dir(udid, kept));
  constexpr int levels = 5000;
  {
    const util::UniqueFd top = open_folder(deep);
    ASSERT_TRUE(as_other_user([&] {
      int at = ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0);
      for (int level = 0; level < levels; ++level) {
        if (::mkdirat(at, "d", 0777) != 0) return false;
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        if (next < 0) return false;
        at = next;
      }
      const int file = ::openat(at, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ::close(at);
      return file >= 0 && ::close(file) == 0;
    }));
  }
  const auto output = invoke_session(
      sandbox.root(), {{"delete_archive", Json{{"id", std::string(udid) + "@" + std::string(timestamp)}}}},
      "ulimit -n 1024");
  ASSERT_EQ(output.answers.size(), 1U);
  EXPECT_EQ(output.answers[0], ok(Json{{"removed_live_backup", false}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(deep))) << "the archive is removed whole";
  EXPECT_EQ(snapshot(sandbox.archive_dir(udid, kept)), before);
}

// Where the other user made archives/<udid> on a shared location, he swaps each of the victim's
// archives for a copy of his own whose checksums.json is a pipe (the export would wait on it for
// ever), a link to the victim's private file, or a second link to it (whose digest the certificate
// would record). The verified export refuses each at once, and writes no package.
TEST(SwappedChecksums, TheVerifiedExportRefusesAPipeOrALinkAtOnce) {
  const ArchiveSandbox sandbox;
  const auto written = write_live_backup(sandbox, Encryption::plain);
  const fs::path device = sandbox.storage_root() / "archives" / std::string(udid);
  fs::create_directories(device);
  ASSERT_EQ(::chown(device.c_str(), 65534, 65534), 0);
  const fs::path secret = sandbox.root() / "victim" / "secret.txt";
  const std::string secret_bytes = "the victim's private words\n";
  write_file(secret, secret_bytes);

  enum class Swap { pipe, link, hard_link, none };
  struct Row {
    std::string what;
    Swap swap;
    std::string stamp;
  };
  const std::vector<Row> rows = {
      {"a pipe", Swap::pipe, "2024-05-01_120000"},
      {"a link to the victim's file", Swap::link, "2024-05-02_120000"},
      {"a second link to the victim's file", Swap::hard_link, "2024-05-03_120000"},
      {"his copy as it is (control)", Swap::none, "2024-05-04_120000"},
  };
  for (const auto& row : rows) {
    ArchiveBuildHooks hooks;
    hooks.timestamp = [&] { return row.stamp; };
    ASSERT_TRUE(create_archive(written.dir, device, udid, std::nullopt, hooks));
    // The copy he holds (from a bundle the victim once shared, say), his own files.
    const fs::path copy = device / (".copy-" + row.stamp);
    fs::copy(device / row.stamp, copy, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
  }
  {
    const util::UniqueFd device_fd = open_folder(device);
    ASSERT_TRUE(as_other_user([&] {
      for (const auto& row : rows) {
        const std::string copy = ".copy-" + row.stamp;
        if (::renameat(device_fd.get(), row.stamp.c_str(), device_fd.get(), (".victim-" + row.stamp).c_str()) != 0 ||
            ::renameat(device_fd.get(), copy.c_str(), device_fd.get(), row.stamp.c_str()) != 0) {
          return false;
        }
        const std::string checksums = row.stamp + "/checksums.json";
        if (row.swap == Swap::none || row.swap == Swap::hard_link) continue;
        if (::unlinkat(device_fd.get(), checksums.c_str(), 0) != 0) return false;
        const int made = row.swap == Swap::pipe ? ::mkfifoat(device_fd.get(), checksums.c_str(), 0644)
                                                : ::symlinkat(secret.c_str(), device_fd.get(), checksums.c_str());
        if (made != 0) return false;
      }
      return true;
    }));
  }
  // The kernel keeps him from linking a file he cannot read; a drive without that protection, or
  // a file of the victim's he can read, does not.
  const fs::path hard = device / rows[2].stamp / "checksums.json";
  fs::remove(hard);
  fs::create_hard_link(secret, hard);

  const fs::path out = sandbox.root() / "out";
  fs::create_directories(out);
  std::vector<std::pair<std::string, Json>> requests;
  for (const auto& row : rows) {
    requests.emplace_back("create_verified_export", Json{{"id", std::string(udid) + "@" + row.stamp},
                                                         {"dest", (out / (row.stamp + ".zip")).string()}});
  }
  const auto output = invoke_session(sandbox.root(), requests);
  ASSERT_EQ(output.answers.size(), rows.size());
  const auto checksums_of = [&](const Row& row) { return device / row.stamp / "checksums.json"; };
  EXPECT_EQ(output.answers[0], error("Refusing " + checksums_of(rows[0]).string() + ": it is not a regular file"));
  EXPECT_EQ(output.answers[1], error(link_text(checksums_of(rows[1]))));
  EXPECT_EQ(output.answers[2], error("Refusing " + checksums_of(rows[2]).string() +
                                     ": it has more than one link, so it may be another user's file"));
  EXPECT_TRUE(output.answers[3]["ok"].get<bool>()) << output.answers[3].dump();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(fs::exists(out / (rows[i].stamp + ".zip"))) << rows[i].what;
  }
  EXPECT_EQ(vlm::testing::text_of(vlm::testing::read_bytes(secret)), secret_bytes);
}

// On a shared drive with owners, other local users read nothing of the victim's archives: the root
// Velmarinth makes and every folder it makes in it are 0700, the archive files 0600, built or
// imported. A folder the user already had keeps its mode.
TEST(PrivateStorage, TheRootItsFoldersAndTheArchiveFilesAreTheUsersAlone) {
  const ArchiveSandbox sandbox;
  write_live_backup(sandbox, Encryption::plain);
  const fs::path archives = sandbox.storage_root() / "archives";
  fs::create_directories(archives);
  fs::permissions(archives, fs::perms(0755));
  const fs::path chosen = sandbox.root() / "chosen";
  const fs::path had = sandbox.root() / "had";
  fs::create_directories(chosen);
  fs::create_directories(had / "Velmarinth Backups");
  fs::permissions(had / "Velmarinth Backups", fs::perms(0755));

  const auto made = invoke_session(sandbox.root(), {{"add_location", Json{{"dir", chosen.string()}}},
                                                    {"add_location", Json{{"dir", had.string()}}},
                                                    {"archive_backup", Json{{"udid", udid}}}});
  ASSERT_EQ(made.answers.size(), 3U);
  ASSERT_TRUE(made.answers[2]["ok"].get<bool>()) << made.answers[2].dump();
  const std::string id = made.answers[2]["value"]["id"].get<std::string>();
  const std::string stamp = made.answers[2]["value"]["timestamp"].get<std::string>();
  EXPECT_EQ(mode_of(chosen / "Velmarinth Backups"), 0700U);
  EXPECT_EQ(mode_of(had / "Velmarinth Backups"), 0755U) << "the user's own folder keeps its mode";
  EXPECT_EQ(mode_of(archives), 0755U) << "the user's own folder keeps its mode";

  // Every folder and file of an archive, built and then imported again.
  const auto expect_private = [&](const char* how) {
    SCOPED_TRACE(how);
    const fs::path archive = sandbox.archive_dir(udid, stamp);
    EXPECT_EQ(mode_of(archives / std::string(udid)), 0700U);
    EXPECT_EQ(mode_of(archive), 0700U);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(archive)) {
      EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700U : 0600U) << entry.path();
      files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_GT(files, 4U);
    const util::UniqueFd folder = open_folder(archive);
    EXPECT_TRUE(as_other_user([&] {
      const int file = ::openat(folder.get(), "Manifest.db", O_RDONLY | O_CLOEXEC);
      return file < 0 && errno == EACCES;
    })) << "another user reads the archive's files";
  };
  expect_private("built");

  const fs::path bundle = sandbox.root() / "bundle.velmarinth";
  const auto moved = invoke_session(sandbox.root(), {{"export_archive", Json{{"id", id}, {"dest", bundle.string()}}},
                                                     {"delete_archive", Json{{"id", id}}},
                                                     {"import_archive", Json{{"src", bundle.string()}}}});
  ASSERT_EQ(moved.answers.size(), 3U);
  for (const auto& answer : moved.answers) ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  expect_private("imported");
}

}  // namespace
}  // namespace vlm::archive::testing
