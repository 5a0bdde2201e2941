// Two vlm-invoke processes working on one phone or one file at once, and processes killed at a
// chosen moment of an archive build, an import and a deletion (the moment seen through inotify on
// the folder the work writes in). What is kept must be what was acknowledged; what is listed must
// be whole; what a killed process left must go at the next run of the job or the next start.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "archive/device_busy.hpp"
#include "archive/leftovers.hpp"
#include "archive_ops/bundle_export.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "invoke_session.hpp"
#include "platform/process.hpp"
#include "support/waits.hpp"
#include "util/unique_fd.hpp"

namespace vlm::archive::testing {
namespace {

using namespace std::chrono_literals;
using vlm::testing::write_file;

constexpr std::string_view old_timestamp = "2024-01-01_000000";
const std::string old_id = std::string(udid) + "@" + std::string(old_timestamp);

// Entry events of watched folders, read as they come.
class FolderWatch {
 public:
  FolderWatch() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) { EXPECT_GE(fd_.get(), 0); }

  int add(const fs::path& folder, std::uint32_t mask) {
    const int watch = ::inotify_add_watch(fd_.get(), folder.c_str(), mask);
    EXPECT_GE(watch, 0) << folder;
    return watch;
  }

  // The name of the first event of `watch` within `mask` whose name starts with `prefix`; events
  // that do not match are dropped. Nothing when none came within 60 s.
  std::optional<std::string> next(int watch, std::uint32_t mask, std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    alignas(inotify_event) char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd != watch || (event->mask & mask) == 0 || event->len == 0) continue;
        const std::string name = event->name;
        if (name.starts_with(prefix)) return name;
      }
    }
    return std::nullopt;
  }

 private:
  util::UniqueFd fd_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// One command in a vlm-invoke process of its own, in the sandbox's environment (and `added`).
class Invocation {
 public:
  Invocation(const std::string& command, const Json& arguments, const Environment& added = {})
      : child_(platform::ChildProcess::spawn({VLM_INVOKE, command, arguments.dump()}, added, true)) {
    EXPECT_TRUE(child_) << (child_ ? "" : child_.error().message);
  }
  pid_t pid() const { return child_->pid(); }
  void signal(int number) const { ASSERT_EQ(::kill(child_->pid(), number), 0); }
  // Stops it and returns once it is seen stopped: what the test looks at next stays as it is.
  void stop() const { ASSERT_TRUE(vlm::testing::stop_process(child_->pid())) << "the process never stopped"; }
  // Its answer as soon as it is printed, the events before it left out; the process goes on.
  Json answer_while_running() {
    out_ = util::UniqueFd(child_->take_stdout());
    std::string line;
    char c = 0;
    for (ssize_t n; (n = ::read(out_.get(), &c, 1)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!line.starts_with("{\"event\"")) break;
      line.clear();
    }
    auto parsed = util::parse_json(line);
    EXPECT_TRUE(parsed) << line;
    return parsed ? *parsed : Json();
  }
  bool running() {
    auto ended = child_->try_wait();
    return ended && !*ended;
  }
  // Its answer, once it has ended by itself.
  Json answer() {
    std::string output;
    const util::UniqueFd out(child_->take_stdout());
    char buffer[4096];
    for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    auto ended = child_->wait_for(60s);
    EXPECT_TRUE(ended && *ended && (*ended)->signal == 0) << output;
    // The answer: the last line that is no event (a deletion's progress follows its answer).
    std::string answer_line;
    for (std::size_t at = 0; at < output.size();) {
      const std::size_t end = std::min(output.find('\n', at), output.size());
      const std::string line = output.substr(at, end - at);
      if (!line.empty() && !line.starts_with("{\"event\"")) answer_line = line;
      at = end + 1;
    }
    auto parsed = util::parse_json(answer_line);
    EXPECT_TRUE(parsed) << output;
    return parsed ? *parsed : Json();
  }
  const util::UniqueFd& output() const { return out_; }
  // Waits for its own end.
  void wait() {
    auto ended = child_->wait_for(60s);
    EXPECT_TRUE(ended && *ended && (*ended)->signal == 0);
  }
  // Kills it and waits for the end.
  void kill() {
    signal(SIGKILL);
    auto ended = child_->wait_for(60s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGKILL) << "the process ended before the chosen moment";
  }

 private:
  std::expected<platform::ChildProcess, platform::ProcessFailure> child_;
  util::UniqueFd out_{-1};
};

