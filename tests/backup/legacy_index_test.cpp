// The Manifest.mbdb reader, on indexes written by the fixture generator and on cut-down bytes.

#include "backup/legacy_index.hpp"

#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "fixtures/mbdb_writer.hpp"

namespace vlm::backup {
namespace {

using fixtures::MbdbRecord;
using testing::Bytes;

// Writes Manifest.mbdb bytes from records, parses them, and asks the index which domain and path
// pairs it holds. Records start from one plain regular file, which each test bends as needed. The
// damage cases encode a single sound record, then cut it or change one byte at offsets worked out
// from its layout, and expect the exact error text. The last test ties a pair to its file id.
MbdbRecord record(std::optional<std::string> domain, std::optional<std::string> path,
                  std::uint16_t mode = fixtures::mbdb_mode_regular) {
  MbdbRecord out;
  out.domain = std::move(domain);
  out.relative_path = std::move(path);
  out.mode = mode;
  // Twenty bytes, the hash length that the offsets in the damage test count on.
  out.data_hash = std::string(20, '\x01');
  out.size = 12;
  return out;
}

// Of the eight records three remain: sms.db, counted once though listed twice, the file with the
// empty domain, and the attachment. An empty domain is a value and is kept, while an absent domain
// or path drops the record.
TEST(LegacyIndex, IndexesRegularFilesOnly) {
  // The attachment's literal is split because a hex escape takes in as many hex digits as follow,
  // and the b of "b.jpg" would be read as part of \xFF.
  std::vector<MbdbRecord> records = {
      record("HomeDomain", "Library/SMS/sms.db"),
      record("HomeDomain", "Library/SMS", fixtures::mbdb_mode_directory),
      record("HomeDomain", "Library/Link", fixtures::mbdb_mode_symlink),
      record(std::nullopt, "Library/NoDomain"),
      record("HomeDomain", std::nullopt),
      record("", "EmptyDomain"),
      record("MediaDomain",
             "Library/SMS/Attachments/a\xFF"
             "b.jpg"),
      record("HomeDomain", "Library/SMS/sms.db"),  // listed twice
  };
  // Properties make the first record longer. Were they skipped by the wrong amount, the records
  // after it would be read from the wrong offset. The explicit length of 2 keeps the value's
  // leading NUL from ending the string.
  records[0].properties = {{"com.apple.assetsd.UUID", "x"}, {"name", std::string("\0\1", 2)}};
  // Regular-file type 0x8000 plus permissions 0x1A4 (octal 644), so the type has to be judged
  // apart from the permission bits.
  records[0].mode = 0x81A4;
  const auto index = parse_manifest_mbdb(fixtures::encode_mbdb(records));
  ASSERT_TRUE(index.has_value()) << index.error();

  EXPECT_EQ(index->size(), 3u);
  EXPECT_TRUE(legacy_index_contains(*index, "HomeDomain", "Library/SMS/sms.db"));
  EXPECT_TRUE(legacy_index_contains(*index, "", "EmptyDomain"));
  // 0xFF can't occur in UTF-8, so the index stores the replacement character, EF BF BD, in its
  // place. The lookup doesn't convert its argument, which is why the raw spelling is not found
  // below.
  EXPECT_TRUE(legacy_index_contains(*index, "MediaDomain",
                                    "Library/SMS/Attachments/a\xEF\xBF\xBD"
                                    "b.jpg"));
  // exact matches only
  EXPECT_FALSE(legacy_index_contains(*index, "HomeDomain", "Library/SMS"));
  EXPECT_FALSE(legacy_index_contains(*index, "HomeDomain", "Library/Link"));
  EXPECT_FALSE(legacy_index_contains(*index, "homedomain", "Library/SMS/sms.db"));
  EXPECT_FALSE(legacy_index_contains(*index, "HomeDomain", "Library//SMS/sms.db"));
  EXPECT_FALSE(legacy_index_contains(*index, "MediaDomain",
                                     "Library/SMS/Attachments/a\xFF"
                                     "b.jpg"));
  // The domain and path are kept apart: "Home"+"Domain..." is another pair.
  EXPECT_FALSE(legacy_index_contains(*index, "HomeDomainLibrary/SMS/sms.db", ""));
}

TEST(LegacyIndex, HeaderAloneIsAnEmptyIndex) {
  const auto index = parse_manifest_mbdb(Bytes{'m', 'b', 'd', 'b', 5, 0});
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->size(), 0u);
}

TEST(LegacyIndex, RejectsDamagedBytes) {
  const Bytes whole = fixtures::encode_mbdb(std::vector<MbdbRecord>{record("HomeDomain", "Library/SMS/sms.db")});
  // The length must not exceed the size of whole, since the end iterator is computed without a
  // check.
  auto cut = [&](std::size_t length) {
    return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
  };
  auto with_byte = [&](std::size_t at, std::uint8_t value) {
    Bytes copy = whole;
    copy[at] = value;
    return copy;
  };
  // Record layout: 2+10 domain, 2+18 path, 2 absent link, 2+20 hash, 2 absent key, 40 block.
  const std::size_t block_start = 6 + 12 + 20 + 2 + 22 + 2;
  // Cut at 7, one byte of the domain's two-byte length is left, so the record is short. Cut at 10,
  // the length is read but 2 of 10 characters remain, so the string is short; at 23 the path has 3
  // of its 18. Setting the block's last byte to 1 announces a property that isn't there.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      // the header
      {Bytes{}, "Manifest.mbdb: not an mbdb index (bad magic)."},
      {Bytes{'m', 'b', 'd', 'b', 5}, "Manifest.mbdb: not an mbdb index (bad magic)."},
      {with_byte(4, 6), "Manifest.mbdb: not an mbdb index (bad magic)."},
      {with_byte(5, 1), "Manifest.mbdb: not an mbdb index (bad magic)."},
      {with_byte(0, 'M'), "Manifest.mbdb: not an mbdb index (bad magic)."},
      // inside the strings
      {cut(7), "Manifest.mbdb: truncated record"},
      {cut(10), "Manifest.mbdb: truncated string"},
      {cut(6 + 12 + 5), "Manifest.mbdb: truncated string"},
      // inside the fixed block and the properties
      {cut(block_start + 39), "Manifest.mbdb: truncated record"},
      {with_byte(block_start + 39, 1), "Manifest.mbdb: truncated record"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto index = parse_manifest_mbdb(cases[i].first);
    ASSERT_FALSE(index.has_value()) << "case " << i;
    EXPECT_EQ(index.error(), cases[i].second) << "case " << i;
  }
  // Shows that the errors above come from the damage and not from the record, and the size check
  // confirms the offsets used to place it.
  EXPECT_TRUE(parse_manifest_mbdb(whole).has_value());
  EXPECT_EQ(whole.size(), block_start + 40);
}

TEST(LegacyIndex, FileIdIsTheSha1OfDomainDashPath) {
  // The literal pins the result independently of the fixture's own function, so a mistake shared
  // by both would still show.
  EXPECT_EQ(legacy_file_id("HomeDomain", "Library/SMS/sms.db"), "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  EXPECT_EQ(legacy_file_id("HomeDomain", "Library/SMS/sms.db"), fixtures::file_id("HomeDomain", "Library/SMS/sms.db"));
}

}  // namespace
}  // namespace vlm::backup
