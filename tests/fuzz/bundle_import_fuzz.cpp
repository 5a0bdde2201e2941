// The whole import of an archive bundle, the input being the bundle file, into a storage root of
// its own for each run. A refused import leaves nothing behind in the root but the device's lock
// file, which every claim of a device keeps there.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "archive_ops/bundle_import.hpp"
#include "fuzz_check.hpp"
#include "process_folder.hpp"

namespace {

namespace fs = std::filesystem;

// This process's folder: the bundle file and the storage root beside it.
const fs::path& work_folder() { return vlm::fuzzing::process_folder("import"); }

std::set<std::string> entries_under(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.insert(entry.path().lexically_relative(root).string());
  }
  return names;
}

bool is_lock_file(const fs::path& root, const std::string& name) {
  return name.starts_with('.') && name.ends_with(".lock") && name.find('/') == std::string::npos &&
         fs::is_regular_file(fs::symlink_status(root / name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const fs::path bundle = work_folder() / "bundle.zip";
  const fs::path root = work_folder() / "root";
  {
    std::ofstream out(bundle, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // A location already in use: its archives folder is there before the import.
  fs::create_directories(root / "archives");
  const auto before = entries_under(root);
  const auto imported = archive::import_archive_bundle(root, bundle.string());
  if (!imported) {
    for (const auto& name : entries_under(root)) {
      VLM_FUZZ_CHECK(before.contains(name) || is_lock_file(root, name));
    }
  }
  fs::remove_all(root);
  return 0;
}
