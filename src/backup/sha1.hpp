#pragma once
// SHA-1 names the decryption work folders and the stored files of legacy backups.

#include <string>
#include <string_view>

namespace vlm::backup {

// The 40 lower-case hexadecimal digits of the SHA-1 digest of `bytes`.
std::string sha1_hex(std::string_view bytes);

}  // namespace vlm::backup