Json invoke(const std::string& command, const Json& arguments) {
  Invocation run(command, arguments);
  return run.answer();
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The entries of a folder that start with ".", the device lock files left out.
std::vector<std::string> leftovers_in(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& name : entries_of(folder)) {
    if (name.starts_with('.') && !name.ends_with(".lock")) found.push_back(name);
  }
  return found;
}

// The sandbox's phone with its live backup and one archive made earlier.
class CrossProcess : public ::testing::Test {
 protected:
  CrossProcess() : written_(write_live_backup(sandbox_, Encryption::plain)) {}

  void make_old_archive() {
    ArchiveBuildHooks hooks;
    hooks.timestamp = [] { return std::string(old_timestamp); };
    auto made = create_archive(written_.dir, device_archives(), udid, std::nullopt, hooks);
    ASSERT_TRUE(made) << made.error();
  }
  fs::path root() const { return sandbox_.storage_root(); }
  fs::path device_archives() const { return root() / "archives" / std::string(udid); }
  std::vector<std::string> listed_archive_ids() {
    std::vector<std::string> ids;
    const Json listed = invoke("list_archives", Json::object());
    for (const auto& archive : listed["value"]) ids.push_back(archive["id"].get<std::string>());
    std::ranges::sort(ids);
    return ids;
  }
  // archive_backup in a process of its own, stopped as soon as its build folder appears.
  Invocation start_stopped_build(FolderWatch& watch) {
    fs::create_directories(device_archives());
    const int device = watch.add(device_archives(), IN_CREATE);
    Invocation build("archive_backup", {{"udid", udid}});
    const auto folder = watch.next(device, IN_CREATE, build_prefix);
    build.stop();
    EXPECT_TRUE(folder) << "no build folder appeared";
    EXPECT_TRUE(build.running()) << "the build ended before it could be stopped";
    return build;
  }

  const ArchiveSandbox sandbox_;
  const fixtures::WrittenBackup written_;
};

TEST_F(CrossProcess, ADeviceBeingArchivedIsRefusedToOtherProcessesWithASentence) {
  make_old_archive();
  const auto live_before = files_below(written_.dir);
  FolderWatch watch;
  Invocation build = start_stopped_build(watch);

  // Another window deletes the only archive, or archives the same phone: both refused at once,
  // never an OS error, and nothing of the running build or the live backup is touched.
  const Json deleted = invoke("delete_archive", {{"id", old_id}});
  EXPECT_EQ(deleted["error"], device_busy_elsewhere_text) << deleted.dump();
  const Json second = invoke("archive_backup", {{"udid", udid}});
  EXPECT_EQ(second["error"], device_busy_elsewhere_text) << second.dump();
  EXPECT_TRUE(fs::is_directory(device_archives() / std::string(old_timestamp)));
  EXPECT_EQ(files_below(written_.dir), live_before);

  build.signal(SIGCONT);
  const Json built = build.answer();
  ASSERT_TRUE(built["ok"].get<bool>()) << built.dump();
  const std::string new_id = built["value"]["id"].get<std::string>();
  EXPECT_EQ(listed_archive_ids(), (std::vector<std::string>{old_id, new_id}));
  EXPECT_EQ(leftovers_in(device_archives()), std::vector<std::string>{});

  // Once the build has ended the deletion goes through, and the live backup stays for the new archive.
  const Json retried = invoke("delete_archive", {{"id", old_id}});
  ASSERT_TRUE(retried["ok"].get<bool>()) << retried.dump();
  EXPECT_EQ(retried["value"]["removed_live_backup"], false);
  EXPECT_EQ(files_below(written_.dir), live_before);
}

