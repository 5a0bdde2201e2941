// Keybag parsing, class-key derivation and the unwrapping of wrapped key blobs, against keybags
// written by the fixture generator with OpenSSL.

#include "backup/keybag.hpp"

#include <gtest/gtest.h>

#include "backup/aes.hpp"
#include "backup_test_support.hpp"
#include "fixtures/keybag_writer.hpp"

namespace vlm::backup {
namespace {

using fixtures::KeybagDefect;
using testing::Bytes;

// Unlocks generated keybags and unwraps key blobs, then compares the outcome with the keys the
// generator reports or with an exact error text. Most cases travel one path: options go to
// make_keybag, its bytes go through parse_keybag and unlock_keybag, and the result is held against
// the class keys returned beside those bytes. The byte source has a fixed seed, so a failure
// repeats from run to run. The AES override outlives the call that sets it, so the test using it
// has to undo it.
fixtures::WrittenKeybag make_keybag(fixtures::KeybagOptions options) {
  fixtures::ByteSource source(7);
  return fixtures::write_keybag(options, source);
}

// Turns the generator's record of its keys into the type that unlock returns, so the two can be
// compared whole. The fixed-size span reads 32 bytes whatever the vector's length, so this may be
// called just for keybags whose keys are full length; the short_class_key case expects an error
// and doesn't get here.
ClassKeys expected_keys(const fixtures::WrittenKeybag& keybag) {
  ClassKeys keys;
  for (const auto& [protection_class, key] : keybag.class_keys) {
    keys.emplace(protection_class, ClassKey(std::span<const std::uint8_t, 32>(key.data(), 32)));
  }
  return keys;
}

// Passes a parse error on unchanged, so a case can expect the text of either stage without saying
// which stage it comes from.
std::expected<ClassKeys, std::string> unlock(const Bytes& keybag, std::string_view password) {
  auto parsed = parse_keybag(keybag);
  if (!parsed) return std::unexpected(parsed.error());
  return unlock_keybag(*parsed, password);
}

struct KeybagCase {
  // Becomes the suffix of the test's name, so it must be unique in the list and made of letters,
  // digits and underscores.
  const char* name;
  fixtures::KeybagOptions options;
  std::string password;
  std::optional<std::string> error;  // none: the class keys come out as written
};

class KeybagUnlock : public ::testing::TestWithParam<KeybagCase> {};

TEST_P(KeybagUnlock, DerivesTheWrittenClassKeysOrFails) {
  const auto& param = GetParam();
  const auto keybag = make_keybag(param.options);
  const auto keys = unlock(keybag.bytes, param.password);
  if (param.error) {
    // Has to stop the test on failure: reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), *param.error);
  } else {
    ASSERT_TRUE(keys.has_value()) << keys.error();
    // Compares the whole map, so a missing or an extra class fails as well as a wrong key.
    EXPECT_EQ(*keys, expected_keys(keybag));
  }
}

// With no arguments this describes a sound keybag with both rounds; each case changes one thing
// from there. An absent dpic and a dpic of 0 are different inputs: the first selects the SHA-1
// round alone, the second still expects both rounds to give the written keys.
fixtures::KeybagOptions keybag_options(KeybagDefect defect = KeybagDefect::none, std::optional<std::uint32_t> dpic = 10,
                                       std::uint32_t iterations = 10) {
  fixtures::KeybagOptions out;
  out.password = "pässword";
  out.iterations = iterations;
  out.sha256_iterations = dpic;
  out.classes = {1, 2, 3, 4, 5};
  out.defect = defect;
  return out;
}

// A zero ITER shares its text with an absent SALT, so a count of 0 is handled as no count. The
// password is compared as bytes: "pa\xCC\x88ssword" looks the same on screen as the right one, but
// spells the letter as a plain a plus a combining mark and so derives another key.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeybagUnlock,
    ::testing::Values(
        // derivations
        KeybagCase{"both_rounds", keybag_options(), "pässword", std::nullopt},
        KeybagCase{"sha1_round_alone", keybag_options(KeybagDefect::none, std::nullopt), "pässword", std::nullopt},
        KeybagCase{"dpic_zero_runs_once", keybag_options(KeybagDefect::none, 0), "pässword", std::nullopt},
        KeybagCase{"iter_one", keybag_options(KeybagDefect::none, 10, 1), "pässword", std::nullopt},
        // records that are read past
        KeybagCase{"header_class_records_ignored", keybag_options(KeybagDefect::odd_header_records), "pässword",
                   std::nullopt},
        KeybagCase{"stray_trailing_bytes", keybag_options(KeybagDefect::trailing_bytes), "pässword", std::nullopt},
        KeybagCase{"later_class_entry_wins", keybag_options(KeybagDefect::duplicate_class), "pässword", std::nullopt},
        // failures
        KeybagCase{"wrong_password", keybag_options(), "password", "Wrong backup password."},
        KeybagCase{"password_not_normalised", keybag_options(), "pa\xCC\x88ssword", "Wrong backup password."},
        KeybagCase{"truncated_record", keybag_options(KeybagDefect::truncated_record), "pässword",
                   "keybag: truncated TLV"},
        KeybagCase{"eight_byte_iter", keybag_options(KeybagDefect::malformed_integer), "pässword",
                   "keybag: malformed 4-byte integer"},
        KeybagCase{"no_salt", keybag_options(KeybagDefect::missing_salt), "pässword", "keybag: missing SALT/ITER"},
        KeybagCase{"iter_zero", keybag_options(KeybagDefect::zero_iterations), "pässword", "keybag: missing SALT/ITER"},
        KeybagCase{"no_passcode_keys", keybag_options(KeybagDefect::no_passcode_wrapped_keys), "pässword",
                   "keybag: no passcode-wrapped class keys found"},
        KeybagCase{"short_class_key", keybag_options(KeybagDefect::short_class_key), "pässword",
                   "keybag: class key isn't 32 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeybagParse, CountsEntriesFromTheSecondUuidAndReadsDerivationTags) {
  const auto keybag = make_keybag(keybag_options());
  const auto parsed = parse_keybag(keybag.bytes);
  ASSERT_TRUE(parsed.has_value());
  // Five classes give five entries although the bag holds six UUID records, since the first
  // belongs to the header. The check must stop the test, as front() on an empty vector is
  // undefined.
  ASSERT_EQ(parsed->entries.size(), 5u);
  EXPECT_EQ(parsed->entries.front().protection_class, 1u);
  EXPECT_EQ(parsed->entries.front().wrap_flags, 2u);
  // AES key wrap adds 8 bytes to what it wraps, so a 32-byte class key is stored as 40.
  EXPECT_EQ(parsed->entries.front().wrapped_key.size(), 40u);
  EXPECT_EQ(parsed->salt, keybag.salt);
  EXPECT_EQ(parsed->iterations, 10u);
  EXPECT_EQ(parsed->dp_salt, keybag.sha256_salt);
  EXPECT_EQ(parsed->dp_iterations, 10u);
}

TEST(KeybagParse, ShortInputHasNoRecords) {
  // Lengths 0 to 7 can't hold a record's tag and length, so parsing ends with nothing read rather
  // than with the truncation error. The failure then comes from the unlocking step, which finds no
  // salt.
  for (std::size_t length = 0; length < 8; ++length) {
    const Bytes bytes(length, 'A');
    const auto parsed = parse_keybag(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->entries.empty());
    EXPECT_EQ(unlock_keybag(*parsed, "x").error(), "keybag: missing SALT/ITER");
  }
}

// The expected key is derived without a SHA-256 round. If the DPSL record alone switched that
// round on, the derived key would differ and the unwrap would fail.
TEST(KeybagParse, DpslWithoutDpicUsesTheSha1RoundAlone) {
  std::vector<fixtures::KeybagRecord> records;
  const Bytes salt(20, 0x11);
  const Bytes class_key(32, 0x42);
  // The salt and the count of 3 must match the SALT and ITER records below, or the wrapped key
  // can't be opened.
  const Bytes password_key = fixtures::derive_password_key("pw", salt, 3, std::nullopt);
  // Record order matters: what follows this first UUID describes the whole bag, up to the next
  // UUID.
  records.push_back({"UUID", Bytes(16, 1)});
  records.push_back({"SALT", salt});
  records.push_back(fixtures::keybag_integer("ITER", 3));
  records.push_back({"DPSL", Bytes(20, 0x22)});
  // Opens the one class entry; the CLAS, WRAP and WPKY records after it belong to it.
  records.push_back({"UUID", Bytes(16, 2)});
  records.push_back(fixtures::keybag_integer("CLAS", 3));
  records.push_back(fixtures::keybag_integer("WRAP", 3));
  records.push_back({"WPKY", fixtures::aes_key_wrap(password_key, class_key)});
  const auto keys = unlock(fixtures::encode_keybag(records), "pw");
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(Bytes(keys->at(3).bytes.begin(), keys->at(3).bytes.end()), class_key);
}

// --- wrapped key blobs ---

class WrappedKey : public ::testing::Test {
 protected:
  // The same 32 bytes serve as the wrapping key in blob() and as the unlocked key of class 3, so a
  // blob for class 3 opens. kek_ has to be filled before the span reads from it.
  void SetUp() override {
    kek_.assign(32, 0x5A);
    keys_.emplace(3, ClassKey(std::span<const std::uint8_t, 32>(kek_.data(), 32)));
  }
  // Wraps under kek_ whatever class is named, so a blob for another class is well formed and fails
  // just at the key lookup.
  Bytes blob(std::uint32_t protection_class, const Bytes& key) const {
    return fixtures::wrapped_key_blob(protection_class, fixtures::aes_key_wrap(kek_, key));
  }
  Bytes kek_;
  ClassKeys keys_;
};

TEST_F(WrappedKey, UnwrapsWithTheNamedClassKey) {
  const Bytes file_key(32, 0xC3);
  const auto key = unwrap_wrapped_key(keys_, blob(3, file_key));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(Bytes(key->bytes.begin(), key->bytes.end()), file_key);
}

TEST_F(WrappedKey, ReportsEachFailure) {
  auto damaged = blob(3, Bytes(32, 0xC3));
  // The class number takes the first four bytes, so index 10 lies inside the wrapped key. Flipping
  // one bit there breaks the key wrap's integrity check, which is reported as a wrong password.
  damaged[10] ^= 1;
  // Three bytes are too few for the class number. Seven bytes name class 3, low byte first, but
  // leave 3 bytes where key wrap needs a multiple of 8. A 24-byte key wraps and unwraps correctly,
  // so it gets as far as the size check.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes{3, 0, 0}, "wrapped key: too short"},
      {blob(1234567, Bytes(32, 1)), "no unlocked key for protection class 1234567"},
      {blob(3, Bytes(24, 1)), "wrapped key: unwrapped key isn't 32 bytes"},
      {Bytes{3, 0, 0, 0, 1, 2, 3}, "key unwrap: bad wrapped-key length"},
      {damaged, "Wrong backup password."},
  };
  for (const auto& [input, error] : cases) {
    const auto key = unwrap_wrapped_key(keys_, input);
    ASSERT_FALSE(key.has_value()) << error;
    EXPECT_EQ(key.error(), error);
  }
}

TEST_F(WrappedKey, RefusesWithAClearTextWithoutAesInstructions) {
  // Both refusals are collected before the override is lifted, and the assertions come after that.
  // An ASSERT in between would return early and leave AES switched off for the tests that follow.
  override_aes_instructions_for_testing(false);
  const auto key = unwrap_wrapped_key(keys_, blob(3, Bytes(32, 0xC3)));
  const auto keybag = make_keybag(keybag_options());
  const auto derived = unlock(keybag.bytes, "pässword");
  override_aes_instructions_for_testing(std::nullopt);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), no_aes_instructions_text);
  ASSERT_FALSE(derived.has_value());
  EXPECT_EQ(derived.error(), no_aes_instructions_text);
}

}  // namespace
}  // namespace vlm::backup
