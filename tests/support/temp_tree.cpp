/*
 * Makes a uniquely named folder and later removes it, even when a test has taken permissions away
 * inside it.
 */
#include "support/temp_tree.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vlm::testing {

namespace fs = std::filesystem;

TempTree::TempTree(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  // mkdtemp writes the chosen name over the six X's, so it needs a buffer of its own that can be
  // changed.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempTree::~TempTree() { remove_tree(path_); }

void remove_tree(const fs::path& root) {
  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
  for (auto entry = fs::recursive_directory_iterator(root, ignored); entry != fs::recursive_directory_iterator();
       entry.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so its permissions must be back by
    // then.
    fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ignored);
  }
  fs::remove_all(root, ignored);
}

}  // namespace vlm::testing
