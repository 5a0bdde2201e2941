#pragma once
// The last stage of a verified export: certificate.pdf and VERIFY.txt in the staging folder, then
// every staged file packed into the ZIP at the destination, sorted by path.

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "verified_export/verified_package.hpp"

namespace vlm::exporting {

// Creates or replaces a file of the staging folder with the bytes. Error: the system's text.
std::expected<void, std::string> write_package_file(const std::filesystem::path& target, std::string_view bytes);

// The certificate's PDF bytes, or the PDF writer's error text.
std::expected<std::vector<std::uint8_t>, std::string> certificate_pdf(const VerifiedPackage& package, bool timestamped);

// The text of VERIFY.txt.
std::string verify_guide(const VerifiedPackage& package, bool timestamped);

// Every entry below `folder` that is not a directory, in the order the file system lists them.
// Error: the system's text when a folder or an entry cannot be read, so no file goes missing.
std::expected<void, std::string> collect_package_files(const std::filesystem::path& folder,
                                                       std::vector<std::filesystem::path>& files);

// Sorts paths component by component, each compared by its bytes.
void sort_by_path(std::vector<std::filesystem::path>& paths);

// certificate.pdf, VERIFY.txt, then the ZIP at `dest`, built beside it and renamed into place.
// `now` is the common modification time of the entries. Error: the failing step's text.
std::expected<void, std::string> finish_verified_package(const VerifiedPackage& package, bool timestamped,
                                                         const std::filesystem::path& dest, std::time_t now);

}  // namespace vlm::exporting
