// Destinations another local user prepared in a shared folder before the victim (the test, as
// root) saves a conversation's text or exports an attachment there: a pipe they read, a pipe
// nobody reads, a file of theirs open to all, a device, a link and a hard link to one of the
// victim's files. Each runs through the real dispatcher in vlm-invoke; each is refused at once with
// a text naming the file, nothing reaches the other user, and their files and the victim's stay
// byte for byte as they were. The user's own file is still rewritten in place.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "backup/open_backup.hpp"
#include "export_test_support.hpp"
#include "messages_test_support.hpp"
#include "platform/process.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::exporting {
namespace {

namespace fs = std::filesystem;
using messages::testing::Sandbox;
using messages::testing::udid;

// The other local user.
constexpr uid_t other_uid = 65534;
constexpr gid_t other_gid = 65534;

Json ok() { return Json{{"ok", true}, {"value", nullptr}}; }
Json error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// One vlm-invoke session over the requests. A destination that makes a command wait would stop
// the session: the generous guard turns that into a failure instead of a hung test.
std::vector<Json> invoke_session(const fs::path& scratch, const std::vector<std::pair<std::string, Json>>& requests) {
  auto run = vlm::testing::invoke_lines(VLM_INVOKE, scratch, vlm::testing::request_lines(requests),
                                        {.timeout = std::chrono::seconds(60)});
  if (!run && run.error().kind == platform::ProcessFailure::Kind::timed_out) {
    throw std::runtime_error("vlm-invoke still had not answered every request after 60 s");
  }
  if (!run) throw std::runtime_error("vlm-invoke failed: " + run.error().message);
  return std::move(run->answers);
}

// What the other user's reader got from a pipe, read without ever waiting for a writer.
class PipeReader {
 public:
  explicit PipeReader(const fs::path& pipe) : fd_(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + pipe.string() + " for reading");
    thread_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        pollfd watched{fd_, POLLIN, 0};
        ::poll(&watched, 1, 20);
        const ssize_t count = ::read(fd_, buffer, sizeof(buffer));
        if (count > 0) received_.append(buffer, static_cast<std::size_t>(count));
        // 0: no writer yet or any more; the pipe reports that at once, so pause.
        if (count <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    finish();
    ::close(fd_);
  }
  // Stops reading and gives what arrived.
  std::string finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

struct FileState {
  std::string bytes;
  uid_t owner = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("missing: " + path.string());
  return {S_ISREG(info.st_mode) ? testing::read_text(path) : std::string(), info.st_uid, info.st_mode};
}

void give_to_other_user(const fs::path& path) {
  if (::lchown(path.c_str(), other_uid, other_gid) != 0) throw std::runtime_error("cannot chown " + path.string());
}

TEST(ForeignDestinations, WhatAnotherUserPreparedIsRefusedAndNothingReachesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user can only be made as root";
  const Sandbox sandbox;
  const fs::path live = messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  const auto stored_jpeg =
      backup::find_attachment_file(messages::testing::open_phone_backup(live), messages::testing::jpeg_attachment);
  ASSERT_TRUE(stored_jpeg);
  const std::string jpeg = testing::text_of(messages::testing::jpeg_bytes());
  const std::string text = "name,text\nMom,see you at six\n";

  // A file of the victim's the other user may hard-link into the shared folder.
  const fs::path victim_file = sandbox.root() / "victim" / "diary.txt";
  const std::string victim_bytes = "the victim's own diary\n";
  fs::create_directories(victim_file.parent_path());
  testing::write_file(victim_file, victim_bytes);

  // Folders other users can write: without and with the sticky bit (as /tmp has it).
  std::vector<fs::path> shared_folders = {sandbox.root() / "shared", sandbox.root() / "sticky"};
  for (const auto& folder : shared_folders) fs::create_directories(folder);
  ::chmod(shared_folders[0].c_str(), 0777);
  ::chmod(shared_folders[1].c_str(), 01777);

  struct Destination {
    std::string what;
    // Prepares the name as the other user would; the reader is set for a pipe that is read.
    std::function<void(const fs::path&)> prepare;
    // The error after the command's own words, given the path; empty: the save goes through.
    std::function<std::string(const fs::path&)> refusal;
    bool read_by_other_user = false;
  };
  const auto mkfifo_of_other_user = [](const fs::path& path) {
    if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo");
    ::chmod(path.c_str(), 0666);
    give_to_other_user(path);
  };
  const auto says = [](std::string words) { return [words](const fs::path& path) { return path.string() + words; }; };
  bool devices = true;
  const std::vector<Destination> destinations = {
      {"a pipe another user reads", mkfifo_of_other_user, says(" is a pipe, not a regular file"), true},
      {"a pipe nobody reads", mkfifo_of_other_user, says(" is a pipe, not a regular file")},
      {"a file another user made beforehand, open to all",
       [](const fs::path& path) {
         testing::write_file(path, "their file\n");
         ::chmod(path.c_str(), 0666);
         give_to_other_user(path);
       },
       says(" belongs to another user")},
      {"an empty file of another user",
       [](const fs::path& path) {
         testing::write_file(path, "");
         ::chmod(path.c_str(), 0666);
         give_to_other_user(path);
       },
       says(" belongs to another user")},
      {"a device node",
       [&devices](const fs::path& path) {
         if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
           devices = false;  // no device nodes here (a container): a link to one stands in
           fs::create_symlink("/dev/null", path);
           return;
         }
         give_to_other_user(path);
       },
       [&devices](const fs::path& path) {
         return path.string() + (devices ? " is a device, not a regular file" : " is a link, which is not followed");
       }},
      {"a link to /dev/null",
       [](const fs::path& path) {
         fs::create_symlink("/dev/null", path);
         give_to_other_user(path);
       },
       says(" is a link, which is not followed")},
      {"a hard link to the victim's file", [&](const fs::path& path) { fs::create_hard_link(victim_file, path); },
       says(" has other names (hard links), so it is not written")},
      {"the user's own file, replaced in place", [](const fs::path& path) { testing::write_file(path, "old\n"); },
       nullptr},
      {"a new file", [](const fs::path&) {}, nullptr},
  };

