#pragma once
// A file built beside its destination and published whole by a rename. Where the file system has
// them (O_TMPFILE), the file has no name until it is published, so a process killed meanwhile
// leaves nothing behind, not even decrypted bytes; elsewhere it has a marked name
// ("velmarinth-partial-<hex>"), locked while it is written; the first such file a process makes
// in a folder first sweeps what killed writers left there.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vlm::util {

inline constexpr std::string_view partial_file_prefix = "velmarinth-partial-";

class PartialFile {
 public:
  // Opens the file for writing in the destination's folder with `mode` (under the umask). The
  // error is the operating system's text.
  enum class Naming { nameless_where_possible, marked };
  static std::expected<PartialFile, std::string> create(const std::filesystem::path& dest, mode_t mode = 0644,
                                                        Naming naming = Naming::nameless_where_possible);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Without a publish the file is gone.
  ~PartialFile();

  int fd() const { return fd_.get(); }
  // The marked name while it is written; empty while the file has none.
  const std::filesystem::path& marked_path() const { return marked_; }

  // Flushes the file to disk, closes it and renames it over the destination, then flushes the
  // folder. On failure the destination is as it was. The error is the operating system's errno.
  std::expected<void, int> publish();

 private:
  PartialFile() = default;
  void discard();

  std::filesystem::path dest_;
  std::filesystem::path marked_;
  UniqueFd fd_{-1};
  UniqueFd folder_{-1};
};

// Removes the marked partial files in `folder` that no live writer holds (a writer killed
// mid-way); only this user's regular files are touched. Errors are ignored.
void sweep_partial_files(const std::filesystem::path& folder);

}  // namespace vlm::util
