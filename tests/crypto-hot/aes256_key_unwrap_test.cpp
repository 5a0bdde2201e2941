/*
 * Checks AES-256 key unwrap against published vectors and against keys wrapped by OpenSSL, then
 * its two refusals. A wrapped key is 8 bytes longer than its key data, and both come in units of 8
 * bytes. A bad length and a failed integrity check give different error texts, each compared
 * exactly. Both fixtures skip their tests on a processor without AES-NI.
 */
#include <ostream>

#include "test_support.hpp"

namespace vlm::crypto_hot::test {
namespace {

constexpr std::string_view bad_length = "key unwrap: bad wrapped-key length";
// A damaged wrapped key and a wrong key-encryption key both end in this text, because the
// integrity check cannot tell them apart.
constexpr std::string_view wrong_password = "Wrong backup password.";

// RFC 3394 sections 4.4 to 4.6: the 256-bit KEK wrapping 128, 192 and 256 bits of key data.
constexpr std::string_view rfc_kek = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";

struct RfcVector {
  std::string name;
  std::string key_data;
  std::string wrapped;
};

// GoogleTest finds this by argument-dependent lookup; without it, messages would show the raw
// bytes of the struct.
void PrintTo(const RfcVector& row, std::ostream* out) { *out << row.name; }

class Aes256KeyUnwrapRfc : public ::testing::TestWithParam<RfcVector> {
 protected:
  // Repeats the skip of AesTest, since this fixture derives from TestWithParam instead. A skip in
  // SetUp keeps the test body from running.
  void SetUp() override {
    if (!aes_ni_available()) GTEST_SKIP() << "processor without AES-NI";
  }
};

TEST_P(Aes256KeyUnwrapRfc, UnwrapsPublishedVector) {
  const auto unwrapped = aes256_key_unwrap(key_from_hex(rfc_kek), from_hex(GetParam().wrapped));
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error();
  EXPECT_EQ(*unwrapped, from_hex(GetParam().key_data));
}

// The lambda at the end makes each row's name part of the test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rfc3394, Aes256KeyUnwrapRfc,
    ::testing::Values(RfcVector{"section_4_4_128_bit_key", "00112233445566778899AABBCCDDEEFF",
                                "64E8C3F9CE0F5BA2 63E9777905818A2A 93C8191E7D6E8AE7"},
                      RfcVector{"section_4_5_192_bit_key", "00112233445566778899AABBCCDDEEFF0001020304050607",
                                "A8F9BC1612C68B3F F6E6F4FBE30E71E4 769C8B80A32CB895 8CD5D17D6B254DA1"},
                      RfcVector{"section_4_6_256_bit_key",
                                "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
                                "28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B "
                                "FB988B9B7A02DD21"}),
    [](const auto& info) { return info.param.name; });

class Aes256KeyUnwrap : public AesTest {};

TEST_F(Aes256KeyUnwrap, UnwrapsWhatOpensslWrapped) {
  ByteSource source(21);
  // Lengths from 40 up are no AES key sizes: the unwrap has to handle any run of 8-byte units from
  // two upwards, not just keys of 16, 24 and 32 bytes.
  for (std::size_t length : {16u, 24u, 32u, 40u, 64u, 256u}) {
    const auto kek = source.key();
    const Bytes key_data = source.bytes(length);
    const Bytes wrapped = openssl_cipher(EVP_aes_256_wrap(), true, kek, key_data);
    ASSERT_EQ(wrapped.size(), length + 8);
    const auto unwrapped = aes256_key_unwrap(kek, wrapped);
    ASSERT_TRUE(unwrapped.has_value()) << length << ": " << unwrapped.error();
    EXPECT_EQ(*unwrapped, key_data) << length;
  }
}

TEST_F(Aes256KeyUnwrap, RejectsBadWrappedLengths) {
  const std::array<std::uint8_t, 32> kek{};
  // 0, 8 and 16 are multiples of 8 but too short, as 16 leaves only 16 - 8 = 8 bytes of key data,
  // one unit under the minimum of two. The others are not multiples of 8. The error must be the
  // one about length, so this check has to come before the integrity check.
  for (std::size_t length : {0u, 1u, 8u, 16u, 23u, 25u, 31u, 33u, 39u, 41u}) {
    const auto result = aes256_key_unwrap(kek, Bytes(length, 0xa6));
    ASSERT_FALSE(result.has_value()) << length;
    EXPECT_EQ(result.error(), bad_length) << length;
  }
}

// Every bit of the wrapped key feeds the integrity value, so any corruption, and any other
// key-encryption key, is caught.
TEST_F(Aes256KeyUnwrap, FailsIntegrityCheckOnCorruptionOrWrongKek) {
  ByteSource source(22);
  const auto kek = source.key();
  const Bytes wrapped = openssl_cipher(EVP_aes_256_wrap(), true, kek, source.bytes(32));
  for (std::size_t byte = 0; byte < wrapped.size(); ++byte) {
    Bytes corrupted = wrapped;
    // Flips one bit in each byte, moving along with the index: byte 0 gets bit 0, byte 9 gets bit
    // 1. Over the 40 bytes each bit position is hit five times.
    corrupted[byte] ^= static_cast<std::uint8_t>(1u << (byte % 8));
    const auto result = aes256_key_unwrap(kek, corrupted);
    ASSERT_FALSE(result.has_value()) << "byte " << byte;
    EXPECT_EQ(result.error(), wrong_password);
  }
  auto other_kek = kek;
  other_kek[0] ^= 0x80;
  const auto result = aes256_key_unwrap(other_kek, wrapped);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), wrong_password);
}

}  // namespace
}  // namespace vlm::crypto_hot::test
