// The archive record and the back-fill of its two counts.

#include <gtest/gtest.h>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "storage_env.hpp"

namespace vlm::archive {
namespace {

using testing::StorageTest;
namespace fs = std::filesystem;

// These are the seven required members without the surrounding braces, so that each test can add
// its own members before or after them and close the object itself. The negative created_ms is
// deliberate: that field is signed, unlike the counts.
const std::string required_fields =
    R"("id":"U@2024-01-02_030405","udid":"U","timestamp":"2024-01-02_030405","created_ms":-5,"message_count":10,"file_count":3,"total_bytes":400)";

// Names read from files, as they are listed.
TEST(ListedName, ControlCharactersAreDroppedAndTheEndsTrimmed) {
  // Each pair is a raw name and its expected listed form. Dropping a control character leaves its
  // neighbours as they are, so the BEL case keeps both spaces around it. The NUL case passes its
  // length, 10, because a plain literal would end at the zero byte. C1 controls are two bytes in
  // UTF-8, such as C2 85, and must go as a pair.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      // kept as they are
      {"Ann's iPhone", "Ann's iPhone"},
      {"\u00c9milie \u6f22\u5b57 \U0001F600", "\u00c9milie \u6f22\u5b57 \U0001F600"},
      {"A\u00a0B", "A\u00a0B"},  // a space that is no control character, inside
      // control characters dropped
      {"Injected \x07 name", "Injected  name"},
      {"\x1b[31mRed", "[31mRed"},
      {"Line\nbreak\ttab\rreturn", "Linebreaktabreturn"},
      {std::string("NUL\0inside", 10), "NULinside"},
      {"DEL\x7f and C1\xc2\x85\xc2\x9f", "DEL and C1"},
      // the ends trimmed, Unicode spaces too
      {"  \t iPhone \n", "iPhone"},
      {"\u00a0\u3000Ann\u2003", "Ann"},
      // ill-formed bytes replaced
      {"\xff name", "\ufffd name"},
      // nothing left
      {"", std::nullopt},
      {" \x07\n\xc2\x80 ", std::nullopt},
  };
  for (const auto& [raw, listed] : cases) EXPECT_EQ(listed_name(raw), listed) << raw;
}

TEST(ArchiveInfo, TheDeviceNameIsReadAsAListedName) {
  // EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. The error
  // text is only evaluated when the check fails. A failed parse also returns nullopt, but by then
  // the test has already been marked as failed.
  const auto read = [](std::string_view name_json) {
    auto info = parse_archive_info("{" + required_fields + R"(,"device_name":)" + std::string(name_json) + "}");
    EXPECT_TRUE(info) << info.error();
    return info ? info->device_name : std::nullopt;
  };
  // The raw string hands the parser a JSON escape, so the control character exists only after
  // decoding, and cleaning must come after that.
  EXPECT_EQ(read(R"("Injected \u0007 name")"), "Injected  name");
  EXPECT_EQ(read(R"(" \t\r\n")"), std::nullopt);
  EXPECT_EQ(read(R"("Ann's iPhone")"), "Ann's iPhone");
  // A device name of the wrong type counts as no name and the record still parses, whereas a null
  // "encrypted" or "location" rejects the whole record.
  EXPECT_EQ(read("7"), std::nullopt);
}

TEST(ArchiveInfo, Reading) {
  // Whitespace after the closing brace is accepted; the broken list below shows that other
  // trailing text is not.
  const auto minimal = parse_archive_info("{" + required_fields + "}\r\n\t ");
  ASSERT_TRUE(minimal) << minimal.error();
  // Fields not named here keep their defaults, so this also checks what absent optional keys read
  // as.
  EXPECT_EQ(*minimal, (ArchiveInfo{.id = "U@2024-01-02_030405",
                                   .udid = "U",
                                   .timestamp = "2024-01-02_030405",
                                   .created_ms = -5,
                                   .message_count = 10,
                                   .file_count = 3,
                                   .total_bytes = 400}));
  // The optional keys come first here, so the order of keys must not matter. A null count reads
  // the same as an absent one.
  const auto full = parse_archive_info(
      R"({"connected":true,"location":"/r","encrypted":true,"conversation_count":2,"visible_message_count":null,"extra":{"a":[1]},)" +
      required_fields + "}");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->conversation_count, 2);
  EXPECT_EQ(full->visible_message_count, std::nullopt);
  EXPECT_TRUE(full->encrypted);
  EXPECT_EQ(full->location, "/r");
  EXPECT_TRUE(full->connected);
  // Only the twelve fields may not repeat: an unknown key may, at any depth and with any value.
  for (const std::string& text : {"{" + required_fields + R"(,"extra":{"a":1,"a":2}})",
                                  "{" + required_fields + R"(,"x":1,"x":[2],"x":{"id":1,"id":2}})"}) {
    EXPECT_EQ(parse_archive_info(text), minimal) << text;
  }

  // Whole-valued numbers such as 1.0 and 1e2 are refused because counts must be written as plain
  // integers. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
  const std::string broken[] = {
      R"({"udid":"U","timestamp":"T","created_ms":1,"message_count":1,"file_count":1,"total_bytes":1})",  // no id
      "{" + required_fields + R"(,"encrypted":null})",
      "{" + required_fields + R"(,"location":null})",
      "{" + required_fields + R"(,"conversation_count":1.0})",
      "{" + required_fields + R"(,"conversation_count":1e2})",
      "{" + required_fields + R"(,"conversation_count":9223372036854775808})",
      "{" + required_fields + R"(,"id":"again"})",
      "{" + required_fields + "} x",
      R"({"id":"U@T","udid":"U","timestamp":"T","created_ms":1,"message_count":1,"file_count":-1,"total_bytes":1})",
      "[" + required_fields + "]",
  };
  for (const auto& text : broken) EXPECT_FALSE(parse_archive_info(text)) << text;
}

TEST(ArchiveInfo, Encodings) {
  const ArchiveInfo info{.id = "U@T",
                         .udid = "U",
                         .timestamp = "T",
                         .created_ms = 1,
                         .message_count = 2,
                         .file_count = 3,
                         .total_bytes = 4,
                         .location = "C:\\x"};
  // Unset counts are written as null, while an unset device name gets no key at all.
  EXPECT_EQ(
      to_compact_json(info),
      R"({"id":"U@T","udid":"U","timestamp":"T","created_ms":1,"message_count":2,"conversation_count":null,)"
      R"("visible_message_count":null,"file_count":3,"total_bytes":4,"encrypted":false,"location":"C:\\x","connected":false})");
  const std::string pretty = to_pretty_json(info);
  EXPECT_EQ(pretty,
            "{\n  \"id\": \"U@T\",\n  \"udid\": \"U\",\n  \"timestamp\": \"T\",\n  \"created_ms\": 1,\n  "
            "\"message_count\": 2,\n"
            "  \"conversation_count\": null,\n  \"visible_message_count\": null,\n  \"file_count\": 3,\n  "
            "\"total_bytes\": 4,\n"
            "  \"encrypted\": false,\n  \"location\": \"C:\\\\x\",\n  \"connected\": false\n}");
  EXPECT_EQ(parse_archive_info(pretty), info);
  EXPECT_EQ(parse_archive_info(to_compact_json(info)), info);
}

class BackfillArchiveCounts : public StorageTest {
 protected:
  void SetUp() override {
    const fs::path root = folder("root");
    write_settings(R"({"locations":[")" + root.string() + R"("],"default_location":")" + root.string() + R"("})");
    // The folders below "archives" mirror the identifier: U@2024-01-02_030405 is the udid, then
    // the timestamp.
    archive_dir = root / "archives" / "U" / "2024-01-02_030405";
    fs::create_directories(archive_dir);
  }
  // Call write_archive_json first: SetUp makes only the folder, and the result is dereferenced
  // directly.
  std::string archive_json() const { return *util::read_file(archive_dir / "archive.json"); }
  // A failed ASSERT here leaves only this helper, not the calling test.
  void write_archive_json(const std::string& text) const {
    ASSERT_TRUE(util::write_file_atomic(archive_dir / "archive.json", text));
  }
  fs::path archive_dir;
};

TEST_F(BackfillArchiveCounts, FillsMissingCountsAndDropsUnknownKeys) {
  write_archive_json("{" + required_fields + R"(,"conversation_count":4,"note":"x"})");
  // One missing count is enough for both to be written: the stored 4 becomes 7, and the absent
  // visible count becomes 99.
  backfill_archive_counts(app(), "U@2024-01-02_030405", 7, 99);
  auto info = parse_archive_info(archive_json());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->conversation_count, 7);
  EXPECT_EQ(info->visible_message_count, 99);
  EXPECT_EQ(info->created_ms, -5);
  EXPECT_EQ(archive_json(), to_pretty_json(*info));
  EXPECT_EQ(archive_json().find("note"), std::string::npos);
}

TEST_F(BackfillArchiveCounts, LeavesCompleteOrBrokenFilesAlone) {
  // The second text lacks both counts but does not parse because of the repeated key, so it must
  // be left alone too.
  const std::string files[] = {
      "{" + required_fields + R"(,"conversation_count":4,"visible_message_count":5})",
      "{" + required_fields + R"(,"total_bytes":1})",  // a key given twice
      "not json",
  };
  for (const auto& text : files) {
    write_archive_json(text);
    backfill_archive_counts(app(), "U@2024-01-02_030405", 7, 99);
    // The comparison is byte for byte, so even a reformatting of the complete record would fail.
    EXPECT_EQ(archive_json(), text);
  }
  // Identifiers that name no archive change nothing and report nothing.
  write_archive_json("{" + required_fields + "}");
  // The stored record lacks both counts, so it would visibly change if either identifier were
  // resolved to it.
  backfill_archive_counts(app(), "U@1999-01-01_000000", 7, 99);
  backfill_archive_counts(app(), "U@../x", 7, 99);
  EXPECT_EQ(archive_json(), "{" + required_fields + "}");
}

}  // namespace
}  // namespace vlm::archive
