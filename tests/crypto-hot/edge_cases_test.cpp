// The edge cases the callers of the module rely on, as one table: each row states one property
// and checks it (against OpenSSL where a reference value is needed).

#include <functional>
#include <ostream>

#include <openssl/sha.h>

#include "test_support.hpp"

namespace vlm::crypto_hot::test {
namespace {

// One row of the table. An ASSERT that fails inside check returns from the lambda only, which is
// enough because the test does nothing after calling it.
struct EdgeCase {
  std::string name;
  // Set on the rows that run AES, so that the PBKDF2 rows still run on a processor without AES-NI.
  bool needs_aes;
  std::function<void()> check;
};

void PrintTo(const EdgeCase& row, std::ostream* out) { *out << row.name; }

// The derived length travels only as the size of out, which the callee receives as a span to fill.
Bytes sha1_pbkdf2(const Bytes& password, const Bytes& salt, std::uint32_t count, std::size_t length) {
  Bytes out(length);
  pbkdf2_hmac_sha1(password, salt, count, out);
  return out;
}

Bytes sha256_pbkdf2(const Bytes& password, const Bytes& salt, std::uint32_t count, std::size_t length) {
  Bytes out(length);
  pbkdf2_hmac_sha256(password, salt, count, out);
  return out;
}

// Built during static initialisation, where a bad digit or length would throw and end the program
// before main. The rows read it only once a test runs.
const std::array<std::uint8_t, 32> some_key =
    key_from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

// A failed ASSERT leaves this helper but not the row that called it, so the 17-byte case is still
// tried after a failure at 15; the length in the message tells them apart.
void expect_not_aligned(std::size_t length) {
  const auto result = aes256_cbc_decrypt(some_key, Bytes(length, 0x5a));
  ASSERT_FALSE(result.has_value()) << length;
  EXPECT_EQ(result.error(), "decrypt: ciphertext not block-aligned") << length;
}

// The lambdas capture nothing and build their own inputs, so rows can be added, removed or
// reordered freely as long as names stay unique.
const EdgeCase edge_cases[] = {
    {"pbkdf2_count_zero_is_count_one", false,
     [] {
       const Bytes password = text_bytes("password");
       const Bytes salt = text_bytes("salt");
       EXPECT_EQ(sha1_pbkdf2(password, salt, 0, 32), sha1_pbkdf2(password, salt, 1, 32));
       EXPECT_EQ(sha256_pbkdf2(password, salt, 0, 32), sha256_pbkdf2(password, salt, 1, 32));
       // The known answer for count one pins the value down; the comparisons above would also pass
       // if both counts were wrong in the same way.
       EXPECT_EQ(sha1_pbkdf2(password, salt, 0, 20), from_hex("0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"));
     }},
    {"pbkdf2_password_of_65_bytes_is_hashed_first", false,
     [] {
       // One byte over the 64-byte HMAC block of both hashes, so the password is replaced by its
       // digest of 20 or 32 bytes. Passing that digest as the password must therefore derive the
       // same key.
       const Bytes password(65, 'k');
       Bytes sha1_key(SHA_DIGEST_LENGTH);
       SHA1(password.data(), password.size(), sha1_key.data());
       Bytes sha256_key(SHA256_DIGEST_LENGTH);
       SHA256(password.data(), password.size(), sha256_key.data());
       const Bytes salt = text_bytes("salt");
       EXPECT_EQ(sha1_pbkdf2(password, salt, 4, 32), sha1_pbkdf2(sha1_key, salt, 4, 32));
       EXPECT_EQ(sha256_pbkdf2(password, salt, 4, 32), sha256_pbkdf2(sha256_key, salt, 4, 32));
       EXPECT_EQ(sha1_pbkdf2(password, salt, 4, 32), openssl_pbkdf2(EVP_sha1(), password, salt, 4, 32));
     }},
    {"pbkdf2_password_of_64_bytes_is_used_as_it_stands", false,
     [] {
       // Exactly one HMAC block, the longest password that is not hashed. The inequality below
       // would fail if the limit were tested with >= instead of >.
       const Bytes password(64, 'k');
       Bytes hashed(SHA_DIGEST_LENGTH);
       SHA1(password.data(), password.size(), hashed.data());
       const Bytes salt = text_bytes("salt");
       EXPECT_NE(sha1_pbkdf2(password, salt, 4, 32), sha1_pbkdf2(hashed, salt, 4, 32));
       EXPECT_EQ(sha1_pbkdf2(password, salt, 4, 32), openssl_pbkdf2(EVP_sha1(), password, salt, 4, 32));
       EXPECT_EQ(sha256_pbkdf2(password, salt, 4, 32), openssl_pbkdf2(EVP_sha256(), password, salt, 4, 32));
     }},
    {"pbkdf2_sha1_32_bytes_end_with_the_start_of_block_two", false,
     [] {
       const Bytes password = text_bytes("password");
       const Bytes salt = text_bytes("salt");
       // SHA-1 yields 20 bytes per block, so 40 bytes are two whole blocks and 32 are 20 + 12.
       // Asking for less may only cut the end; the bytes before it must not change.
       const Bytes two_blocks = sha1_pbkdf2(password, salt, 3, 40);
       const Bytes cut = sha1_pbkdf2(password, salt, 3, 32);
       EXPECT_EQ(cut, Bytes(two_blocks.begin(), two_blocks.begin() + 32));
       EXPECT_EQ(Bytes(cut.begin(), cut.begin() + 20), sha1_pbkdf2(password, salt, 3, 20));
       EXPECT_EQ(cut, openssl_pbkdf2(EVP_sha1(), password, salt, 3, 32));
     }},
    {"decrypt_of_15_or_17_bytes_is_not_block_aligned", true,
     [] {
       // One byte short of a block and one byte over it.
       expect_not_aligned(15);
       expect_not_aligned(17);
     }},
    {"decrypt_of_0_bytes_is_0_bytes", true,
     [] {
       const auto result = aes256_cbc_decrypt(some_key, {});
       ASSERT_TRUE(result.has_value()) << result.error();
       EXPECT_TRUE(result->empty());
     }},
    {"encrypt_of_17_bytes_is_32_and_decrypts_to_them_zero_filled", true,
     [] {
       const Bytes plaintext = text_bytes("seventeen bytes!!");
       // Guards the premise of the row: an edit to the text that changed its length would
       // otherwise move the test off the 17-byte case.
       ASSERT_EQ(plaintext.size(), 17u);
       const Bytes ciphertext = aes256_cbc_encrypt(some_key, plaintext);
       ASSERT_EQ(ciphertext.size(), 32u);
       // Serves twice: as the whole blocks OpenSSL needs when padding is off, and as what
       // decryption must return, fill included.
       Bytes expected = plaintext;
       expected.resize(32, 0);
       EXPECT_EQ(ciphertext, openssl_cipher(EVP_aes_256_cbc(), true, some_key, expected));
       const auto decrypted = aes256_cbc_decrypt(some_key, ciphertext);
       ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
       EXPECT_EQ(*decrypted, expected);
     }},
    {"decrypt_with_a_wrong_key_succeeds_with_the_same_length", true,
     [] {
       // Nine blocks are one group of eight and a tail of one, so the length is checked across
       // both.
       const Bytes plaintext(9 * 16, 0x11);
       auto wrong = some_key;
       wrong[0] ^= 1;
       const auto decrypted = aes256_cbc_decrypt(wrong, aes256_cbc_encrypt(some_key, plaintext));
       ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
       EXPECT_EQ(decrypted->size(), plaintext.size());
       EXPECT_NE(*decrypted, plaintext);
     }},
};

class CryptoEdgeCase : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(CryptoEdgeCase, Holds) {
  // The skip depends on the row, so it sits in the body and not in a fixture's SetUp. GTEST_SKIP
  // returns from the body, and the check is then never called.
  if (GetParam().needs_aes && !aes_ni_available()) GTEST_SKIP() << "processor without AES-NI";
  GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(Table, CryptoEdgeCase, ::testing::ValuesIn(edge_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::crypto_hot::test
