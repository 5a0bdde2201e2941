/*
 * Copies files while hashing them, and finds stored files by id without following links below the
 * opened folder. StoredFiles looks up and opens a source, ArchiveWriter creates its copy under a
 * build folder, and both keep subfolders open in a Subfolders cache. Both copy functions end in
 * copy_through, which reads, hashes and writes one buffer at a time. ArchiveWriter only borrows
 * the build folder's descriptor, which must stay open as long as the writer is used.
 */
#include "archive_ops/archive_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "platform/folders.hpp"
#include "util/dir_fd.hpp"
#include "util/fd_io.hpp"
#include "util/regular_file.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// Files from this size on are worth a read-ahead hint; below it the hint costs more than it saves.
constexpr std::uint64_t sequential_hint_bytes = 1024 * 1024;

std::string os_error(int code) { return platform::os_error_text(code); }

// Reads `in` to its end through `buffer`, hashing every chunk and writing it to `out`.
std::expected<CopiedFile, std::string> copy_through(int in, const fs::path& source, int out,
                                                    const fs::path& destination, std::vector<std::uint8_t>& buffer,
                                                    util::Sha256& hasher) {
  CopiedFile copied;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any byte was read, so the read is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Couldn't read {}: {}", source.string(), os_error(errno)));
    }
    if (n == 0) break;
    const auto length = static_cast<std::size_t>(n);
    // The hash is fed from the same buffer that is written, so the digest describes the bytes
    // copied even if the source changes afterwards.
    hasher.update(std::span(buffer.data(), length));
    if (const int error = util::write_all(out, buffer.data(), length); error != 0) {
      return std::unexpected(fmt::format("Couldn't write {}: {}", destination.string(), os_error(error)));
    }
    // Counts what was really read, which can differ from a size taken earlier if the file grew or
    // shrank.
    copied.bytes += length;
  }
  copied.sha256 = hasher.hex_digest();
  return copied;
}

}  // namespace

// Returns a descriptor the cache owns: callers must not close it, and it is valid only while this
// object lives. The error is an errno value. A failure remembered from a call without `create` is
// returned to later calls for that name, even those with `create`.
std::expected<int, int> Subfolders::get(const std::string& name, bool create) {
  auto found = opened_.find(name);
  if (found == opened_.end()) {
    auto folder = create ? util::ensure_folder_at(folder_, name) : util::open_folder_at(folder_, name);
    struct stat info {};
    // ENOTDIR can mean a plain file or a link at the name. Looking at the name itself tells them
    // apart, and a link becomes ELOOP so that open_file refuses it instead of reporting that
    // nothing is stored.
    if (!folder && folder.error() == ENOTDIR && ::fstatat(folder_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      folder = std::unexpected(ELOOP);
    }
    // A missing folder is asked again next time when it may be made; otherwise the answer stands.
    if (!folder && create) return std::unexpected(folder.error());
    found = opened_.emplace(name, std::move(folder)).first;
  }
  if (!found->second) return std::unexpected(found->second.error());
  return found->second->get();
}

// `shards_` holds just the number of the descriptor in `dir_`, so `dir_` must be declared before
// it in the class and stay open as long.
StoredFiles::StoredFiles(util::UniqueFd dir, bool legacy)
    : dir_(std::move(dir)), legacy_(legacy), shards_(dir_.get()) {}

std::expected<StoredFiles, std::string> StoredFiles::open(const fs::path& dir, bool legacy) {
  // Later lookups are relative to this descriptor, so renaming or replacing the folder at this
  // path does not redirect them. A link at `dir` itself is followed; links are refused from the
  // names below it on.
  util::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(os_error(errno));
  return StoredFiles(std::move(folder), legacy);
}

// In the sharded layout an id starting "ab12" lies in the subfolder "ab", still under its whole
// id; in the legacy layout it lies directly in the folder. Nothing is created by a lookup.
std::expected<int, int> StoredFiles::folder_of(std::string_view file_id) {
  if (legacy_) return dir_.get();
  return shards_.get(std::string(file_id.substr(0, 2)), false);
}

// There are three outcomes: an open file, an empty optional when nothing is stored under the id,
// and an error when something is there but is refused or unreadable. `shown` serves the messages;
// the opening goes by descriptor and id.
std::expected<std::optional<StoredFile>, std::string> StoredFiles::open_file(std::string_view file_id,
                                                                             const fs::path& shown) {
  const auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("Refusing {}: {}", shown.string(), why));
  };
  const auto unreadable = [&](int code) {
    return std::unexpected(fmt::format("Couldn't read {}: {}", shown.string(), os_error(code)));
  };
  const auto folder = folder_of(file_id);
  if (!folder) {
    if (folder.error() == ENOENT || folder.error() == ENOTDIR) return std::nullopt;  // nothing stored there
    if (folder.error() == ELOOP) return std::unexpected(util::link_refusal_text(shown));
    return unreadable(folder.error());
  }
  // Looked at before it is opened: a pipe or a device at the name is refused, never opened.
  auto opened = util::open_regular_at(*folder, std::string(file_id));
  if (!opened) {
    // Only a missing name counts as not stored. The other refusals are errors, so a caller cannot
    // mistake a refused file for an absent one.
    switch (opened.error().kind) {
      case util::OpenRefusal::missing:
        return std::nullopt;
      case util::OpenRefusal::link:
      case util::OpenRefusal::swapped:
      case util::OpenRefusal::outside:
        return std::unexpected(util::open_failure_text(opened.error(), shown));
      default:
        return unreadable(opened.error().code);
    }
  }
  StoredFile file{std::move(*opened), {}};
  // Asked of the open descriptor, so `info` describes the very file that will be read, whatever
  // the name points to by then.
  if (::fstat(file.fd.get(), &file.info) != 0) return unreadable(errno);
  if (file.info.st_nlink != 1) return refused("it has more than one link, so it may be another user's file");
  return std::optional<StoredFile>(std::move(file));
}

