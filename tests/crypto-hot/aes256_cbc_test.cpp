/*
 * Checks one-shot AES-256-CBC encryption and decryption and the piecewise decryptor, first against
 * published vectors, then against OpenSSL run over the same seeded random keys and data.
 * Encryption starts from a zero IV and fills a partial last block with zeros, and decryption
 * removes nothing, so expected values are made by zero-filling the input before it goes to the
 * reference. Ciphertext that is not a multiple of 16 bytes must come back as an error value,
 * whereas a wrong key must not. On a processor without AES-NI the fixture skips these tests.
 */
#include <algorithm>

#include "test_support.hpp"

namespace vlm::crypto_hot::test {
namespace {

// Compared as exact text by the one-shot and the piecewise test; edge_cases_test.cpp spells the
// same string out again, so a rewording has to reach both.
constexpr std::string_view not_aligned = "decrypt: ciphertext not block-aligned";

// NIST SP 800-38A F.2.5 / F.2.6 (CBC-AES256). The vectors use IV 000102..0f while our IV is
// fixed at zero; CBC only XORs the IV into the first block, so it is folded into that block.
constexpr std::string_view nist_key = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr std::string_view nist_iv = "000102030405060708090a0b0c0d0e0f";
constexpr std::string_view nist_plaintext =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
constexpr std::string_view nist_ciphertext =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b";

// Works on its own copy of the plaintext and changes the first 16 bytes only: byte 1 turns from c1
// into c1 ^ 01 = c0, byte 2 from be into be ^ 02 = bc. The input must hold at least one block,
// since the loop indexes it without a check.
Bytes with_iv_folded_in(Bytes plaintext) {
  const Bytes iv = from_hex(nist_iv);
  for (std::size_t i = 0; i < iv.size(); ++i) plaintext[i] ^= iv[i];
  return plaintext;
}

class Aes256Cbc : public AesTest {};

TEST_F(Aes256Cbc, EncryptsNistVector) {
  EXPECT_EQ(aes256_cbc_encrypt(key_from_hex(nist_key), with_iv_folded_in(from_hex(nist_plaintext))),
            from_hex(nist_ciphertext));
}

// Decryption from a zero IV leaves the IV folded into the first block, so the result is compared
// with the folded plaintext, not the published one.
TEST_F(Aes256Cbc, DecryptsNistVector) {
  const auto plaintext = aes256_cbc_decrypt(key_from_hex(nist_key), from_hex(nist_ciphertext));
  ASSERT_TRUE(plaintext.has_value()) << plaintext.error();
  EXPECT_EQ(*plaintext, with_iv_folded_in(from_hex(nist_plaintext)));
}

// Block counts around the eight-block parallel path: none, tail only, exactly one or two groups,
// groups with tails of every length.
constexpr std::size_t block_counts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 64, 100, 257};

// Random bytes can stand for ciphertext because, without padding, any whole number of blocks
// decrypts to something; OpenSSL's answer for the same bytes is the reference.
TEST_F(Aes256Cbc, DecryptAgreesWithOpensslAroundEightBlockPath) {
  ByteSource source(11);
  // Split into groups of eight, 25 blocks are three groups and a tail of one, 31 are three and a
  // tail of seven, and 257 are thirty-two and a tail of one.
  for (std::size_t blocks : block_counts) {
    const auto key = source.key();
    const Bytes ciphertext = source.bytes(blocks * 16);
    const auto plaintext = aes256_cbc_decrypt(key, ciphertext);
    ASSERT_TRUE(plaintext.has_value()) << plaintext.error();
    EXPECT_EQ(*plaintext, openssl_cipher(EVP_aes_256_cbc(), false, key, ciphertext)) << blocks << " blocks";
  }
}

TEST_F(Aes256Cbc, EncryptAgreesWithOpensslOnZeroFilledInput) {
  ByteSource source(12);
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 127u, 128u, 129u, 143u, 1000u}) {
    const auto key = source.key();
    const Bytes plaintext = source.bytes(length);
    Bytes zero_filled = plaintext;
    // Rounds up to whole blocks: 17 gives (17 + 15) / 16 * 16 = 32, while 16 stays 16 and 0 stays
    // 0. OpenSSL runs without padding here, so it needs the fill done beforehand.
    zero_filled.resize((length + 15) / 16 * 16, 0);
    EXPECT_EQ(aes256_cbc_encrypt(key, plaintext), openssl_cipher(EVP_aes_256_cbc(), true, key, zero_filled))
        << length << " bytes";
  }
}

// Callers hand in slices of larger buffers, so nothing may assume 16-byte alignment.
TEST_F(Aes256Cbc, WorksOnUnalignedInput) {
  ByteSource source(13);
  const auto key = source.key();
  const Bytes storage = source.bytes(17 * 16 + 15);
  // The offsets are 1, 8 and 15. The last one ends at 15 + 272 = 287, exactly the size of the
  // storage.
  for (std::size_t offset = 1; offset < 16; offset += 7) {
    const std::span<const std::uint8_t> data(storage.data() + offset, 17 * 16);
    const auto plaintext = aes256_cbc_decrypt(key, data);
    ASSERT_TRUE(plaintext.has_value()) << plaintext.error();
    EXPECT_EQ(*plaintext, openssl_cipher(EVP_aes_256_cbc(), false, key, data));
    EXPECT_EQ(aes256_cbc_encrypt(key, data), openssl_cipher(EVP_aes_256_cbc(), true, key, data));
  }
}

