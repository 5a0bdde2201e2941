#include "app/update_install.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>

#include "platform/folders.hpp"
#include "util/atomic_file.hpp"

namespace vlm::app {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

std::string archive_error(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown archive error";
}

// Removes the folder it holds unless released; a failed install leaves nothing beside the old tree.
class ScratchFolder {
 public:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// A relative path that stays inside the tree: no leading "/", no ".." component.
std::expected<std::string, std::string> safe_entry_path(const char* raw) {
  if (raw == nullptr || raw[0] == '\0') return std::unexpected(std::string("an entry without a name"));
  std::string_view name(raw);
  if (name.front() == '/') return std::unexpected("the absolute path " + std::string(name));
  while (name.starts_with("./")) name.remove_prefix(2);
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::unexpected("the path " + std::string(raw) + " leaves the folder");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(name);
}

// A regular file already unpacked below `into`, reached through real folders only: a hard link to
// it cannot lead outside the new tree through a link the package planted.
bool is_unpacked_file(const fs::path& into, std::string_view relative) {
  fs::path at = into;
  const fs::path path(relative);
  for (auto part = path.begin(); part != path.end(); ++part) {
    if (part->empty() || *part == ".") continue;
    at /= *part;
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return false;
    const bool last = std::next(part) == path.end();
    if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) return false;
  }
  return at != into;
}

std::expected<void, std::string> unpack(std::string_view package, const fs::path& into) {
  std::unique_ptr<archive, ReadArchiveDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteArchiveDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return std::unexpected(std::string("the archive reader could not be started"));
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_gnutar(reader.get());
  archive_read_support_format_zip(reader.get());
  // Entry names are checked and placed below `into` here, so the written paths are absolute.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return std::unexpected("the package is not an archive: " + archive_error(reader.get()));
  }

  archive_entry* entry = nullptr;
  for (bool first = true;; first = false) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // The format is recognised only when the first header is read.
    if (status != ARCHIVE_OK) {
      return std::unexpected((first ? "the package is not an archive: " : "the package is damaged: ") +
                             archive_error(reader.get()));
    }

    auto name = safe_entry_path(archive_entry_pathname(entry));
    if (!name) return std::unexpected("the package holds " + name.error());
    // A hard link carries no file type of its own in some formats, so it is told apart first.
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = safe_entry_path(hardlink);
      if (!target) return std::unexpected("the package holds a link to " + target.error());
      if (!is_unpacked_file(into, *target)) {
        return std::unexpected("the package holds a link from " + *name + " to " + *target +
                               ", which is not a file of the package");
      }
      archive_entry_copy_hardlink(entry, (into / *target).c_str());
    } else {
      const auto type = archive_entry_filetype(entry);
      if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return std::unexpected("the package holds " + *name + ", which is not a file, folder or link");
      }
    }
    archive_entry_copy_pathname(entry, (into / *name).c_str());

    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return std::unexpected("couldn't unpack " + *name + ": " + archive_error(writer.get()));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return std::unexpected("the package is damaged: " + archive_error(reader.get()));
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return std::unexpected("couldn't unpack " + *name + ": " + archive_error(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return std::unexpected("couldn't unpack " + *name + ": " + archive_error(writer.get()));
    }
  }
  // Folder times and modes are set when the writer closes.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected("couldn't finish unpacking: " + archive_error(writer.get()));
  }
  return {};
}

