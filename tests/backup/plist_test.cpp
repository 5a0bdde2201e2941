// Property lists a crafted backup could hold: strings with NUL, nesting beyond any real metadata,
// cycles and shared references that libplist would expand without bound. Each is an error, and
// legitimate documents of the same shapes at sane sizes still parse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/plist.hpp"
#include "backup/plist_shape.hpp"
#include "backup_test_support.hpp"

namespace vlm::backup {
namespace {

using testing::BinaryPlistWriter;
using testing::Bytes;

Bytes nested_binary_arrays(std::size_t depth) {
  BinaryPlistWriter writer;
  // Object i holds object i + 1; written from the innermost out.
  std::uint32_t last = writer.array({});
  for (std::size_t i = 1; i < depth; ++i) last = writer.array({last});
  return writer.write(last);
}

// Each level holds the level below twice: 2^levels nodes once built.
Bytes doubling_binary_arrays(std::size_t levels) {
  BinaryPlistWriter writer;
  std::uint32_t last = writer.ascii(std::string(64, 'x'));
  for (std::size_t i = 0; i < levels; ++i) last = writer.array({last, last});
  return writer.write(last);
}

std::expected<PlistDocument, std::string> parse(const Bytes& bytes) { return PlistDocument::parse(bytes); }
std::expected<PlistDocument, std::string> parse(const std::string& text) {
  return PlistDocument::parse(testing::bytes_of(text));
}

// libplist asserts (aborts the process) when a UTF-16 string holding U+0000 is read as text.
TEST(Plist, AStringHoldingNulIsNoText) {
  BinaryPlistWriter writer;
  const auto key = writer.ascii("Product Version");
  const auto crafted = writer.utf16(std::u16string(u"17\u0000.5", 5));
  const auto ascii_key = writer.ascii("Build Version");
  const auto ascii_crafted = writer.ascii(std::string("21\0F", 4));
  const auto plain_key = writer.ascii("Device Name");
  const auto plain = writer.utf16(u"Phone \u00e9");
  const auto document =
      parse(writer.write(writer.dict({{key, crafted}, {ascii_key, ascii_crafted}, {plain_key, plain}})));
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->root().get("Product Version").text(), std::nullopt);
  EXPECT_EQ(document->root().get("Device Name").text(), "Phone \u00e9");
  // libplist cuts an ASCII string at its NUL itself; whatever it keeps holds none.
  const auto ascii = document->root().get("Build Version").text();
  EXPECT_TRUE(!ascii || ascii->find('\0') == std::string::npos);
}

// libplist turns a UTF-16 U+0000 in a key into a NUL inside the key's text, then asserts (aborts
// the process) when any walk of the dictionary reads that key. Such a document is refused with a
// sentence wherever the key lies; the same string as a value is only no text, and keys of any
// other text are read whole.
TEST(Plist, ADictionaryKeyHoldingNulRefusesTheDocument) {
  const std::string refused = "the property list has a dictionary key holding a NUL character";
  struct Case {
    const char* name;
    Bytes bytes;
    bool parses;
  };
  std::vector<Case> cases;
  {
    BinaryPlistWriter writer;
    const auto key = writer.utf16(std::u16string(u"ec\u0000", 3));
    cases.push_back({"at the root", writer.write(writer.dict({{key, writer.ascii("v")}})), false});
  }
  {
    BinaryPlistWriter writer;
    const auto key = writer.utf16(std::u16string(u"\u0000", 1));
    const auto inner = writer.dict({{key, writer.ascii("v")}});
    const auto list = writer.array({writer.ascii("a"), inner});
    cases.push_back({"nested in an array", writer.write(writer.dict({{writer.ascii("rp"), list}})), false});
  }
  {
    // One object, a value first and a key after: its use as a key refuses it.
    BinaryPlistWriter writer;
    const auto shared = writer.utf16(std::u16string(u"o\u0000t", 3));
    const auto inner = writer.dict({{shared, writer.ascii("v")}});
    cases.push_back({"a value used again as a key",
                     writer.write(writer.dict({{writer.ascii("a"), shared}, {writer.ascii("b"), inner}})), false});
  }
  {
    // A lone lead surrogate before it: libplist still writes the NUL.
    BinaryPlistWriter writer;
    const auto key = writer.utf16(std::u16string(u"\xD800\u0000", 2));
    cases.push_back({"after a lone surrogate", writer.write(writer.dict({{key, writer.ascii("v")}})), false});
  }
  {
    BinaryPlistWriter writer;
    const auto value = writer.utf16(std::u16string(u"o\u0000t", 3));
    cases.push_back({"as a value only", writer.write(writer.dict({{writer.ascii("otr"), value}})), true});
  }
  {
    BinaryPlistWriter writer;
    const auto key = writer.utf16(u"caf\u00e9 \U0001F600");
    cases.push_back({"a UTF-16 key without one", writer.write(writer.dict({{key, writer.ascii("v")}})), true});
  }
  for (const auto& c : cases) {
    const auto document = parse(c.bytes);
    if (c.parses) {
      ASSERT_TRUE(document) << c.name << ": " << document.error();
      for (const auto& [key, value] : document->root().entries()) {
        EXPECT_EQ(key.find('\0'), std::string::npos) << c.name;
        EXPECT_FALSE(value.is_null()) << c.name;
      }
    } else {
      ASSERT_FALSE(document) << c.name;
      EXPECT_EQ(document.error(), refused) << c.name;
    }
  }
  const auto keys = parse(cases.back().bytes)->root().entries();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].first, "caf\u00e9 \U0001F600");
  // XML can spell no NUL in a key: libplist refuses the character reference.
  EXPECT_FALSE(parse(std::string("<plist><dict><key>a&#0;b</key><string>v</string></dict></plist>")));
}

