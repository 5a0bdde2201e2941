#include "backup/sha1.hpp"

#include <openssl/evp.h>

#include <array>
#include <cassert>

namespace vlm::backup {

std::string sha1_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr);
  // SHA-1 is always present in OpenSSL's default provider; a failure means a broken installation.
  assert(ok == 1 && length == 20);
  (void)ok;
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace vlm::backup
