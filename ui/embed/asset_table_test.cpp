// The compiled-in table against the page build it was made from.
#include "asset_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using vlm::assets::all_assets;
using vlm::assets::decompress;
using vlm::assets::find_asset;

namespace {

// Must be the folder the table was generated from, since the tests compare the two file by file.
const fs::path dist{VLM_UI_DIST};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The root-relative paths in src="/..." and href="/..." attributes.
std::vector<std::string> references_in(const std::string& html) {
  std::vector<std::string> found;
  for (const std::string attribute : {"src=\"/", "href=\"/"}) {
    // The pattern includes the opening quote and slash, so src="/assets/a.js" yields
    // "assets/a.js", the form in which the table stores paths.
    for (auto at = html.find(attribute); at != std::string::npos; at = html.find(attribute, at + 1)) {
      const auto begin = at + attribute.size();
      found.push_back(html.substr(begin, html.find('"', begin) - begin));
    }
  }
  return found;
}

// A missing asset and a failed decompression both come back as an empty string, so callers must
// rule out empty before trusting a search that finds nothing.
std::string page(std::string_view path) {
  const auto* asset = find_asset(path);
  if (asset == nullptr) return {};
  return decompress(*asset).value_or("");
}

}  // namespace

TEST(AssetTable, HoldsEveryBuiltFileByteForByte) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = entry.path().lexically_relative(dist).generic_string();
    const auto* asset = find_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    const auto plain = decompress(*asset);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, read_file(entry.path())) << path;
    EXPECT_EQ(asset->raw_size, plain->size());
  }
  // The loop shows that every built file has an entry; equal counts then rule out entries with no
  // file behind them.
  EXPECT_EQ(all_assets().size(), files);
  EXPECT_TRUE(std::ranges::is_sorted(all_assets(), {}, &vlm::assets::EmbeddedAsset::path));
}

TEST(AssetTable, ContentTypesFollowExtensions) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},  {".svg", "image/svg+xml"},
  };
  std::size_t checked = 0;
  for (const auto& asset : all_assets()) {
    for (const auto& [extension, type] : expected) {
      if (!asset.path.ends_with(extension)) continue;
      EXPECT_EQ(asset.content_type, type) << asset.path;
      ++checked;
    }
  }
  // None of the listed extensions is a suffix of another, so an asset counts at most once.
  // Equality therefore means every asset has a listed extension, and a build that gains, say, a
  // .woff2 file fails here until its pair is added.
  EXPECT_EQ(checked, all_assets().size());
}

TEST(AssetTable, LooksUpExactPathsOnly) {
  EXPECT_NE(find_asset("index.html"), nullptr);
  EXPECT_NE(find_asset("splashscreen.html"), nullptr);
  EXPECT_EQ(find_asset("/index.html"), nullptr);
  EXPECT_EQ(find_asset("index"), nullptr);
  EXPECT_EQ(find_asset("INDEX.HTML"), nullptr);
  EXPECT_EQ(find_asset(""), nullptr);
  EXPECT_EQ(find_asset("assets/../index.html"), nullptr);
}

TEST(AssetTable, EveryFileThePagesReferToIsInTheTable) {
  for (const auto* name : {"index.html", "splashscreen.html"}) {
    const std::string html = page(name);
    ASSERT_FALSE(html.empty()) << name;
    const auto references = references_in(html);
    EXPECT_FALSE(references.empty()) << name;
    for (const auto& reference : references) {
      EXPECT_NE(find_asset(reference), nullptr) << name << " refers to " << reference;
    }
  }
}

TEST(AssetTable, SplashPageRunsNoScriptAndShowsTheVersion) {
  const std::string splash = page("splashscreen.html");
  // This also holds for an empty string, so it is the version check below that fails when the page
  // is missing.
  EXPECT_EQ(splash.find("<script"), std::string::npos);
  EXPECT_NE(splash.find(">v" VLM_PAGE_VERSION "<"), std::string::npos);
}

TEST(AssetTable, CorruptDataIsReportedNotServed) {
  const auto* original = find_asset("index.html");
  ASSERT_NE(original, nullptr);
  // Copies only the entry: its data pointer still refers to the table's bytes, and the size
  // changes leave the table untouched.
  auto truncated = *original;
  truncated.size /= 2;
  EXPECT_FALSE(decompress(truncated).has_value());
  auto wrong_size = *original;
  // The stream itself is intact and decodes fully, but ends one byte short of the claimed size, so
  // only the size comparison in decompress can reject it.
  wrong_size.raw_size += 1;
  EXPECT_FALSE(decompress(wrong_size).has_value());
}