// Two processes each add their share of groups, locations and summaries at the same time: every
// change a process was told was made is in the file afterwards.
TEST_F(CrossProcess, TwoWritersKeepEveryAcknowledgedChange) {
  constexpr int per_writer = 25;
  const auto requests_of = [&](int writer) {
    std::vector<std::pair<std::string, Json>> requests;
    for (int n = 0; n < per_writer; ++n) {
      const std::string tag = fmt::format("w{}-{}", writer, n);
      requests.emplace_back("create_group", Json{{"name", tag}, {"color", "#336699"}});
      const fs::path folder = sandbox_.root() / "folders" / tag;
      fs::create_directories(folder);
      requests.emplace_back("add_location", Json{{"dir", folder.string()}});
      requests.emplace_back("save_ai_summary", Json{{"id", udid},
                                                    {"summary",
                                                     {{"chat_id", writer * 1000 + n},
                                                      {"text", tag},
                                                      {"engine_label", "test"},
                                                      {"cloud", false},
                                                      {"generated_at", 1}}}});
    }
    return requests;
  };
  std::vector<std::vector<std::pair<std::string, Json>>> requests = {requests_of(1), requests_of(2)};
  std::vector<InvokeOutput> outputs(2);
  {
    std::vector<std::thread> writers;
    for (std::size_t writer = 0; writer < 2; ++writer) {
      writers.emplace_back([&, writer] {
        outputs[writer] = invoke_session(sandbox_.root() / fmt::format("writer{}", writer), requests[writer]);
      });
    }
    for (auto& writer : writers) writer.join();
  }
  std::map<std::string, int> acknowledged;
  for (std::size_t writer = 0; writer < 2; ++writer) {
    ASSERT_EQ(outputs[writer].answers.size(), requests[writer].size());
    for (std::size_t n = 0; n < requests[writer].size(); ++n) {
      if (outputs[writer].answers[n]["ok"].get<bool>()) ++acknowledged[requests[writer][n].first];
    }
  }
  EXPECT_EQ(acknowledged["create_group"], 2 * per_writer);
  EXPECT_EQ(acknowledged["add_location"], 2 * per_writer);
  EXPECT_EQ(acknowledged["save_ai_summary"], 2 * per_writer);

  EXPECT_EQ(invoke("list_groups", Json::object())["value"].size(), static_cast<std::size_t>(2 * per_writer));
  // The sandbox's own location and every one added.
  EXPECT_EQ(invoke("list_locations", Json::object())["value"].size(), static_cast<std::size_t>(2 * per_writer + 1));
  EXPECT_EQ(invoke("load_ai_summaries", {{"id", udid}})["value"].size(), static_cast<std::size_t>(2 * per_writer));
}

