// SipHash-1-3 against values computed independently: a Python transcription of the algorithm as the
// SipHash paper describes it (rounds as parameters), which first reproduces the paper's published
// SipHash-2-4 vectors and the well-known zero-key SipHash-1-3 value of the empty message, then
// gives the 1-3 values below for the reference vector layout (key 00..0f, message 00..n-1).

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "messages/search_index.hpp"
#include "util/siphash.hpp"

namespace {

using vlm::util::siphash_1_3;
using vlm::util::SipHashKey;

constexpr std::array<std::uint64_t, 64> reference_vectors_1_3 = {
    0xabac0158050fc4dc, 0xc9f49bf37d57ca93, 0x82cb9b024dc7d44d, 0x8bf80ab8e7ddf7fb, 0xcf75576088d38328,
    0xdef9d52f49533b67, 0xc50d2b50c59f22a7, 0xd3927d989bb11140, 0x369095118d299a8e, 0x25a48eb36c063de4,
    0x79de85ee92ff097f, 0x70c118c1f94dc352, 0x78a384b157b4d9a2, 0x306f760c1229ffa7, 0x605aa111c0f95d34,
    0xd320d86d2a519956, 0xcc4fdd1a7d908b66, 0x9cf2689063dbd80c, 0x8ffc389cb473e63e, 0xf21f9de58d297d1c,
    0xc0dc2f46a6cce040, 0xb992abfe2b45f844, 0x7ffe7b9ba320872e, 0x525a0e7fdae6c123, 0xf464aeb267349c8c,
    0x45cd5928705b0979, 0x3a3e35e3ca9913a5, 0xa91dc74e4ade3b35, 0xfb0bed02ef6cd00d, 0x88d93cb44ab1e1f4,
    0x540f11d643c5e663, 0x2370dd1f8c21d1bc, 0x81157b6c16a7b60d, 0x4d54b9e57a8ff9bf, 0x759f12781f2a753e,
    0xcea1a3bebf186b91, 0x2cf508d3ada26206, 0xb6101c2da3c33057, 0xb3f47496ae3a36a1, 0x626b57547b108392,
    0xc1d2363299e41531, 0x667cc1923f1ad944, 0x65704ffec8138825, 0x24f280d1c28949a6, 0xc2ca1cedfaf8876b,
    0xc2164bfc9f042196, 0xa16e9c9368b1d623, 0x49fb169c8b5114fd, 0x9f3143f8df074c46, 0xc6fdaf2412cc86b3,
    0x7eaf49d10a52098f, 0x1cf313559d292f9a, 0xc44a30dda2f41f12, 0x36fae98943a71ed0, 0x318fb34c73f0bce6,
    0xa27abf3670a7e980, 0xb4bcc0db243c6d75, 0x23f8d852fdb71513, 0x8f035f4da67d8a08, 0xd89cd0e5b7e8f148,
    0xf6f4e6bcf7a644ee, 0xaec59ad80f1837f2, 0xc3b2f6154b6694e0, 0x9d199062b7bbb3a8,
};

TEST(SipHash13, ReferenceVectorsOfEveryLengthUpToSixtyThree) {
  SipHashKey key{};
  std::iota(key.begin(), key.end(), std::uint8_t{0});
  std::vector<std::uint8_t> message(64);
  std::iota(message.begin(), message.end(), std::uint8_t{0});
  for (std::size_t length = 0; length < reference_vectors_1_3.size(); ++length) {
    EXPECT_EQ(siphash_1_3(std::span(message.data(), length), key), reference_vectors_1_3[length])
        << "message length " << length;
  }
}

TEST(SipHash13, ZeroKey) {
  struct Case {
    std::string_view message;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 0xd1fba762150c532c},
      {"siphash", 0x8264ceeccb16bcbe},
      {"\xff", 0x30406ea523c53def},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash_1_3(c.message), c.expected) << c.message;
}

// The index of a plain backup is named by the hash of the source path and a 0xFF byte.
TEST(SipHash13, NamesThePlainIndexFile) {
  const std::filesystem::path source = "/backups/00008030-001A2B3C4D5E6F70/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
  EXPECT_EQ(vlm::messages::plain_index_path("/cache", source), std::filesystem::path("/cache/c50be4ea95e9aab7.db"));
  // Sixteen digits always, leading zeros kept.
  const auto name = vlm::messages::plain_index_path("/cache", "/x").filename().string();
  EXPECT_EQ(name.size(), 19u);
}

}  // namespace
