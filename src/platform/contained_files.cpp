#include "platform/contained_files.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "platform/folders.hpp"

namespace vlm::platform {

namespace fs = std::filesystem;

namespace {

ContainedError refusal(ContainedFailure kind, const fs::path& path) {
  std::string why;
  switch (kind) {
    case ContainedFailure::link:
      why = "it is a link, which is not followed";
      break;
    case ContainedFailure::not_regular:
      why = "it is not a regular file";
      break;
    case ContainedFailure::outside:
      why = "it lies outside its folder";
      break;
    default:
      why = "it cannot be read";
      break;
  }
  const int code = kind == ContainedFailure::link ? ELOOP : kind == ContainedFailure::not_regular ? EINVAL : 0;
  return {kind, code, fmt::format("Refusing {}: {}", path.string(), why)};
}

ContainedError system_error(int code) {
  if (code == ENOENT) return {ContainedFailure::missing, code, os_error_text(code)};
  return {ContainedFailure::system, code, os_error_text(code)};
}

// Opens one entry of the folder `dir` without following a link; `folder` asks for a folder.
std::expected<util::UniqueFd, ContainedError> open_entry(int dir, const std::string& name, bool folder,
                                                         const fs::path& shown) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(system_error(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(refusal(ContainedFailure::link, shown));
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    // A file where a folder should be means nothing is at the path.
    if (folder) return std::unexpected(system_error(ENOENT));
    ContainedError refused = refusal(ContainedFailure::not_regular, shown);
    if (S_ISDIR(info.st_mode)) refused.code = EISDIR;
    return std::unexpected(std::move(refused));
  }
  // O_NONBLOCK: a pipe swapped in after the check must not stop the open.
  const int flags =
      folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  util::UniqueFd opened(::openat(dir, name.c_str(), flags));
  if (opened.get() < 0) {
    const int code = errno;
    // ELOOP: the entry became a link between the check and the open.
    if (code == ELOOP || (folder && code == ENOTDIR)) return std::unexpected(refusal(ContainedFailure::link, shown));
    return std::unexpected(system_error(code));
  }
  struct stat now {};
  if (::fstat(opened.get(), &now) != 0) return std::unexpected(system_error(errno));
  if (folder ? !S_ISDIR(now.st_mode) : !S_ISREG(now.st_mode)) {
    return std::unexpected(refusal(ContainedFailure::not_regular, shown));
  }
  if (!folder) ::fcntl(opened.get(), F_SETFL, ::fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
  return opened;
}

}  // namespace

std::expected<util::UniqueFd, ContainedError> open_contained_file(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.string());
  }
  if (parts.empty() || parts.front() == "..") return std::unexpected(refusal(ContainedFailure::outside, path));
  util::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(system_error(errno));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = open_entry(dir.get(), parts[i], true, path);
    if (!next) return std::unexpected(std::move(next.error()));
    dir = std::move(*next);
  }
  return open_entry(dir.get(), parts.back(), false, path);
}

std::expected<void, std::string> for_each_contained_file(const fs::path& root, const ContainedVisit& visit) {
  struct Pending {
    std::shared_ptr<util::UniqueFd> parent;  // null for the root itself
    std::string name;
    std::string relative;  // "" for the root, else "a/b"
  };
  std::vector<Pending> stack{{nullptr, root.string(), ""}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    const fs::path shown = current.parent ? root / current.relative : root;
    auto opened = current.parent ? open_entry(current.parent->get(), current.name, true, shown)
                                 : [&root]() -> std::expected<util::UniqueFd, ContainedError> {
      util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() < 0) return std::unexpected(system_error(errno));
      return fd;
    }();
    if (!opened) {
      if (opened.error().kind == ContainedFailure::missing) continue;  // gone since it was listed
      if (opened.error().kind != ContainedFailure::system) return std::unexpected(opened.error().text);
      return std::unexpected(fmt::format("reading {}: {}", shown.string(), opened.error().text));
    }
    auto folder = std::make_shared<util::UniqueFd>(std::move(*opened));
    // The listing reads through a descriptor of its own; `folder` stays open for the entries.
    DIR* listing = ::fdopendir(::dup(folder->get()));
    if (listing == nullptr) return std::unexpected(fmt::format("reading {}: {}", shown.string(), os_error_text(errno)));
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(fmt::format("reading {}: {}", shown.string(), os_error_text(errno)));
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
      const std::string relative = current.relative.empty() ? name : current.relative + "/" + name;
      if (S_ISDIR(info.st_mode)) {
        stack.push_back({folder, name, relative});
        continue;
      }
      // Links, pipes and devices are never followed nor read: they are refused.
      auto file = open_entry(folder->get(), name, false, root / relative);
      if (!file) {
        if (file.error().kind == ContainedFailure::missing) continue;  // gone since it was listed
        if (file.error().kind != ContainedFailure::system) return std::unexpected(file.error().text);
        return std::unexpected(fmt::format("reading {}: {}", (root / relative).string(), file.error().text));
      }
      struct stat opened_info {};
      if (::fstat(file->get(), &opened_info) != 0) {
        return std::unexpected(fmt::format("reading {}: {}", (root / relative).string(), os_error_text(errno)));
      }
      if (auto visited = visit(file->get(), relative, opened_info); !visited) return visited;
    }
  }
  return {};
}

}  // namespace vlm::platform
