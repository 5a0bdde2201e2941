// The bundle's name checks: the raw central-directory and local names of a ZIP file, and the rule
// that keeps an entry name inside the import folder.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "archive_ops/bundle_import.hpp"
#include "fuzz_check.hpp"

namespace {

void check_enclosed(std::string_view name) {
  const auto enclosed = vlm::archive::enclosed_bundle_name(name);
  if (!enclosed) return;
  // Inside the folder: relative, "/"-joined, no NUL, no "." or ".." part, no empty part.
  VLM_FUZZ_CHECK(enclosed->find('\0') == std::string::npos);
  VLM_FUZZ_CHECK(enclosed->find('\\') == std::string::npos);
  VLM_FUZZ_CHECK(!enclosed->starts_with('/') && !enclosed->ends_with('/'));
  VLM_FUZZ_CHECK(enclosed->find("//") == std::string::npos);
  const std::string wrapped = "/" + *enclosed + "/";
  VLM_FUZZ_CHECK(wrapped == "//" ||
                 (wrapped.find("/../") == std::string::npos && wrapped.find("/./") == std::string::npos));
  // A name already enclosed stays as it is.
  VLM_FUZZ_CHECK(enclosed->empty() || vlm::archive::enclosed_bundle_name(*enclosed) == *enclosed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_enclosed(vlm::fuzz::text_of(data, size));
  const int fd = ::memfd_create("bundle", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written == size) (void)vlm::archive::bundle_names_are_unsafe(fd);
  ::close(fd);
  return 0;
}