// What makes a vlm-invoke process stop itself just before it renames its build folder into place,
// after writing the folder's name to `marker` (tests/support/hold_before_rename.cpp).
Environment hold_before_rename(const fs::path& marker) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The sanitizer's runtime must otherwise be the first library the process loads.
  return {{"LD_PRELOAD", VLM_HOLD_BEFORE_RENAME_LIBRARY},
          {"VLM_HOLD_BEFORE_RENAME", marker.string()},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

// The timestamp of a build folder's name (".tmp-<timestamp>-<random>").
std::string timestamp_of_build(const std::string& name) {
  return name.substr(build_prefix.size(), old_timestamp.size());
}

// Archives are named by the second: the next one of the phone needs a second of its own.
void wait_for_a_new_second(const std::string& timestamp) {
  ASSERT_TRUE(vlm::testing::wait_until([&] { return archive_timestamp_now() != timestamp; }));
}

// A build killed when its archive.json has been written, just before it renames its folder into
// place: nothing half-built is listed, and the folder goes at the next archive of the phone.
TEST_F(CrossProcess, ABuildKilledAfterItsRecordIsNeverListedAndIsSweptByTheNextBuild) {
  make_old_archive();
  fs::create_directories(device_archives());
  const fs::path marker = sandbox_.root() / "held-before-rename";
  Invocation build("archive_backup", {{"udid", udid}}, hold_before_rename(marker));
  ASSERT_TRUE(vlm::testing::wait_until([&] {
    const auto state = vlm::testing::process_state(build.pid());
    return !state || *state == 'T' || *state == 'Z';
  }));
  ASSERT_TRUE(fs::exists(marker)) << "the build ended without reaching its rename";
  ASSERT_TRUE(vlm::testing::wait_until_stopped(build.pid()));
  const std::string folder = vlm::testing::text_of(vlm::testing::read_bytes(marker));
  ASSERT_TRUE(folder.starts_with(build_prefix)) << folder;
  ASSERT_TRUE(fs::exists(device_archives() / folder / "archive.json"));
  // Stopped with its record written and not yet renamed: what another window lists now.
  EXPECT_EQ(listed_archive_ids(), std::vector<std::string>{old_id});
  build.kill();

  ASSERT_EQ(leftovers_in(device_archives()), std::vector<std::string>{folder});
  const auto listed_before = listed_archive_ids();
  EXPECT_EQ(listed_before, std::vector<std::string>{old_id});

  wait_for_a_new_second(timestamp_of_build(folder));
  const Json next = invoke("archive_backup", {{"udid", udid}});
  ASSERT_TRUE(next["ok"].get<bool>()) << next.dump();
  EXPECT_EQ(leftovers_in(device_archives()), std::vector<std::string>{});
  EXPECT_EQ(listed_archive_ids().size(), listed_before.size() + 1);
}

// Whatever another user plants at the device's lock name (the location may be a shared drive):
// a build and a deletion started at once in two processes are both refused with a sentence that
// names the file, and neither runs unlocked.
TEST_F(CrossProcess, AnythingButOurLockFileAtTheLockNameRefusesTheWork) {
  struct Planted {
    const char* name;
    std::function<void(const fs::path& lock)> plant;
    std::string_view kind;
  };
  const fs::path elsewhere = sandbox_.root() / "elsewhere";
  const std::vector<Planted> cases = {
      {"a link to a file of the user's",
       [&](const fs::path& lock) {
         write_file(elsewhere / "lock", "");
         fs::create_symlink(elsewhere / "lock", lock);
       },
       "a link"},
      {"a dangling link", [&](const fs::path& lock) { fs::create_symlink(elsewhere / "none", lock); }, "a link"},
      {"a FIFO", [](const fs::path& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); }, "a pipe"},
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }, "a folder"},
      {"another user's file open to all",
       [](const fs::path& lock) {
         write_file(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       "another user's file"},
      {"another user's file",
       [](const fs::path& lock) {
         write_file(lock, "");
         ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       "another user's file"},
  };
  make_old_archive();
  const auto live_before = files_below(written_.dir);
  const fs::path lock = root() / device_lock_name(udid);
  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.name);
    fs::remove_all(lock);
    planted.plant(lock);
    Invocation build("archive_backup", {{"udid", udid}});
    Invocation deletion("delete_archive", {{"id", old_id}});
    const std::string refusal = fmt::format("Refusing {}: it is {}, not a lock file of yours. Remove it and try again.",
                                            lock.string(), planted.kind);
    EXPECT_EQ(build.answer()["error"], refusal);
    EXPECT_EQ(deletion.answer()["error"], refusal);
    EXPECT_EQ(listed_archive_ids(), std::vector<std::string>{old_id});
    EXPECT_EQ(files_below(written_.dir), live_before);
    EXPECT_EQ(leftovers_in(device_archives()), std::vector<std::string>{});
  }
  // Once the user has removed it, the lock is theirs again.
  fs::remove_all(lock);
  const Json deleted = invoke("delete_archive", {{"id", old_id}});
  EXPECT_TRUE(deleted["ok"].get<bool>()) << deleted.dump();
}

// The deletion answers as soon as the last archive and its live backup are out of sight; the
// files go after the answer. Killed then, the next start removes the rest; left alone, the process
// finishes the removal and says so.
TEST_F(CrossProcess, ADeletionAnswersAfterTheRenameAndFinishesAfterAKill) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed after its answer" : "left to finish");
    if (!fs::exists(written_.dir)) (void)write_live_backup(sandbox_, Encryption::plain);
    // Enough files that their removal takes far longer than the kill after the answer.
    for (int n = 0; n < 10'000; ++n) write_file(written_.dir / "ff" / fmt::format("filler-{:05}", n), "x");
    make_old_archive();
    Invocation deletion("delete_archive", {{"id", old_id}});
    const Json answer = deletion.answer_while_running();
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    EXPECT_EQ(answer["value"]["removed_live_backup"], true);
    // Out of sight at once: neither the archive nor the live backup is there under its name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(written_.dir)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(device_archives()))) << "the device's archives folder goes at once";
    if (killed) {
      deletion.kill();
      EXPECT_FALSE(leftovers_in(root()).empty()) << "the removal was still under way";
      EXPECT_EQ(listed_archive_ids(), std::vector<std::string>{});
      EXPECT_EQ(invoke("list_known_backups", Json::object())["value"].size(), 0u);
      remove_location_leftovers(root());
    } else {
      const std::string rest = [&] {
        std::string text;
        const util::UniqueFd& out = deletion.output();
        char buffer[4096];
        for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) != 0;) {
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) break;
          text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
      }();
      EXPECT_NE(rest.find(R"({"event":"delete-progress","payload":{"id":")" + old_id + R"(","removed_files":)"),
                std::string::npos)
          << rest;
      EXPECT_NE(rest.find(R"("done":true,"error":null}})"), std::string::npos) << rest;
      deletion.wait();
    }
    EXPECT_EQ(leftovers_in(root()), std::vector<std::string>{});
  }
}

