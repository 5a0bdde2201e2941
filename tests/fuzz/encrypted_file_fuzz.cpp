// An encrypted backup's file: its Manifest.db `file` blob (an archived MBFile naming the size and
// the wrapped key) and the stored bytes. Both readers see them, the one that decrypts a file on
// disk chunk by chunk and the one that decrypts bytes in memory, and they must agree: the same
// plaintext, or both refuse. The input is a two-byte little-endian length, that many bytes of
// blob, then the ciphertext; the class keys are fixed, and the seeds wrap their file keys under them.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "backup/keybag.hpp"
#include "backup/open_backup.hpp"
#include "fuzz_check.hpp"
#include "process_folder.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view file_id = "0123456789abcdef0123456789abcdef01234567";

// The seeds' class keys: class c holds 32 bytes of value c.
const vlm::backup::ClassKeys& class_keys() {
  static const auto keys = [] {
    vlm::backup::ClassKeys made;
    for (std::uint32_t protection_class = 1; protection_class <= 4; ++protection_class) {
      std::array<std::uint8_t, 32> bytes{};
      bytes.fill(static_cast<std::uint8_t>(protection_class));
      made.emplace(protection_class, vlm::backup::ClassKey(bytes));
    }
    return made;
  }();
  return keys;
}

// The stored file and the decrypted copy, in a folder of this process.
const fs::path& folder() { return vlm::fuzzing::process_folder("encrypted"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  if (size < 2) return 0;
  const std::size_t blob_size = std::min<std::size_t>(size - 2, data[0] | (std::size_t{data[1]} << 8));
  const std::vector<std::uint8_t> blob(data + 2, data + 2 + blob_size);
  const auto ciphertext = fuzz::bytes_of(data + 2 + blob_size, size - 2 - blob_size);

  const fs::path source = folder() / "stored";
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(ciphertext.data()), static_cast<std::streamsize>(ciphertext.size()));
  }
  const auto in_memory = backup::decrypt_with_file_blob(class_keys(), blob, ciphertext);
  const auto on_disk = backup::decrypt_backup_file(folder(), class_keys(), file_id, blob, source);
  VLM_FUZZ_CHECK(in_memory.has_value() == on_disk.has_value());
  if (on_disk) {
    std::ifstream in(*on_disk, std::ios::binary);
    const std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    VLM_FUZZ_CHECK(written == *in_memory);
    VLM_FUZZ_CHECK(written.size() <= ciphertext.size());
    std::error_code ignored;
    fs::remove(*on_disk, ignored);
  }
  return 0;
}
