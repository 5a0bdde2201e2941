#include "platform/folders.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include <fmt/core.h>

#include "util/atomic_file.hpp"
#include "util/dir_fd.hpp"
#include "util/file_lock.hpp"

namespace vlm::platform {

namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

fs::path temp_dir() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] != '\0') return fs::path(value);
  return fs::path("/tmp");
}

namespace {

std::string private_name() { return fmt::format("velmarinth-{}", ::getuid()); }

// The prefix of the per-process folders earlier versions made: velmarinth-<uid>.<pid>.XXXXXX
std::string fallback_prefix() { return private_name() + "."; }

// The prefix of the one fallback folder of this user: velmarinth-<uid>-XXXXXXXXXX
std::string shared_fallback_prefix() { return private_name() + "-"; }

constexpr const char* fallback_record_name = "private-temp-folder";

enum class Claim { ours, taken, failed };

struct ClaimResult {
  Claim claim = Claim::failed;
  PrivateTempError error;
};

// Whether an existing entry is a folder of this user and no link; it is closed to others when open.
ClaimResult check_private(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    const int code = errno;
    return {Claim::failed,
            {fmt::format("Couldn't read {}: {}", dir.string(), os_error_text(code)), os_error_text(code)}};
  }
  // Another user could have made it first to read what we decrypt: accept only our own folder.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return {
        Claim::taken,
        {fmt::format("Refusing the temporary folder {}: it is not a private folder of this user", dir.string()), {}}};
  }
  if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    const int code = errno;
    return {Claim::failed,
            {fmt::format("Couldn't make {} private: {}", dir.string(), os_error_text(code)), os_error_text(code)}};
  }
  return {Claim::ours, {}};
}

ClaimResult claim_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int code = errno;
    return {Claim::failed,
            {fmt::format("Couldn't create {}: {}", dir.string(), os_error_text(code)), os_error_text(code)}};
  }
  return check_private(dir);
}

// $XDG_RUNTIME_DIR when it is what the convention promises: an absolute folder of this user that
// only this user may enter.
std::optional<fs::path> runtime_dir() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  struct stat info {};
  if (::lstat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return fs::path(value);
}

// The mkdtemp folders of this process, by temporary folder: the temporary folder may change
// between calls (tests set TMPDIR), and each keeps its own.
std::mutex fallback_mutex;
std::vector<std::pair<fs::path, fs::path>> fallback_dirs;

// A process id written in decimal, as in the names of per-process leftovers.
std::optional<long> parse_pid(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

std::optional<long> fallback_owner_pid(std::string_view name) {
  const std::string prefix = fallback_prefix();
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || name.size() - dot - 1 != 6) return std::nullopt;
  return parse_pid(name.substr(0, dot));
}

// Where the fallback folder's name is kept, so that every process of this user (and every start of
// the window, which must find the first one's lock) uses the same folder.
std::optional<fs::path> fallback_record() {
  if (auto config = app_config_dir()) return *config / fallback_record_name;
  return std::nullopt;
}