// Exchanges the two folders in one step; where the file system cannot, moves the old tree aside
// and puts it back if the new one cannot take its place. Either way the scratch folders end up
// holding what is to be deleted.
std::expected<void, std::string> swap_in(const fs::path& staging, const fs::path& install_dir,
                                         ScratchFolder& old_tree) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return std::unexpected(
        fmt::format("couldn't replace {}: {}", install_dir.string(), platform::os_error_text(errno)));
  }
  if (::rename(install_dir.c_str(), old_tree.path().c_str()) != 0) {
    return std::unexpected(
        fmt::format("couldn't move {} aside: {}", install_dir.string(), platform::os_error_text(errno)));
  }
  if (::rename(staging.c_str(), install_dir.c_str()) != 0) {
    const int code = errno;
    // Never delete the only copy of the old tree.
    if (::rename(old_tree.path().c_str(), install_dir.c_str()) != 0) old_tree.keep();
    return std::unexpected(fmt::format("couldn't replace {}: {}", install_dir.string(), platform::os_error_text(code)));
  }
  return {};
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> arguments;
  auto cmdline = util::read_file("/proc/self/cmdline");
  if (!cmdline) return arguments;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

}  // namespace

std::expected<InstallTarget, std::string> running_install_target() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("The running executable could not be found: " + platform::os_error_text(error));
  return InstallTarget{executable.parent_path(), executable.filename().string()};
}

std::expected<fs::path, std::string> install_package_tree(std::string_view package, const InstallTarget& target) {
  const auto failed = [](const std::string& why) {
    return std::unexpected("The update could not be installed: " + why + ".");
  };
  std::error_code absolute_error;
  fs::path install_dir = fs::absolute(target.install_dir, absolute_error).lexically_normal();
  if (install_dir.filename().empty()) install_dir = install_dir.parent_path();  // "…/velmarinth/"
  if (install_dir.filename().empty() || install_dir.parent_path().empty()) {
    return failed("the installation folder " + target.install_dir.string() + " cannot be replaced");
  }
  struct stat install_info {};
  if (::stat(install_dir.c_str(), &install_info) != 0 || !S_ISDIR(install_info.st_mode)) {
    return failed("the installation folder " + install_dir.string() + " is missing");
  }

  std::error_code marker_error;
  if (!fs::is_regular_file(install_dir / installation_marker, marker_error)) {
    return failed("the folder " + install_dir.string() + " holds no " + installation_marker +
                  " file, so it is not the application's own installation and is not replaced");
  }

  const std::string base = "." + install_dir.filename().string();
  std::string pattern = (install_dir.parent_path() / (base + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return failed(
        fmt::format("couldn't create a folder beside {}: {}", install_dir.string(), platform::os_error_text(errno)));
  }
  ScratchFolder staging{fs::path(pattern)};
  // The new tree gets the old folder's permissions (mkdtemp makes it private).
  (void)::chmod(staging.path().c_str(), install_info.st_mode & 07777);

  if (auto unpacked = unpack(package, staging.path()); !unpacked) return failed(unpacked.error());

  const fs::path executable = staging.path() / target.executable_name;
  struct stat executable_info {};
  if (::lstat(executable.c_str(), &executable_info) != 0 || !S_ISREG(executable_info.st_mode) ||
      (executable_info.st_mode & S_IXUSR) == 0) {
    return failed("the package has no executable " + target.executable_name);
  }

  if (!fs::is_regular_file(staging.path() / installation_marker, marker_error)) {
    return failed(std::string("the package is not an installation tree (") + installation_marker + " is missing)");
  }

  // After the exchange `staging` holds the old tree, which its scratch guard then deletes.
  const std::string staging_name = staging.path().filename().string();
  ScratchFolder old_tree{install_dir.parent_path() /
                         (base + ".previous-" + staging_name.substr(staging_name.rfind('-') + 1))};
  if (auto swapped = swap_in(staging.path(), install_dir, old_tree); !swapped) return failed(swapped.error());
  return install_dir / target.executable_name;
}

std::expected<void, std::string> restart_into(const fs::path& executable) {
  auto arguments = own_arguments();
  if (arguments.empty()) arguments.emplace_back();
  arguments.front() = executable.string();
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  // The new process must not inherit our sockets and files; on kernels without close_range they
  // keep whatever close-on-exec flag they have.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(executable.c_str(), argv.data());
  return std::unexpected("The update was installed, but the application could not be restarted: " +
                         platform::os_error_text(errno));
}

}  // namespace vlm::app
