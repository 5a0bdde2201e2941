// The summary store's pieces on their own: the key derivation against an HMAC computed here, the
// record reading rule, the compact file bytes, damaged sealed files and a failing random source.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "ai/summary_store.hpp"
#include "support/files.hpp"
#include "support/temp_tree.hpp"
#include "util/json.hpp"

namespace vlm::ai {
namespace {

namespace fs = std::filesystem;
using vlm::testing::read_bytes;
using vlm::testing::TempTree;
using vlm::testing::text_of;
using vlm::testing::write_file;

// Every byte of the key is the same, so a test can name a whole key by its fill byte and
// expected_key_hex can rebuild the 32 bytes from that one value.
backup::ClassKey filled_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return backup::ClassKey(bytes);
}

// Two lower-case digits per byte with the leading zero kept, so 0x0a gives "0a" and a 32-byte key
// gives 64 characters.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

// The derivation written out independently: entries in the given order, HMAC from OpenSSL.
std::string expected_key_hex(const std::vector<std::pair<std::uint32_t, std::uint8_t>>& ordered_entries) {
  // Each entry adds 36 bytes: the class as four bytes, highest first, then its 32 key bytes, with
  // no count or separator between entries. Class 11 with fill 0xbb gives 00 00 00 0b and then bb
  // 32 times.
  std::vector<std::uint8_t> message;
  for (const auto& [protection_class, fill] : ordered_entries) {
    message.push_back(static_cast<std::uint8_t>(protection_class >> 24));
    message.push_back(static_cast<std::uint8_t>(protection_class >> 16));
    message.push_back(static_cast<std::uint8_t>(protection_class >> 8));
    message.push_back(static_cast<std::uint8_t>(protection_class));
    message.insert(message.end(), 32, fill);
  }
  const std::string label = "velmarinth.ai-summary-key.v1";
  std::uint8_t out[32];
  unsigned int length = 0;
  // The label is the HMAC key and the class entries are the message; swapping the two would give
  // another result. The label's size leaves out the terminating zero, and SHA-256 sets length to
  // 32.
  HMAC(EVP_sha256(), label.data(), static_cast<int>(label.size()), message.data(), message.size(), out, &length);
  return hex({out, length});
}

TEST(SummaryKey, DerivationOrdersEntriesByUnsignedClass) {
  // The class keys come as a map, so only the order of the hash input is in question: by class as
  // an unsigned number, never as text or as a signed one.
  struct Case {
    const char* name;
    // Listed in the order the hash must take the entries, because expected_key_hex walks this list
    // as it stands and does no sorting of its own.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> hashed_order;
  };
  // The pairs are picked so that a wrong ordering shows. As text "11" would come before "4"; as
  // signed 32-bit numbers 2147483648 would be negative and come before 7, and 0xffffffff would be
  // -1 and come before 0.
  const Case cases[] = {
      {"one class", {{3, 0x33}}},
      {"three classes", {{1, 0x11}, {2, 0x22}, {3, 0x33}}},
      {"11 after 4, not as text", {{4, 0x44}, {11, 0xbb}}},
      {"high bit set comes last", {{7, 0x77}, {2147483647u, 0x7f}, {2147483648u, 0x80}}},
      {"largest class", {{0, 0x00}, {0xffffffffu, 0xff}}},
  };
  for (const auto& c : cases) {
    backup::ClassKeys keys;
    for (const auto& [protection_class, fill] : c.hashed_order) keys.emplace(protection_class, filled_key(fill));
    EXPECT_EQ(hex(derive_summary_key(keys).bytes), expected_key_hex(c.hashed_order)) << c.name;
  }

  // Pinned, so the label cannot change without this line changing too: files written under one
  // label open only under it.
  backup::ClassKeys keys;
  // Put in from the highest class to the lowest, so hashing in insertion order would not give the
  // pinned value; the message has to run 4, 11, 2147483648.
  keys.emplace(2147483648u, filled_key(0x80));
  keys.emplace(11, filled_key(11));
  keys.emplace(4, filled_key(4));
  EXPECT_EQ(hex(derive_summary_key(keys).bytes), "baa14e392ce26f259ccda2c6a1b406a39a4cdc99d17ff727b69467284fb06540");
}

// A record built member by member, so a test can repeat a key the JSON reader would never let through.
Json object_with_members(const std::vector<std::pair<std::string, Json>>& members) {
  Json object = Json::object();
  // The object type is a vector of pairs underneath. Its own insertion looks for an existing key
  // first, while emplace_back through the base reference appends without looking, so a second
  // `chat_id` stays in.
  auto& storage = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
  for (const auto& [key, value] : members) storage.emplace_back(key, value);
  return object;
}

TEST(PersistedSummaryReading, OneRuleForArgumentAndFile) {
  // Negative values are accepted in both integer fields, and the unknown field `extra` is passed
  // over rather than refused.
  const auto valid =
      util::parse_json(R"({"chat_id":-5,"text":"t","engine_label":"e","cloud":true,"generated_at":-1,"extra":[1.5]})");
  ASSERT_TRUE(valid);
  const auto decoded = decode_persisted_summary(*valid);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (PersistedSummary{-5, "t", "e", true, -1}));

