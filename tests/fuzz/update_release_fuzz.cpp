// The update description and its signature: the first byte picks the reader. A description that
// reads has a parsed version equal to its text's, and a version compares equal to itself.
#include "app/update_release.hpp"
#include "app/update_signature.hpp"
#include "fuzz_check.hpp"
#include "util/base64.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::app;
  if (size == 0) return 0;
  const std::string_view text = vlm::fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto description = parse_release_description(text, "linux-x86_64");
      if (description) {
        const auto version = SemanticVersion::parse(description->version);
        VLM_FUZZ_CHECK(version.has_value());
        VLM_FUZZ_CHECK(compare_versions(*version, description->parsed_version) == 0);
        if (description->date) (void)format_release_date(*description->date);
      }
      break;
    }
    case 1: {
      // Signature text, then the signed data after the first NUL; checked with a fixed key.
      const auto nul = text.find('\0');
      // "Ed", an 8-byte key id and a 32-byte Ed25519 key: any key will do to drive the checks.
      std::string key_bytes = "Ed";
      for (int i = 0; i < 40; ++i) key_bytes += static_cast<char>(i * 7 + 1);
      const auto key = parse_minisign_public_key(vlm::util::base64_encode(key_bytes));
      if (key) {
        (void)verify_minisign(nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1),
                              text.substr(0, nul), *key);
      }
      break;
    }
    default: {
      (void)parse_minisign_public_key(text);
      if (const auto version = SemanticVersion::parse(text)) VLM_FUZZ_CHECK(compare_versions(*version, *version) == 0);
      break;
    }
  }
  return 0;
}
