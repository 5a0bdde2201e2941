#pragma once
// Installing a verified update package on Linux: the package is an archive (tar, optionally
// compressed, or ZIP) holding the complete new tree of the installation folder, with the
// executable at its top. The tree is unpacked beside the installation folder and swapped in with
// one rename, so after any failure the old tree is still whole in its place.
//
// Only a folder that is the application's own is ever replaced: both the installed tree and the
// package's tree carry the marker file `installation_marker` at their top. An executable that
// sits in a shared folder (~/.local/bin, /usr/bin) is never updated this way, because swapping
// that folder would take every other program in it along.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::app {

inline constexpr const char* installation_marker = ".velmarinth-installation";

struct InstallTarget {
  std::filesystem::path install_dir;  // the folder the package replaces
  std::string executable_name;        // must be a regular, executable file at the package's top
};

// The running executable's folder and name.
std::expected<InstallTarget, std::string> running_install_target();

// Unpacks `package` and swaps it in for `target.install_dir`. Returns the new executable's path.
// Entries with absolute paths, "..", or kinds other than files, folders and links are refused, and
// so are an installation folder or a package without `installation_marker`.
std::expected<std::filesystem::path, std::string> install_package_tree(std::string_view package,
                                                                       const InstallTarget& target);

// Replaces the running process with `executable`, given this process's own arguments. Returns only
// when that fails.
std::expected<void, std::string> restart_into(const std::filesystem::path& executable);

}  // namespace vlm::app