// Gives a size without opening the file, and folds every failure into an empty optional. The link
// count is not checked, so a file that open_file refuses can still have a size here.
std::optional<std::uint64_t> StoredFiles::size_of(std::string_view file_id) {
  const auto folder = folder_of(file_id);
  if (!folder) return std::nullopt;
  struct stat info {};
  if (::fstatat(*folder, std::string(file_id).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

ArchiveWriter::ArchiveWriter(int build, fs::path shown)
    : build_(build), shown_(std::move(shown)), folders_(build), buffer_(util::sha256_chunk_bytes) {}

// `size` only decides on the read-ahead hint; the result counts the bytes read. An empty `folder`
// puts the file directly in the build folder. Reading starts at the current position of `in`,
// which stays open. A copy that fails midway leaves its partial file, so a second try under the
// same name fails at the exclusive create.
std::expected<CopiedFile, std::string> ArchiveWriter::copy(int in, std::uint64_t size, const fs::path& source,
                                                           const std::string& folder, const std::string& name) {
  int into = build_;
  if (!folder.empty()) {
    auto made = folders_.get(folder, true);
    if (!made) return std::unexpected("Couldn't create shard dir: " + os_error(made.error()));
    into = *made;
  }
  const fs::path destination = folder.empty() ? shown_ / name : shown_ / folder / name;
  // A new name in the build folder, which is ours: nothing can be there to follow or to replace.
  util::UniqueFd out(::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    return std::unexpected(fmt::format("Couldn't create {}: {}", destination.string(), os_error(errno)));
  }
  // A file of 1048576 bytes gets the hint, one of 1048575 does not. The result is ignored, since
  // the copy works without it.
  if (size >= sequential_hint_bytes) ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto copied = copy_through(in, source, out.get(), destination, buffer_, hasher_);
  if (!copied) return copied;
  // Closed by hand because a delayed write error may surface only here, and a destructor could not
  // report it.
  if (out.close() != 0) {
    return std::unexpected(fmt::format("Couldn't write {}: {}", destination.string(), os_error(errno)));
  }
  return copied;
}

std::expected<CopiedFile, std::string> copy_open_file_with_sha256(int in, const fs::path& source,
                                                                  const fs::path& destination) {
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Unlike ArchiveWriter::copy, this accepts an existing destination and empties it. The mode 0600
  // applies only to a newly created file; an existing one keeps its own.
  util::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    return std::unexpected(fmt::format("Couldn't create {}: {}", destination.string(), os_error(errno)));
  }
  std::vector<std::uint8_t> buffer(util::sha256_chunk_bytes);
  util::Sha256 hasher;
  auto copied = copy_through(in, source, out.get(), destination, buffer, hasher);
  if (!copied) return copied;
  if (out.close() != 0) {
    return std::unexpected(fmt::format("Couldn't write {}: {}", destination.string(), os_error(errno)));
  }
  return copied;
}

}  // namespace vlm::archive