  struct Case {
    const char* json;
    const char* error;
  };
  // The integer cases sit just past the 64-bit limits. 9223372036854775808 still fits an unsigned
  // number, so it is reported as an integer with an invalid value, while -9223372036854775809 fits
  // no integer type and is reported as floating point. 1e3 is refused although it is whole, and an
  // array is refused even with the right values in field order.
  const Case refused[] = {
      {R"({"text":"t","engine_label":"e","cloud":true,"generated_at":1})", "missing field `chat_id`"},
      {R"({"chat_id":1,"text":"t","engine_label":"e","cloud":true})", "missing field `generated_at`"},
      {R"({"chat_id":1.5,"text":"t","engine_label":"e","cloud":true,"generated_at":1})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"chat_id":1,"text":"t","engine_label":"e","cloud":true,"generated_at":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"chat_id":9223372036854775808,"text":"t","engine_label":"e","cloud":true,"generated_at":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"chat_id":1,"text":"t","engine_label":"e","cloud":true,"generated_at":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"chat_id":1,"text":7,"engine_label":"e","cloud":true,"generated_at":1})",
       "invalid type: integer `7`, expected a string"},
      {R"({"chat_id":1,"text":"t","engine_label":"e","cloud":"yes","generated_at":1})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"([1,"t","e",true,1])", "invalid type: sequence, expected struct PersistedSummary"},
  };
  for (const auto& c : refused) {
    const auto parsed = util::parse_json(c.json);
    // The text has to be valid JSON, so that the refusal below comes from decode_persisted_summary
    // and not from the parser.
    ASSERT_TRUE(parsed) << c.json;
    const auto result = decode_persisted_summary(*parsed);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
  }

  // All five fields are present and well typed, which leaves the second `chat_id` as the only
  // ground for refusal.
  const auto repeated = object_with_members(
      {{"chat_id", 1}, {"text", "t"}, {"engine_label", "e"}, {"cloud", true}, {"generated_at", 1}, {"chat_id", 2}});
  ASSERT_FALSE(decode_persisted_summary(repeated));
  EXPECT_EQ(decode_persisted_summary(repeated).error(), "duplicate field `chat_id`");

  // The file: white space around the array only, and a repeated key at any depth is refused.
  const std::string record = R"({"chat_id":1,"text":"t","engine_label":"e","cloud":false,"generated_at":2})";
  EXPECT_TRUE(parse_summaries(" \n[" + record + "]\t\r\n"));
  EXPECT_TRUE(parse_summaries("[]"));
  EXPECT_FALSE(parse_summaries("[" + record + "]x"));
  EXPECT_FALSE(parse_summaries("[" + record + "][]"));
  EXPECT_FALSE(parse_summaries(record));
  EXPECT_FALSE(
      parse_summaries(R"([{"chat_id":1,"chat_id":1,"text":"t","engine_label":"e","cloud":false,"generated_at":2}])"));
  // One bad element refuses the whole list; the good record before it is not returned alone.
  EXPECT_FALSE(parse_summaries("[" + record + ",1]"));
  // A crafted nest is refused at its depth, which the store never writes.
  EXPECT_EQ(parse_summaries(std::string(1'000'000, '[') + std::string(1'000'000, ']')).error(),
            "the document nests deeper than 8 levels");
}

TEST(SummaryFile, CompactBytesWithTheFileEscapes) {
  // The lowest 64-bit value is written as a subtraction because the minus sign is not part of a
  // literal, and 9223372036854775808 by itself does not fit a signed 64-bit type.
  const SummaryList list = {
      {-9223372036854775807 - 1, "q\" b\\ s/ \b\t\n\f\r \x01\x1f\x7f \xc3\xa9 \xf0\x9f\x8e\x89",
       "Engine \xe2\x80\x94 x", false, 9223372036854775807},
  };
  const auto bytes = encode_summaries(list);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "[{\"chat_id\":-9223372036854775808,\"text\":\"q\\\" b\\\\ s/ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f "
            "\xc3\xa9 \xf0\x9f\x8e\x89\",\"engine_label\":\"Engine \xe2\x80\x94 x\",\"cloud\":false,"
            "\"generated_at\":9223372036854775807}]");
  const auto back = parse_summaries(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

// The test framework builds a new fixture for each test, so every test starts with its own folder
// and no file left by another.
class SealedSummaryFile : public ::testing::Test {
 protected:
  SealedSummaryFile() { key.bytes.fill(0x5a); }

  fs::path sealed_file() const { return tree.path() / "ai-summaries.enc"; }
  // Directory iteration has no set order, so the names are sorted before comparing. Listing the
  // whole folder also reveals any stray file a save leaves beside the sealed one.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tree.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempTree tree{"vlm-summary-store"};
  SummaryKey key;
  const SummaryList list = {{5, "five", "Engine", true, 1}, {7, "seven", "Engine", false, 2}};
};

TEST_F(SealedSummaryFile, DamagedFilesLoadAsEmpty) {
  ASSERT_TRUE(save_summaries(tree.path(), key, list));
  const std::string good = text_of(read_bytes(sealed_file()));
  ASSERT_EQ(load_summaries(tree.path(), key), list);
  // A plain backup's file in the same folder is a different file.
  EXPECT_TRUE(load_summaries(tree.path(), std::nullopt).empty());

  // These are prefixes of a good file: nothing, 11 bytes, each length from 12 through 27, and
  // further down the whole file less its last byte.
  std::vector<std::pair<std::string, std::string>> damaged = {{"empty", ""}, {"11 bytes", good.substr(0, 11)}};
  for (std::size_t size = 12; size <= 27; ++size)
    damaged.emplace_back(fmt::format("{} bytes", size), good.substr(0, size));
  damaged.emplace_back("tag cut short", good.substr(0, good.size() - 1));
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{11}, std::size_t{12}, good.size() / 2, good.size() - 16, good.size() - 1}) {
    std::string flipped = good;
    // XOR with 1 changes the byte whatever its value, and the length stays the same, so these
    // cases must be caught by content and not by size.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    damaged.emplace_back(fmt::format("byte {} flipped", at), flipped);
  }
  for (const auto& [name, bytes] : damaged) {
    write_file(sealed_file(), bytes);
    EXPECT_TRUE(load_summaries(tree.path(), key).empty()) << name;
  }

