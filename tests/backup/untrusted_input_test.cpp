// The readers of untrusted bytes (keybag, Manifest.mbdb, file blobs, property lists) under many
// seeded random mutations of valid input: each answers with a value or an error text and never
// reads out of bounds (run under the sanitizer preset to see the latter).

#include <gtest/gtest.h>

#include <random>

#include "backup/keybag.hpp"
#include "backup/legacy_index.hpp"
#include "backup/open_backup.hpp"
#include "backup/plist.hpp"
#include "backup_test_support.hpp"
#include "fixtures/file_blob.hpp"
#include "fixtures/keybag_writer.hpp"
#include "fixtures/mbdb_writer.hpp"

namespace vlm::backup {
namespace {

using testing::Bytes;

constexpr int mutations_per_input = 1500;

// One to four byte flips, insertions, deletions or a cut, chosen by the seeded generator.
Bytes mutate(const Bytes& input, std::mt19937& random) {
  Bytes out = input;
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = out.empty() ? 0 : random() % out.size();
    switch (random() % 4) {
      case 0:
        if (!out.empty()) out[at] = static_cast<std::uint8_t>(random());
        break;
      case 1:
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
        break;
      case 2:
        if (!out.empty()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        out.resize(at);
        break;
    }
  }
  return out;
}

template <typename Reader>
void survive_mutations(const Bytes& valid, Reader read) {
  std::mt19937 random(12345);
  for (int i = 0; i < mutations_per_input; ++i) read(mutate(valid, random));
}

TEST(UntrustedInput, KeybagParserSurvivesMutations) {
  fixtures::ByteSource source(3);
  fixtures::KeybagOptions options;
  options.password = "pw";
  options.classes = {1, 2, 3};
  const auto keybag = fixtures::write_keybag(options, source);
  int parsed = 0;
  survive_mutations(keybag.bytes, [&](const Bytes& bytes) {
    if (auto result = parse_keybag(bytes)) ++parsed;
  });
  EXPECT_GT(parsed, 0);
}

TEST(UntrustedInput, MbdbParserSurvivesMutations) {
  std::vector<fixtures::MbdbRecord> records(3);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].domain = "HomeDomain";
    records[i].relative_path = "Library/file" + std::to_string(i);
    records[i].data_hash = std::string(20, 'h');
    records[i].properties = {{"key", "value"}};
  }
  const Bytes valid = fixtures::encode_mbdb(records);
  int parsed = 0;
  survive_mutations(valid, [&](const Bytes& bytes) {
    if (auto result = parse_manifest_mbdb(bytes)) ++parsed;
  });
  EXPECT_GT(parsed, 0);
}

TEST(UntrustedInput, FileBlobReaderSurvivesMutations) {
  const Bytes class_key(32, 0x33);
  const ClassKeys keys{{3, ClassKey(std::span<const std::uint8_t, 32>(class_key.data(), 32))}};
  fixtures::FileMetadata metadata;
  metadata.relative_path = "Library/SMS/sms.db";
  metadata.size = 20;
  metadata.protection_class = 3;
  metadata.encryption_key = fixtures::wrapped_key_blob(3, fixtures::aes_key_wrap(class_key, Bytes(32, 0x44)));
  const Bytes ciphertext = fixtures::aes256_cbc_encrypt(Bytes(32, 0x44), Bytes(20, 'x'));
  for (const auto format : {fixtures::PlistFormat::binary, fixtures::PlistFormat::xml}) {
    const Bytes blob = fixtures::make_file_blob(metadata, format);
    ASSERT_TRUE(decrypt_with_file_blob(keys, blob, ciphertext).has_value());
    survive_mutations(blob, [&](const Bytes& bytes) { (void)decrypt_with_file_blob(keys, bytes, ciphertext); });
  }
}

// Manifest.plist as both property-list forms, read the way opening a backup reads it: the
// encryption flag, the keybag and the ManifestKey; then the whole folder opened without keys.
TEST(UntrustedInput, ManifestPlistSurvivesMutations) {
  testing::Sandbox sandbox;
  for (const auto format : {fixtures::PlistFormat::xml, fixtures::PlistFormat::binary}) {
    auto builder = testing::sample_backup(testing::sample_udid);
    builder.encrypted("pw").plist_format(format);
    const auto dir = sandbox.root() / (format == fixtures::PlistFormat::xml ? "xml" : "binary");
    ASSERT_TRUE(builder.write(dir).has_value());
    const Bytes valid = testing::read_all(dir / "Manifest.plist");
    int parsed = 0;
    survive_mutations(valid, [&](const Bytes& bytes) {
      if (auto document = PlistDocument::parse(bytes)) {
        ++parsed;
        const auto root = document->root();
        (void)root.get("IsEncrypted").boolean();
        (void)root.get("ManifestKey").data();
        if (auto keybag = root.get("BackupKeyBag").data()) (void)parse_keybag(*keybag);
      }
      testing::write_all(dir / "Manifest.plist", testing::text_of(bytes));
      (void)open_backup_dir(dir, std::nullopt);
    });
    EXPECT_GT(parsed, 0);
  }
}

}  // namespace
}  // namespace vlm::backup
