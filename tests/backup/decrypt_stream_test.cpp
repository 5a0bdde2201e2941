// Stored files decrypted a chunk at a time, against ciphertexts that OpenSSL made (the fixtures'
// cryptography): lengths around the AES block and the chunk, padding that is not valid, a cut
// ciphertext; every failure leaves nothing in the work folder.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "backup/decrypt_stream.hpp"
#include "backup/open_backup.hpp"
#include "backup_test_support.hpp"
#include "fixtures/backup_crypto.hpp"
#include "fixtures/file_blob.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// The lengths in these tests are offsets from this value. It has to be a multiple of 16, because
// chunk and chunk - 16 bytes are encrypted without padding, and larger than 17, because chunk - 17
// is unsigned.
constexpr std::size_t chunk = decryption_chunk_bytes;
constexpr std::string_view not_aligned = "decrypt: ciphertext not block-aligned";

class StreamedDecryption : public ::testing::Test {
 protected:
  // The class key is filed under 3, the class that blob() records, so decryption can find the key
  // that unwraps the file key.
  StreamedDecryption() : class_key_(32, 0x33), file_key_(32, 0x44) {
    keys_.emplace(3, ClassKey(std::span<const std::uint8_t, 32>(class_key_.data(), 32)));
  }

  // Wraps the file key under the class key, so decrypting must unwrap it before it can read a
  // byte. The size is only what the blob claims; tests pass untrue ones on purpose.
  Bytes blob(std::uint64_t size) const {
    fixtures::FileMetadata metadata;
    metadata.relative_path = "Library/SMS/Attachments/ab/12/X/clip.mov";
    metadata.size = size;
    metadata.protection_class = 3;
    metadata.encryption_key = fixtures::wrapped_key_blob(3, fixtures::aes_key_wrap(class_key_, file_key_));
    return fixtures::make_file_blob(metadata, fixtures::PlistFormat::binary);
  }

  // Stores the ciphertext under a fresh fileID and decrypts it with a blob that records `size`.
  std::expected<Bytes, std::string> decrypt(const Bytes& ciphertext, std::uint64_t size) {
    // The counter becomes 40 hex digits, so the first call stores a file named with 39 zeros and a
    // 1. The decrypted copy takes the same name, so a new one per call keeps an earlier copy from
    // passing for this result.
    const std::string file_id = fmt::format("{:040x}", ++files_);
    const fs::path source = sandbox_.root() / "stored" / file_id;
    testing::write_all(source, testing::text_of(ciphertext));
    auto decrypted = decrypt_backup_file(work_dir(), keys_, file_id, blob(size), source);
    if (!decrypted) return std::unexpected(decrypted.error());
    EXPECT_EQ(*decrypted, work_dir() / file_id);
    return testing::read_all(*decrypted);
  }

  Bytes encrypt(const Bytes& plaintext, fixtures::Padding padding = fixtures::Padding::pkcs7) const {
    return fixtures::aes256_cbc_encrypt(file_key_, plaintext, padding);
  }

  fs::path work_dir() const { return sandbox_.root() / "work"; }

  // Every name in the work folder: only decrypted copies, never a temporary one.
  std::vector<std::string> work_files() const {
    std::vector<std::string> names;
    // directory_iterator throws on a missing folder, and a work folder that was never created
    // counts as empty.
    if (!fs::exists(work_dir())) return names;
    for (const auto& entry : fs::directory_iterator(work_dir())) names.push_back(entry.path().filename().string());
    return names;
  }

  testing::Sandbox sandbox_;
  Bytes class_key_;
  Bytes file_key_;
  ClassKeys keys_;
  std::uint64_t files_ = 0;
};

// Bytes whose position shows: i * 131 repeats every 256 bytes, and i >> 11 adds one more every 2
// KiB, so byte 0 is the seed and byte 2048 is the seed plus one.
Bytes pattern(std::size_t length, std::uint8_t seed) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 11));
  return bytes;
}

