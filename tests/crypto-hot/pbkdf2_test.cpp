/*
 * Tests PBKDF2 with HMAC-SHA1 and HMAC-SHA256 through a helper that picks the function by an enum,
 * so one test body serves both hashes. Published vectors come first, as rows of a table. A second
 * suite, run once per hash, compares derived keys with OpenSSL over many lengths and counts, then
 * checks the rules for a zero count, for long passwords and for the bounds of the output. Random
 * inputs come from fixed seeds, and no test needs AES-NI.
 */
#include <algorithm>
#include <ostream>
#include <string>

#include <openssl/sha.h>

#include "test_support.hpp"

namespace vlm::crypto_hot::test {
namespace {

// Selects the hash in the call under test, in the reference and in the test names. Each of these
// places treats whatever is not sha1 as sha256, so a third value would need all of them changed.
enum class Prf { sha1, sha256 };

// Allocates the result at the wanted length first, because both functions take the length from the
// span they fill.
Bytes ours(Prf prf, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
           std::uint32_t iterations, std::size_t length) {
  Bytes out(length);
  if (prf == Prf::sha1) {
    pbkdf2_hmac_sha1(password, salt, iterations, out);
  } else {
    pbkdf2_hmac_sha256(password, salt, iterations, out);
  }
  return out;
}

void PrintTo(Prf prf, std::ostream* out) { *out << (prf == Prf::sha1 ? "sha1" : "sha256"); }

const EVP_MD* openssl_digest(Prf prf) { return prf == Prf::sha1 ? EVP_sha1() : EVP_sha256(); }

// ---- known answers: RFC 6070 (HMAC-SHA1) and RFC 7914 section 11 (HMAC-SHA256)

struct KnownAnswer {
  std::string name;
  Prf prf;
  // A std::string, not a C string, so that a NUL can be part of it: the embedded-NUL row passes
  // the length 9 explicitly, where the bare literal would stop after the 4 bytes of "pass". The
  // salt is handled alike, with length 5.
  std::string password;
  std::string salt;
  std::uint32_t iterations;
  // Also sets how much is derived: 40 digits ask for 20 bytes, the 32 digits of the embedded-NUL
  // row for 16, and the 128 digits of the SHA-256 rows for 64, which is two blocks.
  std::string expected_hex;
};

void PrintTo(const KnownAnswer& row, std::ostream* out) { *out << row.name; }

class Pbkdf2KnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(Pbkdf2KnownAnswer, MatchesPublishedVector) {
  const KnownAnswer& row = GetParam();
  const Bytes expected = from_hex(row.expected_hex);
  EXPECT_EQ(ours(row.prf, text_bytes(row.password), text_bytes(row.salt), row.iterations, expected.size()), expected);
}

// The row with 16777216 iterations is by far the heaviest, as each iteration costs at least two
// SHA-1 compressions. Row names end up in the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Rfc, Pbkdf2KnownAnswer,
    ::testing::Values(
        KnownAnswer{"rfc6070_c1", Prf::sha1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        KnownAnswer{"rfc6070_c2", Prf::sha1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        KnownAnswer{"rfc6070_c4096", Prf::sha1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        KnownAnswer{"rfc6070_c16777216", Prf::sha1, "password", "salt", 16777216,
                    "eefe3d61cd4da4e4e9945b3d6ba2158c2634e984"},
        KnownAnswer{"rfc6070_long_inputs_25_bytes", Prf::sha1, "passwordPASSWORDpassword",
                    "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        KnownAnswer{"rfc6070_embedded_nul", Prf::sha1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
                    "56fa6aa75548099dcc37d7f03425e0c3"},
        KnownAnswer{"rfc7914_c1", Prf::sha256, "passwd", "salt", 1,
                    "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                    "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        KnownAnswer{"rfc7914_c80000", Prf::sha256, "Password", "NaCl", 80000,
                    "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                    "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"}),
    [](const auto& info) { return info.param.name; });

// ---- agreement with OpenSSL's PKCS5_PBKDF2_HMAC

class Pbkdf2AgainstOpenssl : public ::testing::TestWithParam<Prf> {};

// Lengths sit on the boundaries of the HMAC key block (64), of a single padded block for
// salt + counter (51/52 and 115/116 bytes of salt) and of the digest sizes 20 and 32.
TEST_P(Pbkdf2AgainstOpenssl, AgreesOverLengthsAndCounts) {
  const Prf prf = GetParam();
  const std::size_t password_lengths[] = {0, 1, 20, 32, 55, 63, 64, 65, 127, 128, 129, 300};
  // The hash input ends with a 4-byte counter, a marker byte and an 8-byte length, so 51 bytes of
  // salt fill 51 + 4 + 1 + 8 = 64 exactly and 52 spill into another block. The same sum gives 128
  // for 115.
  const std::size_t salt_lengths[] = {0, 1, 8, 16, 51, 52, 55, 56, 59, 60, 63, 64, 115, 116, 200};
  // Counts and output lengths are cycled by the round number instead of nested, which keeps the
  // test to 12 * 15 = 180 derivations. With 5 counts and 13 lengths, which share no factor, every
  // pair of the two occurs within 65 rounds. Round 7, for example, takes count 3 and length 33.
  const std::uint32_t counts[] = {1, 2, 3, 17, 1000};
  const std::size_t output_lengths[] = {1, 16, 19, 20, 21, 31, 32, 33, 40, 63, 64, 65, 100};
  // Separate seeds give the two hashes different inputs.
  ByteSource source(prf == Prf::sha1 ? 1 : 2);
  std::size_t round = 0;
  for (std::size_t password_length : password_lengths) {
    for (std::size_t salt_length : salt_lengths) {
      const std::uint32_t count = counts[round % std::size(counts)];
      const std::size_t length = output_lengths[round % std::size(output_lengths)];
      ++round;
      const Bytes password = source.bytes(password_length);
      const Bytes salt = source.bytes(salt_length);
      EXPECT_EQ(ours(prf, password, salt, count, length),
                openssl_pbkdf2(openssl_digest(prf), password, salt, static_cast<int>(count), length))
          << "password " << password_length << " salt " << salt_length << " count " << count << " length " << length;
    }
  }
}

TEST_P(Pbkdf2AgainstOpenssl, AgreesOnEveryOutputLengthUpToFiveBlocks) {
  const Prf prf = GetParam();
  ByteSource source(3);
  const Bytes password = source.bytes(12);
  const Bytes salt = source.bytes(20);
  // 160 bytes are five SHA-256 blocks or eight SHA-1 blocks, so every possible cut of the last
  // block occurs at least five times.
  for (std::size_t length = 1; length <= 160; ++length) {
    EXPECT_EQ(ours(prf, password, salt, 5, length), openssl_pbkdf2(openssl_digest(prf), password, salt, 5, length))
        << "length " << length;
  }
}

// ---- properties the callers rely on

TEST_P(Pbkdf2AgainstOpenssl, IterationCountZeroActsAsOne) {
  const Prf prf = GetParam();
  const Bytes password = text_bytes("password");
  const Bytes salt = text_bytes("salt");
  EXPECT_EQ(ours(prf, password, salt, 0, 32), ours(prf, password, salt, 1, 32));
  // OpenSSL is given 1, not 0, so the check does not lean on how OpenSSL itself treats a zero
  // count.
  EXPECT_EQ(ours(prf, password, salt, 0, 32), openssl_pbkdf2(openssl_digest(prf), password, salt, 1, 32));
}

// HMAC hashes a key longer than the 64-byte block and uses one of exactly 64 bytes unchanged.
TEST_P(Pbkdf2AgainstOpenssl, PasswordOverBlockSizeIsHashedFirst) {
  const Prf prf = GetParam();
  // Hashes the password as HMAC would before using it as a key, with OpenSSL's one-shot functions,
  // so the expected key does not come from the code under test.
  const auto hashed = [prf](const Bytes& data) {
    Bytes digest(prf == Prf::sha1 ? SHA_DIGEST_LENGTH : SHA256_DIGEST_LENGTH);
    if (prf == Prf::sha1) {
      SHA1(data.data(), data.size(), digest.data());
    } else {
      SHA256(data.data(), data.size(), digest.data());
    }
    return digest;
  };
  const Bytes salt = text_bytes("salt");
  const Bytes password_65(65, 'p');
  const Bytes password_64(64, 'p');
  EXPECT_EQ(ours(prf, password_65, salt, 3, 32), ours(prf, hashed(password_65), salt, 3, 32));
  // At 64 bytes the two keys must differ; if they matched, the password would have been hashed one
  // byte too early.
  EXPECT_NE(ours(prf, password_64, salt, 3, 32), ours(prf, hashed(password_64), salt, 3, 32));
}

TEST_P(Pbkdf2AgainstOpenssl, WritesExactlyTheOutputSpan) {
  const Prf prf = GetParam();
  const Bytes password = text_bytes("password");
  const Bytes salt = text_bytes("salt");
  for (std::size_t length : {0u, 1u, 19u, 20u, 21u, 32u, 33u}) {
    // The output span lies between two 8-byte guards of 0xee, so a write beyond either end shows.
    // At length 21 with SHA-1 the second block supplies one byte; copying its whole digest would
    // run over the rear guard. Length 0 must write nothing at all.
    Bytes buffer(length + 16, 0xee);
    const std::span<std::uint8_t> inside(buffer.data() + 8, length);
    if (prf == Prf::sha1) {
      pbkdf2_hmac_sha1(password, salt, 2, inside);
    } else {
      pbkdf2_hmac_sha256(password, salt, 2, inside);
    }
    const Bytes guard(8, 0xee);
    EXPECT_TRUE(std::equal(guard.begin(), guard.end(), buffer.begin())) << length;
    EXPECT_TRUE(std::equal(guard.begin(), guard.end(), buffer.end() - 8)) << length;
    // Guards alone would pass if nothing were written, so the bytes inside are compared with a
    // derivation into a buffer of their own.
    EXPECT_EQ(Bytes(inside.begin(), inside.end()), ours(prf, password, salt, 2, length));
  }
}

INSTANTIATE_TEST_SUITE_P(BothHashes, Pbkdf2AgainstOpenssl, ::testing::Values(Prf::sha1, Prf::sha256),
                         [](const auto& info) { return std::string(info.param == Prf::sha1 ? "sha1" : "sha256"); });

}  // namespace
}  // namespace vlm::crypto_hot::test
