// Built without the AES/SSE4.1 code-generation flags so that the check itself runs on any x86-64.
#include "crypto_hot/crypto_hot.hpp"

#include <cpuid.h>

namespace vlm::crypto_hot {

bool aes_ni_available() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned needed = bit_AES | bit_SSE4_1 | bit_PCLMUL;
  return (ecx & needed) == needed;
}

}  // namespace vlm::crypto_hot
