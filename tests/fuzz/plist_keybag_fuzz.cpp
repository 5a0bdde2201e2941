// The property-list shape check before libplist, and the keybag reader. The first byte picks the
// reader; a keybag that parses is unlocked only when its counts are small, since the derivation
// is the point of those counts.
#include "backup/keybag.hpp"
#include "backup/plist.hpp"
#include "backup/plist_shape.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::backup;
  if (size == 0) return 0;
  const auto bytes = vlm::fuzz::bytes_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    // What passes the check is what libplist is handed: it must build and free it unharmed.
    const auto document = PlistDocument::parse(bytes);
    if (document) {
      const auto root = document->root();
      if (root.is_dict()) (void)root.get("BackupKeyBag").data();
    }
    return 0;
  }
  auto keybag = parse_keybag(bytes);
  if (!keybag) return 0;
  constexpr std::uint32_t small = 4;
  if (keybag->iterations.value_or(0) > small || keybag->dp_iterations.value_or(0) > small) return 0;
  auto keys = unlock_keybag(*keybag, "password");
  if (keys) VLM_FUZZ_CHECK(!keys->empty());
  return 0;
}