TEST(Plist, NestingIsBoundedBeforeLibplistSeesIt) {
  const PlistShapeLimits limits;
  struct Case {
    const char* name;
    std::expected<PlistDocument, std::string> result;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"binary at the limit", parse(nested_binary_arrays(limits.max_depth)), nullptr},
      {"binary one deeper", parse(nested_binary_arrays(limits.max_depth + 1)), "nests too deeply"},
      {"binary 200,000 deep", parse(nested_binary_arrays(200'000)), "nests too deeply"},
      {"XML at the limit", parse(testing::nested_xml_arrays(limits.max_depth)), nullptr},
      {"XML one deeper", parse(testing::nested_xml_arrays(limits.max_depth + 1)), "nests too deeply"},
      {"XML 200,000 deep", parse(testing::nested_xml_arrays(200'000)), "nests too deeply"},
      // Unbalanced tags would let a counter be talked down.
      {"XML closing what is not open",
       parse(std::string("<plist></array></array><array><array></array></array></plist>")), "not a valid XML"},
      {"XML nesting hidden in a comment is no nesting",
       parse("<plist><!-- " + std::string(10'000, '<') + " --><array/></plist>"), nullptr},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      EXPECT_TRUE(c.result) << c.name << ": " << c.result.error();
    } else {
      ASSERT_FALSE(c.result) << c.name;
      EXPECT_NE(c.result.error().find(c.error), std::string::npos) << c.name << ": " << c.result.error();
    }
  }
}

TEST(Plist, BinaryReferencesAreCheckedForCyclesAndExpansion) {
  BinaryPlistWriter cyclic;
  const auto first = cyclic.array({});
  const auto second = cyclic.array({first});
  cyclic.set_array(first, {second});
  const auto cycle = parse(cyclic.write(first));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error(), "not a valid binary property list");

  BinaryPlistWriter self;
  const auto loop = self.array({});
  self.set_array(loop, {loop});
  EXPECT_FALSE(parse(self.write(loop)));

  // 2^30 nodes from 31 objects: refused; a few shared references are fine.
  const auto bomb = parse(doubling_binary_arrays(30));
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error(), "the property list expands too large");
  const auto shared = parse(doubling_binary_arrays(8));
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared->root().array_size(), 2u);

  BinaryPlistWriter dangling;
  const auto holder = dangling.array({7});
  EXPECT_FALSE(parse(dangling.write(holder)));
}

}  // namespace
}  // namespace vlm::backup