// The true length is lost: 17 bytes come back as 32, the last 15 of them zero, and nothing in the
// result tells fill from data. A caller that needs the original length has to keep it elsewhere.
TEST_F(Aes256Cbc, RoundTripKeepsZeroFillAndNoPaddingIsRemoved) {
  ByteSource source(14);
  const auto key = source.key();
  const Bytes plaintext = source.bytes(17);
  const Bytes ciphertext = aes256_cbc_encrypt(key, plaintext);
  ASSERT_EQ(ciphertext.size(), 32u);
  const auto decrypted = aes256_cbc_decrypt(key, ciphertext);
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  Bytes expected = plaintext;
  expected.resize(32, 0);
  EXPECT_EQ(*decrypted, expected);

  // A block-aligned plaintext gets no extra block.
  const Bytes aligned = source.bytes(48);
  EXPECT_EQ(aes256_cbc_encrypt(key, aligned).size(), 48u);
  EXPECT_EQ(aes256_cbc_decrypt(key, aes256_cbc_encrypt(key, aligned)), aligned);
}

// Zero is a multiple of 16, so an empty ciphertext is a success with no bytes, not an alignment
// error.
TEST_F(Aes256Cbc, EmptyInputGivesEmptyOutput) {
  const std::array<std::uint8_t, 32> key{};
  const auto decrypted = aes256_cbc_decrypt(key, {});
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  EXPECT_TRUE(decrypted->empty());
  EXPECT_TRUE(aes256_cbc_encrypt(key, {}).empty());
}

TEST_F(Aes256Cbc, RejectsCiphertextNotBlockAligned) {
  const std::array<std::uint8_t, 32> key{};
  // The last length, 129, is a full group of eight blocks plus one byte, so the refusal must also
  // hold where the eight-block path would have work.
  for (std::size_t length : {1u, 8u, 15u, 17u, 31u, 33u, 8u * 16u + 1u}) {
    const auto result = aes256_cbc_decrypt(key, Bytes(length, 0x42));
    ASSERT_FALSE(result.has_value()) << length;
    EXPECT_EQ(result.error(), not_aligned);
  }
}

// The decryptor carries the chain from piece to piece: any split into whole blocks (pieces around
// the eight-block path, single blocks, empty pieces) gives OpenSSL's plaintext of the whole.
TEST_F(Aes256Cbc, DecryptorInPiecesAgreesWithOpenssl) {
  ByteSource source(16);
  const auto key = source.key();
  const Bytes ciphertext = source.bytes(16 * 300);
  const Bytes expected = openssl_cipher(EVP_aes_256_cbc(), false, key, ciphertext);
  // Each row must add up to 300 blocks; with less, the end of data would stay ciphertext and the
  // comparison would fail.
  const std::vector<std::vector<std::size_t>> splits = {
      {300}, {1, 299}, {8, 8, 284}, {7, 9, 0, 15, 17, 252}, {299, 1}, {0, 300},
  };
  for (const auto& split : splits) {
    // Each split needs a new decryptor, because the chain left by the previous split would spoil
    // the first block.
    Aes256CbcDecryptor decryptor(key);
    Bytes data = ciphertext;
    std::size_t offset = 0;
    for (const std::size_t blocks : split) {
      // Decryption overwrites the ciphertext, yet the first block of the next piece is XORed with
      // the last ciphertext block of this one, so that block has to be saved before it is lost. In
      // the fourth split the second piece starts at byte 112 and chains from bytes 96 to 111. An
      // empty piece must leave the saved block as it is.
      ASSERT_TRUE(decryptor.decrypt_in_place(std::span(data).subspan(offset * 16, blocks * 16)).has_value());
      offset += blocks;
    }
    EXPECT_EQ(data, expected) << split.size() << " pieces";
  }
}

TEST_F(Aes256Cbc, DecryptorRefusesAPieceNotBlockAlignedAndKeepsItsChain) {
  ByteSource source(17);
  const auto key = source.key();
  const Bytes ciphertext = source.bytes(64);
  Aes256CbcDecryptor decryptor(key);
  Bytes data = ciphertext;
  ASSERT_TRUE(decryptor.decrypt_in_place(std::span(data).first(16)).has_value());
  // Bytes 16 to 32, one whole block and a stray byte, copied so that data keeps its ciphertext for
  // the later call.
  Bytes cut(data.begin() + 16, data.begin() + 33);
  const auto refused = decryptor.decrypt_in_place(cut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), not_aligned);
  // The refusal must come before any write: even the whole block ahead of the stray byte stays
  // undecrypted.
  EXPECT_EQ(cut, Bytes(ciphertext.begin() + 16, ciphertext.begin() + 33));
  // The first block here comes out right only if the chain still holds ciphertext bytes 0 to 15,
  // as the first call left it.
  ASSERT_TRUE(decryptor.decrypt_in_place(std::span(data).subspan(16)).has_value());
  EXPECT_EQ(data, openssl_cipher(EVP_aes_256_cbc(), false, key, ciphertext));
}

// A wrong key is not this module's to notice: the callers check what comes out.
TEST_F(Aes256Cbc, WrongKeyDecryptsToGarbageOfSameLength) {
  ByteSource source(15);
  const auto key = source.key();
  auto other_key = key;
  // One changed bit makes a different AES key. CBC carries no tag and there is no padding to
  // check, so only comparing the bytes shows the mismatch.
  other_key[31] ^= 1;
  const Bytes plaintext = source.bytes(160);
  const auto decrypted = aes256_cbc_decrypt(other_key, aes256_cbc_encrypt(key, plaintext));
  ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
  EXPECT_EQ(decrypted->size(), plaintext.size());
  EXPECT_NE(*decrypted, plaintext);
}

}  // namespace
}  // namespace vlm::crypto_hot::test
