// Scrubbing of key material left on the stack or in freed buffers.
#pragma once

#include <cstddef>

#include <openssl/crypto.h>

namespace vlm::crypto_hot::detail {

// OPENSSL_cleanse is not optimised away, unlike a memset of memory that is about to die.
inline void secure_wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

// Wipes an object of trivially copyable type when it leaves scope.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) noexcept : object_(object) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_wipe(&object_, sizeof(T)); }

 private:
  T& object_;
};

}  // namespace vlm::crypto_hot::detail
