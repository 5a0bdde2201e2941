// Manifest.mbdb, the legacy file index: never crashes; whatever it lists can be looked up.
#include "backup/legacy_index.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto index = vlm::backup::parse_manifest_mbdb(vlm::fuzz::bytes_of(data, size));
  if (index) (void)vlm::backup::legacy_index_contains(*index, "HomeDomain", "Library/SMS/sms.db");
  return 0;
}
