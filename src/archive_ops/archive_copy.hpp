#pragma once
// Copying a backup's stored files into an archive's build folder at the plain tools' cost per file:
// one descriptor per folder of the source and of the build, opened once and reused; each stored
// file opened once, never through a link, only a regular file with a single link, and hashed from
// the bytes on their way into the copy.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/sha256.hpp"
#include "util/unique_fd.hpp"

namespace vlm::archive {

struct CopiedFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// The subfolders of one open folder by descriptor, each opened once, never through a link.
class Subfolders {
 public:
  explicit Subfolders(int folder) : folder_(folder) {}
  // The subfolder's descriptor, or the errno of opening it (ENOENT: none; ELOOP: a link; ENOTDIR:
  // no folder). `create` makes it when missing.
  std::expected<int, int> get(const std::string& name, bool create);

 private:
  int folder_;
  std::map<std::string, std::expected<util::UniqueFd, int>, std::less<>> opened_;
};

struct StoredFile {
  util::UniqueFd fd;
  struct stat info {};
};

// The stored files of a backup folder, <dir>/<shard>/<fileID> (<dir>/<fileID> for a legacy one).
class StoredFiles {
 public:
  // `dir` itself may be reached through links: the user chose it. Error: the system's text.
  static std::expected<StoredFiles, std::string> open(const std::filesystem::path& dir, bool legacy);

  // The stored file of a fileID that names one (backup_file_path says so), opened for reading;
  // none when nothing is stored there. A link on the way, anything but a regular file, or a file
  // with a second (hard) link, which may be another user's file made to look like this one, is
  // refused with a text that names `shown`.
  std::expected<std::optional<StoredFile>, std::string> open_file(std::string_view file_id,
                                                                  const std::filesystem::path& shown);
  // Its size when it is a regular file there.
  std::optional<std::uint64_t> size_of(std::string_view file_id);

 private:
  StoredFiles(util::UniqueFd dir, bool legacy);
  // The folder holding the fileID's file, or the errno of opening it.
  std::expected<int, int> folder_of(std::string_view file_id);

  util::UniqueFd dir_;
  bool legacy_;
  Subfolders shards_;
};

// Writes the copies into the build folder: new files only, in folders made once.
class ArchiveWriter {
 public:
  // `shown` names the build folder in error texts.
  ArchiveWriter(int build, std::filesystem::path shown);

  // Copies the open file `in` of `size` bytes (a hint) to <folder>/<name> ("" for the build folder
  // itself) in chunks, hashing the bytes as they go; `source` names it in the error texts.
  std::expected<CopiedFile, std::string> copy(int in, std::uint64_t size, const std::filesystem::path& source,
                                              const std::string& folder, const std::string& name);

 private:
  int build_;
  std::filesystem::path shown_;
  Subfolders folders_;
  std::vector<std::uint8_t> buffer_;
  util::Sha256 hasher_;
};

// Copies the open file `in` to the new or truncated file `destination`, hashing the bytes.
std::expected<CopiedFile, std::string> copy_open_file_with_sha256(int in, const std::filesystem::path& source,
                                                                  const std::filesystem::path& destination);

}  // namespace vlm::archive
