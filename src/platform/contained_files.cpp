/*
 * Opens regular files below a root folder, either one named path or all of them in a walk, working
 * from open folder descriptors rather than full paths. A single path is first reduced to its part
 * below the root and then opened beneath the root's descriptor. The walk keeps a stack of folders
 * still to be read, opens each through its parent's descriptor and hands every regular file to the
 * visitor. Failures from both routes become a ContainedError, whose kind decides in the walk
 * whether an entry is skipped or ends it.
 */
#include "platform/contained_files.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "platform/folders.hpp"
#include "util/regular_file.hpp"

namespace vlm::platform {

namespace fs = std::filesystem;

namespace {

// Builds an error that names the path itself, so callers pass its text on without a prefix. The
// code is 0 for a path outside the folder, as no errno describes that.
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

// ENOENT gets a kind of its own because the walk skips missing entries but stops at other system
// errors. The text carries no path; the walk puts "reading <path>: " before it.
ContainedError system_error(int code) {
  if (code == ENOENT) return {ContainedFailure::missing, code, os_error_text(code)};
  return {ContainedFailure::system, code, os_error_text(code)};
}

ContainedError contained_error(const util::OpenFailure& failure, const fs::path& shown) {
  switch (failure.kind) {
    case util::OpenRefusal::missing:
    case util::OpenRefusal::system:
      return system_error(failure.code);
    case util::OpenRefusal::link:
      return refusal(ContainedFailure::link, shown);
    case util::OpenRefusal::swapped: {
      // Another object reached the name at the open than at the look: refused as a link would be.
      ContainedError swapped = refusal(ContainedFailure::link, shown);
      // Only the text differs from a link's refusal; kind and code stay those of a link, so
      // callers treat both alike.
      swapped.text = util::open_failure_text(failure, shown);
      return swapped;
    }
    case util::OpenRefusal::outside:
      return refusal(ContainedFailure::outside, shown);
    case util::OpenRefusal::folder:
    case util::OpenRefusal::special:
      break;
  }
  ContainedError refused = refusal(ContainedFailure::not_regular, shown);
  // The code of the failed open replaces the general EINVAL, which keeps a folder distinguishable
  // from a special file.
  refused.code = failure.code;
  return refused;
}

// Opens one entry of the folder `dir` without following a link; `folder` asks for a folder.
std::expected<util::UniqueFd, ContainedError> open_entry(int dir, const std::string& name, bool folder,
                                                         const fs::path& shown) {
  if (!folder) {
    auto file = util::open_regular_at(dir, name);
    if (!file) return std::unexpected(contained_error(file.error(), shown));
    return std::move(*file);
  }
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(system_error(errno));
  if (S_ISLNK(info.st_mode)) return std::unexpected(refusal(ContainedFailure::link, shown));
  // A file where a folder should be means nothing is at the path.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(system_error(ENOENT));
  // O_NOFOLLOW and O_DIRECTORY repeat the check above at the open itself, since the entry can be
  // exchanged between the two calls.
  util::UniqueFd opened(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened.get() < 0) {
    const int code = errno;
    // ELOOP or ENOTDIR: the entry became a link between the check and the open.
    if (code == ELOOP || code == ENOTDIR) return std::unexpected(refusal(ContainedFailure::link, shown));
    return std::unexpected(system_error(code));
  }
  return opened;
}

}  // namespace

std::expected<util::UniqueFd, ContainedError> open_contained_file(const fs::path& root, const fs::path& path) {
  // Purely textual, without touching the disk: with root /b, the path /b/x/../y becomes "y", while
  // /b/../c becomes "../c" and is refused at its "..".
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  std::string inside;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(refusal(ContainedFailure::outside, path));
    if (!inside.empty()) inside += '/';
    inside += part.string();
  }
  // Empty when the path is the root itself or has no relative form, as when one path is absolute
  // and the other is not.
  if (inside.empty()) return std::unexpected(refusal(ContainedFailure::outside, path));
  util::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(system_error(errno));
  auto opened = util::open_regular_beneath(dir.get(), inside);
  if (!opened) return std::unexpected(contained_error(opened.error(), path));
  return std::move(*opened);
}

std::expected<void, std::string> for_each_contained_file(const fs::path& root, const ContainedVisit& visit) {
  struct Pending {
    // Shared by all pending subfolders of one parent, so its descriptor stays open until the last
    // of them has been taken off the stack.
    std::shared_ptr<util::UniqueFd> parent;  // null for the root itself
    std::string name;
    std::string relative;  // "" for the root, else "a/b"
  };
  // The last entry goes first, so of several subfolders the one listed last is read first, with
  // everything below it, before its siblings.
  std::vector<Pending> stack{{nullptr, root.string(), ""}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    // Serves messages only; a subfolder is opened by its name in the parent's descriptor.
    const fs::path shown = current.parent ? root / current.relative : root;
    auto opened = current.parent ? open_entry(current.parent->get(), current.name, true, shown)
                                 : [&root]() -> std::expected<util::UniqueFd, ContainedError> {
      util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.get() < 0) return std::unexpected(system_error(errno));
      return fd;
    }();
    if (!opened) {
      // This holds for the root too: when it does not exist, the walk succeeds without a visit.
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
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so it must be cleared before each call.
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
        // Put off until this listing is done, which is what brings a folder's own files before
        // those of its subfolders.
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
      // Taken from the open descriptor, so size and times belong to the very file the visitor
      // reads, even if the name now leads elsewhere.
      struct stat opened_info {};
      if (::fstat(file->get(), &opened_info) != 0) {
        return std::unexpected(fmt::format("reading {}: {}", (root / relative).string(), os_error_text(errno)));
      }
      // The descriptor is only lent for the call: `file` still owns it and goes out of scope after
      // this round.
      if (auto visited = visit(file->get(), relative, opened_info); !visited) return visited;
    }
  }
  return {};
}

}  // namespace vlm::platform