// A deletion of the phone's last archive killed at a chosen moment: the live backup is whole under
// its name or not there at all, never listed in part, and the next start removes what was left.
struct DeletionMoment {
  const char* name;
  bool live_backup;         // the live backup's retirement, else the archive's (both into the root)
  std::uint32_t mask;       // the event that is the moment
  bool after_first_remove;  // then wait for the first removal inside the marked folder too
};

class KilledDeletion : public CrossProcess, public ::testing::WithParamInterface<DeletionMoment> {};

TEST_P(KilledDeletion, LeavesTheLiveBackupWholeOrGone) {
  const DeletionMoment& moment = GetParam();
  make_old_archive();
  // Enough files that the removal of the live backup takes longer than a signal does.
  for (int n = 0; n < 1500; ++n) write_file(written_.dir / "ff" / fmt::format("filler-{:04}", n), "x");
  const auto live_before = files_below(written_.dir);

  FolderWatch watch;
  const int watched = watch.add(root(), IN_MOVED_TO);
  Invocation deletion("delete_archive", {{"id", old_id}});
  const auto marked = watch.next(watched, IN_MOVED_TO,
                                 std::string(deleting_prefix) + std::string(moment.live_backup ? udid : old_timestamp));
  ASSERT_TRUE(marked);
  if (moment.after_first_remove) {
    deletion.stop();
    const int inside = watch.add(root() / *marked / "ff", IN_DELETE);
    deletion.signal(SIGCONT);
    ASSERT_TRUE(watch.next(inside, IN_DELETE, "filler-"));
  }
  deletion.kill();

  if (fs::exists(written_.dir)) {
    EXPECT_EQ(files_below(written_.dir), live_before);
  }
  EXPECT_EQ(listed_archive_ids(), std::vector<std::string>{});
  const Json known = invoke("list_known_backups", Json::object());
  for (const auto& backup : known["value"]) EXPECT_EQ(backup["udid"], udid) << known.dump();
  EXPECT_EQ(known["value"].size(), fs::exists(written_.dir) ? 1u : 0u) << known.dump();

  remove_location_leftovers(root());
  EXPECT_EQ(leftovers_in(root()), std::vector<std::string>{});
  EXPECT_EQ(leftovers_in(root() / "archives"), std::vector<std::string>{});
  EXPECT_EQ(leftovers_in(device_archives()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledDeletion,
                         ::testing::Values(DeletionMoment{"ArchiveMarked", false, IN_MOVED_TO, false},
                                           DeletionMoment{"LiveBackupMarked", true, IN_MOVED_TO, false},
                                           DeletionMoment{"LiveBackupHalfRemoved", true, IN_MOVED_TO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An import killed while it unpacks leaves its folder, unlisted; the next import, or the next start,
// removes it.
TEST_F(CrossProcess, AKilledImportIsSweptByTheNextImportAndByAStart) {
  make_old_archive();
  const fs::path bundle = sandbox_.root() / "out" / "phone.velmarinth";
  fs::create_directories(bundle.parent_path());
  ASSERT_TRUE(export_archive_task(device_archives() / std::string(old_timestamp), bundle.string(), std::nullopt));
  fs::remove_all(device_archives() / std::string(old_timestamp));

  const auto killed_import = [&] {
    FolderWatch watch;
    const int archives = watch.add(root() / "archives", IN_CREATE);
    Invocation import("import_archive", {{"src", bundle.string()}});
    ASSERT_TRUE(watch.next(archives, IN_CREATE, import_prefix));
    import.kill();
  };
  killed_import();
  ASSERT_EQ(leftovers_in(root() / "archives").size(), 1u);
  EXPECT_EQ(listed_archive_ids(), std::vector<std::string>{});

  const Json imported = invoke("import_archive", {{"src", bundle.string()}});
  ASSERT_TRUE(imported["ok"].get<bool>()) << imported.dump();
  EXPECT_EQ(leftovers_in(root() / "archives"), std::vector<std::string>{});
  EXPECT_EQ(listed_archive_ids(), std::vector<std::string>{old_id});

  fs::remove_all(device_archives() / std::string(old_timestamp));
  killed_import();
  ASSERT_EQ(leftovers_in(root() / "archives").size(), 1u);
  remove_location_leftovers(root());
  EXPECT_EQ(leftovers_in(root() / "archives"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vlm::archive::testing
