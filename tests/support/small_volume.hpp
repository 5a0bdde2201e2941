#pragma once
// A file system with a size limit, for tests of a full disk: a tmpfs mounted on a folder of the
// test's own and unmounted when it goes away. Mounting needs root, as CI runs; a failed mount is
// the test's failure (`error` says why), never a skip.

#include <cstddef>
#include <filesystem>
#include <string>

namespace vlm::testing {

class SmallVolume {
 public:
  SmallVolume(const std::filesystem::path& folder, std::size_t bytes);
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume();

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace vlm::testing
