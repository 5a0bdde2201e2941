#pragma once
// A fresh folder for one test below $TMPDIR (else /tmp), removed with everything in it when it goes
// away.

#include <filesystem>
#include <string_view>

namespace vlm::testing {

class TempTree {
 public:
  // The folder is named <prefix>-XXXXXX, so one left behind says which suite made it.
  explicit TempTree(std::string_view prefix);
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Removes a tree, giving back first the permissions tests take away on purpose (never through a
// symlink, which may point out of the tree). Errors are ignored.
void remove_tree(const std::filesystem::path& root);

}  // namespace vlm::testing