TEST_F(StreamedDecryption, PaddedFilesRoundTripAroundBlockAndChunk) {
  // PKCS#7 adds 1 to 16 bytes, so 15 becomes 16 but 16 becomes 32. Likewise chunk - 17 ends one
  // block short of the chunk, chunk - 16 and chunk - 1 fill it exactly, and chunk puts a block of
  // nothing but padding into the next one.
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17}, chunk - 17, chunk - 16,
        chunk - 1, chunk, chunk + 1, chunk + 15, chunk + 16, 2 * chunk + 5}) {
    SCOPED_TRACE(length);
    const Bytes plaintext = pattern(length, static_cast<std::uint8_t>(length));
    // The blob's Size both right and wrong: valid padding decides.
    for (const std::uint64_t size : {std::uint64_t{length}, std::uint64_t{5}}) {
      const auto decrypted = decrypt(encrypt(plaintext), size);
      ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
      EXPECT_TRUE(*decrypted == plaintext) << "decrypted " << decrypted->size() << " bytes";
    }
  }
}

TEST_F(StreamedDecryption, SizeDecidesWhereThePaddingIsNotValid) {
  // Only whole blocks, since nothing is padded here.
  for (const std::size_t length : {std::size_t{16}, chunk - 16, chunk, chunk + 16, 2 * chunk}) {
    SCOPED_TRACE(length);
    Bytes plaintext = pattern(length, 7);
    plaintext.back() = 0x00;  // no PKCS#7 padding ends in zero
    const Bytes ciphertext = encrypt(plaintext, fixtures::Padding::none);
    // A Size below the decrypted length cuts the copy there, even back across a chunk, as with
    // Size 1 of 2 * chunk bytes. A larger Size adds nothing: length + 100 still yields length
    // bytes.
    const struct {
      std::uint64_t size;
      std::size_t expected;
    } rows[] = {{length, length}, {length - 3, length - 3}, {1, 1}, {0, 0}, {length + 100, length}};
    for (const auto& row : rows) {
      const auto decrypted = decrypt(ciphertext, row.size);
      ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
      EXPECT_TRUE(*decrypted == Bytes(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(row.expected)))
          << "Size " << row.size;
    }
  }
}

TEST_F(StreamedDecryption, ACutCiphertextFailsAndLeavesNothing) {
  // None of these is a multiple of 16. The full ciphertext is 2 * chunk + 16 bytes, so resize only
  // ever shortens it.
  for (const std::size_t length : {std::size_t{15}, std::size_t{17}, chunk - 1, chunk + 1, chunk + 17}) {
    SCOPED_TRACE(length);
    Bytes ciphertext = encrypt(pattern(2 * chunk, 3));
    ciphertext.resize(length);
    const auto decrypted = decrypt(ciphertext, length);
    ASSERT_FALSE(decrypted.has_value());
    EXPECT_EQ(decrypted.error(), not_aligned);
  }
  // Looked at once after all five failures. front() is evaluated only when the check fails, so it
  // is not called on an empty list.
  EXPECT_TRUE(work_files().empty()) << work_files().front();
}

TEST_F(StreamedDecryption, LeavesOnlyTheDecryptedCopy) {
  const auto decrypted = decrypt(encrypt(pattern(chunk + 1, 9)), chunk + 1);
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  EXPECT_EQ(work_files(), std::vector<std::string>{fmt::format("{:040x}", files_)});
}

TEST(Pkcs7PaddingLength, AcceptsOnlyWholeValidPadding) {
  // Lays the given bytes over the end of a block of 0xAA. That is 170, beyond any valid padding
  // length, so the filler cannot pass for padding.
  const auto last = [](std::initializer_list<std::uint8_t> tail) {
    std::array<std::uint8_t, 16> block{};
    block.fill(0xAA);
    std::copy(tail.begin(), tail.end(), block.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return block;
  };
  std::array<std::uint8_t, 16> sixteen{};
  sixteen.fill(16);
  EXPECT_EQ(pkcs7_padding_length(last({1})), 1u);
  EXPECT_EQ(pkcs7_padding_length(last({3, 3, 3})), 3u);
  EXPECT_EQ(pkcs7_padding_length(sixteen), 16u);
  // The last byte asks for three bytes of 3, but the third from the end is 2.
  EXPECT_EQ(pkcs7_padding_length(last({2, 3, 3})), std::nullopt);
  EXPECT_EQ(pkcs7_padding_length(last({0})), std::nullopt);
  // Padding cannot be longer than the 16-byte block.
  EXPECT_EQ(pkcs7_padding_length(last({17})), std::nullopt);
}

}  // namespace
}  // namespace vlm::backup
