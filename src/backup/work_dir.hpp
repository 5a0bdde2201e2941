#pragma once
// The decryption work folders: one per backup folder, below the private temporary folder.

#include <expected>
#include <filesystem>
#include <string>

namespace vlm::backup {

// <private temp>/velmarinth-decrypted: the common root of every decryption work folder.
std::expected<std::filesystem::path, std::string> decryption_root();

// Deletes the work folders left by earlier runs; every failure is ignored.
void purge_decryption_work_dirs();

}  // namespace vlm::backup
