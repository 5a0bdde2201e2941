/*
 * Computes SHA-256 digests as hex text over OpenSSL's EVP interface. Text, descriptors and paths
 * all end in the same streaming hasher: a path is opened and handed on as a descriptor, whose
 * chunks feed the hasher until a read returns nothing. The file functions return their open and
 * read failures as text, while a hasher that cannot be set up throws.
 */
#include "util/sha256.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>
#include <openssl/evp.h>

namespace vlm::util {

namespace {}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  Context() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed here;
      // freeing null does nothing.
      EVP_MD_CTX_free(ctx);
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
// A moved-from hasher holds no context, so it may only be destroyed or assigned to.
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  // Finalising ends the context's use for updates, so it is set up again for the next message.
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF becomes "af".
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 0x0f]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}

std::expected<std::string, std::string> sha256_descriptor_hex(int fd, const std::filesystem::path& path) {
  std::vector<std::uint8_t> buffer(sha256_chunk_bytes);
  Sha256 hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal came before any byte was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Couldn't read {}: {}", path.string(), os_error_text(errno)));
    }
    if (n == 0) break;
    // A read may fill only part of the buffer; the bytes after n are left over from earlier
    // chunks.
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.hex_digest();
}

std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path) {
  // Looked at before it is opened: a pipe or a device is never opened.
  auto fd = open_regular_path(path, {.follow_final = true});
  if (!fd) {
    const std::string why = fd.error().kind == OpenRefusal::folder || fd.error().kind == OpenRefusal::special
                                ? std::string("not a regular file")
                                : os_error_text(fd.error().code);
    return std::unexpected(fmt::format("Couldn't open {}: {}", path.string(), why));
  }
  ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return sha256_descriptor_hex(fd->get(), path);
}

}  // namespace vlm::util