  SummaryKey other;
  other.bytes.fill(0xa5);
  // The undamaged bytes go back first, so the different key is the only reason left for an empty
  // result.
  write_file(sealed_file(), good);
  EXPECT_TRUE(load_summaries(tree.path(), other).empty());
}

TEST_F(SealedSummaryFile, FailingRandomSourceWritesNothing) {
  ASSERT_TRUE(save_summaries(tree.path(), key, list));
  const auto before = read_bytes(sealed_file());
  // The list differs from the saved one, so a write that went through despite the failure would
  // change the file and show in the byte comparison.
  const auto saved = save_summaries(tree.path(), key, {list.front()}, [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "summaryEncryptFailed");
  EXPECT_EQ(read_bytes(sealed_file()), before);
  // The old file must be the only entry, so a failed save leaves no partial or temporary file
  // behind.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"ai-summaries.enc"});

  // Without a file there is still none afterwards.
  fs::remove(sealed_file());
  EXPECT_FALSE(save_summaries(tree.path(), key, list, [](std::span<std::uint8_t>) { return false; }));
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(SealedSummaryFile, EmptyListRemovesTheFile) {
  EXPECT_TRUE(save_summaries(tree.path(), key, {}));  // no file: nothing to remove
  ASSERT_TRUE(save_summaries(tree.path(), key, list));
  ASSERT_TRUE(save_summaries(tree.path(), key, {}));
  // An empty folder shows that saving an empty list deletes the earlier file instead of sealing an
  // empty array in its place.
  EXPECT_TRUE(folder_entries().empty());
}

}  // namespace
}  // namespace vlm::ai
