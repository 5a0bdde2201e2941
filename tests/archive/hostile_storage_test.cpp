// Another local user who can write a shared storage location, against the work that deletes or
// moves the victim's archives there: links to a private location where a deletion walks, the
// working folder of an import or a build moved away and replaced by a link the moment it appears
// (a watcher does it, as the other user would), and a hard link to a private file in a live
// backup. Each runs through the real dispatcher; the answer is a clear error and the victim's
// data stays byte for byte.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "archive/bundle.hpp"
#include "archive/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "backup/open_backup.hpp"
#include "invoke_session.hpp"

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
    requests.emplace_back("delete_archive", Json{{"id", id + "@" + std::string(timestamp)}});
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
  output = invoke_session(sandbox.root(), {{"delete_archive", Json{{"id", whole + "@" + std::string(timestamp)}}}});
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
          std::error_code failed;
          fs::rename(folder_ / working_, stolen_, failed);
          if (failed) continue;
          fs::create_directory_symlink(target_, folder_ / working_, failed);
          swapped_ = working_;
          return;
        }
        if ((event->mask & IN_ISDIR) == 0 || event->len == 0 || inside_ >= 0) continue;
        const std::string name = event->name;
        if (!name.starts_with(prefix_)) continue;
        working_ = name;
        inside_ = ::inotify_add_watch(inotify_, (folder_ / name).c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
      }
    }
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
    output = invoke_session(sandbox_.root(), {{"import_archive", Json{{"src", bundle.string()}}}});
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
    output = invoke_session(sandbox_.root(), {{"archive_backup", Json{{"udid", udid}}}});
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

}  // namespace
}  // namespace vlm::archive::testing