// The recorded fallback folder in `temp` when it is still a private folder of ours there; else a new
// one of a random name, made by mkdtemp (which never takes a name that exists) and recorded.
std::expected<fs::path, std::string> shared_fallback_dir(const fs::path& temp) {
  const auto record = fallback_record();
  if (!record) return std::unexpected(std::string("there is no configuration folder to keep its name in"));
  if (const std::error_code error = util::create_private_folders(record->parent_path())) {
    return std::unexpected(os_error_text(error));
  }
  // Two starts at once make one folder, not two.
  const util::FileGuard guard(*record);
  if (auto text = util::read_file(*record, {.final_link = util::FinalLink::refuse, .max_size = 4096})) {
    const fs::path dir(*text);
    if (dir.parent_path() == temp && dir.filename().string().starts_with(shared_fallback_prefix()) &&
        check_private(dir).claim == Claim::ours) {
      return dir;
    }
  }
  std::string pattern = (temp / (shared_fallback_prefix() + "XXXXXXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
  if (auto written = util::write_file_atomic(*record, pattern); !written) {
    ::rmdir(pattern.c_str());
    return std::unexpected(written.error());
  }
  return fs::path(pattern);
}

}  // namespace

bool process_is_running(long pid) {
  if (pid <= 0) return false;
  if (pid == static_cast<long>(::getpid())) return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::expected<fs::path, PrivateTempError> find_private_temp_dir() {
  const fs::path temp = temp_dir();
  std::error_code error;
  fs::create_directories(temp, error);
  if (error) {
    return std::unexpected(PrivateTempError{fmt::format("Couldn't create {}: {}", temp.string(), os_error_text(error)),
                                            os_error_text(error)});
  }
  const fs::path fixed = temp / private_name();
  ClaimResult first = claim_private(fixed);
  if (first.claim == Claim::ours) return fixed;
  if (first.claim == Claim::failed) return std::unexpected(std::move(first.error));

  // The fixed name is someone else's: it stays refused, and the work goes on where no one can follow.
  if (auto runtime = runtime_dir()) {
    const fs::path dir = *runtime / private_name();
    if (claim_private(dir).claim == Claim::ours) return dir;
  }
  const std::lock_guard lock(fallback_mutex);
  for (const auto& [base, dir] : fallback_dirs) {
    if (base == temp && check_private(dir).claim == Claim::ours) return dir;
  }
  auto shared = shared_fallback_dir(temp);
  if (!shared) {
    first.error.message += "; no folder of our own could be had instead: " + shared.error();
    return std::unexpected(std::move(first.error));
  }
  std::erase_if(fallback_dirs, [&temp](const auto& entry) { return entry.first == temp; });
  fallback_dirs.emplace_back(temp, *shared);
  return *shared;
}

std::expected<fs::path, std::string> private_temp_dir() {
  auto dir = find_private_temp_dir();
  if (!dir) return std::unexpected(std::move(dir.error().message));
  return *dir;
}

std::vector<fs::path> private_temp_dirs_in_use() {
  std::vector<fs::path> dirs;
  const fs::path temp = temp_dir();
  const auto add_if_ours = [&dirs](const fs::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
      dirs.push_back(dir);
    }
  };
  add_if_ours(temp / private_name());
  if (auto runtime = runtime_dir()) add_if_ours(*runtime / private_name());
  if (const auto record = fallback_record()) {
    if (auto text = util::read_file(*record, {.final_link = util::FinalLink::refuse, .max_size = 4096})) {
      const fs::path dir(*text);
      if (dir.parent_path() == temp && dir.filename().string().starts_with(shared_fallback_prefix())) {
        add_if_ours(dir);
      }
    }
  }
  return dirs;
}

void purge_stale_private_temp_dirs() {
  const fs::path temp = temp_dir();
  std::vector<fs::path> stale;
  std::error_code error;
  for (fs::directory_iterator entries(temp, error), end; !error && entries != end; entries.increment(error)) {
    const auto pid = fallback_owner_pid(entries->path().filename().string());
    if (!pid || process_is_running(*pid)) continue;
    struct stat info {};
    if (::lstat(entries->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
      stale.push_back(entries->path());
    }
  }
  for (const auto& dir : stale) fs::remove_all(dir, error);
}

void purge_leftovers_of_ended_processes(std::string_view prefix) {
  for (const auto& base : private_temp_dirs_in_use()) {
    std::vector<fs::path> ended;
    std::error_code error;
    for (fs::directory_iterator entries(base, error), end; !error && entries != end; entries.increment(error)) {
      const std::string filename = entries->path().filename().string();
      std::string_view name = filename;
      if (!name.starts_with(prefix)) continue;
      name.remove_prefix(prefix.size());
      const auto pid = parse_pid(name.substr(0, name.find('-')));
      if (pid && name.find('-') != std::string_view::npos && !process_is_running(*pid)) {
        ended.push_back(entries->path());
      }
    }
    for (const auto& path : ended) fs::remove_all(path, error);
  }
}

std::optional<fs::path> home_dir() {
  const char* value = std::getenv("HOME");
  if (value != nullptr && value[0] != '\0') return fs::path(value);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> config_home() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  if (value != nullptr && value[0] == '/') return fs::path(value);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> app_config_dir() {
  if (auto base = config_home()) return *base / app_identifier;
  return std::nullopt;
}

std::optional<fs::path> documents_dir() {
  const auto home = home_dir();
  const auto config = config_home();
  if (!home || !config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(file, line)) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) value = home->string() + value.substr(5);
    // A documents folder equal to home means "not set" in the XDG convention.
    if (value.empty() || fs::path(value) == *home || value.front() != '/') return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::uint64_t> volume_free_bytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::expected<FileStamp, std::string> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  return stamp;
}

std::optional<std::string> file_identity(const fs::path& path) {
  const auto stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  return std::to_string(stamp->device) + ":" + std::to_string(stamp->inode) + ":" + std::to_string(stamp->changed_ns);
}

}  // namespace vlm::platform
