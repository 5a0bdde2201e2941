// The time-stamp authority's reply: DER read by OpenSSL, its status, signature and imprint
// checked. Never crashes; the first 32 bytes are the digest asked for.
#include <array>
#include <cstring>

#include "fuzz_check.hpp"
#include "verified_export/verified_export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 32> digest{};
  if (size < digest.size()) return 0;
  std::memcpy(digest.data(), data, digest.size());
  (void)vlm::exporting::timestamp_reply_grants(vlm::fuzz::text_of(data + digest.size(), size - digest.size()), digest);
  return 0;
}