  struct Row {
    std::string what;
    fs::path path;
    bool attachment;
    const Destination* destination;
  };
  std::vector<Row> rows;
  std::vector<std::pair<std::string, Json>> requests;
  std::map<fs::path, FileState> prepared;  // what the other user's names held before
  std::map<fs::path, ino_t> own_inodes;
  std::vector<std::pair<fs::path, std::unique_ptr<PipeReader>>> readers;
  int n = 0;
  for (const auto& folder : shared_folders) {
    for (const auto& destination : destinations) {
      for (const bool attachment : {false, true}) {
        const fs::path path = folder / ("dest-" + std::to_string(++n) + (attachment ? ".jpg" : ".csv"));
        destination.prepare(path);
        if (destination.refusal) prepared[path] = state_of(path);
        struct stat info {};
        if (!destination.refusal && ::lstat(path.c_str(), &info) == 0) own_inodes[path] = info.st_ino;
        if (destination.read_by_other_user) readers.emplace_back(path, std::make_unique<PipeReader>(path));
        rows.push_back({folder.filename().string() + ": " + destination.what + (attachment ? ", attachment" : ", text"),
                        path, attachment, &destination});
        if (attachment) {
          requests.emplace_back(
              "export_attachment",
              Json{{"udid", std::string(udid)}, {"path", stored_jpeg->string()}, {"dest", path.string()}});
        } else {
          requests.emplace_back("save_text_file", Json{{"path", path.string()}, {"contents", text}});
        }
      }
    }
  }

  const auto answers = invoke_session(sandbox.root(), requests);
  ASSERT_EQ(answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const Destination& destination = *row.destination;
    if (destination.refusal) {
      const std::string words = row.attachment ? "Couldn't save the attachment: " : "Couldn't save the file: ";
      EXPECT_EQ(answers[i], error(words + destination.refusal(row.path)));
      EXPECT_EQ(state_of(row.path), prepared[row.path]) << "the other user's name changed";
    } else {
      EXPECT_EQ(answers[i], ok());
      EXPECT_EQ(testing::read_text(row.path), row.attachment ? jpeg : text);
      if (own_inodes.contains(row.path)) {
        // A text is rewritten in place; an attachment is written beside it and renamed over it,
        // so a failure keeps the file it would have replaced.
        struct stat info {};
        ASSERT_EQ(::lstat(row.path.c_str(), &info), 0);
        if (row.attachment) {
          EXPECT_NE(info.st_ino, own_inodes[row.path]) << "not replaced by a rename";
        } else {
          EXPECT_EQ(info.st_ino, own_inodes[row.path]) << "not written in place";
        }
      }
    }
  }
  for (auto& [path, reader] : readers) EXPECT_EQ(reader->finish(), "") << "reached the reader of " << path;
  EXPECT_EQ(testing::read_text(victim_file), victim_bytes);
}

}  // namespace
}  // namespace vlm::exporting
