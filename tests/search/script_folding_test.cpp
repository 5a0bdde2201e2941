// Search across scripts as their readers write them: one table of texts and queries
// (folding-cases.json) that the page's highlight test reads too, searched with and without the
// index through the command's body; and the page's case-folding table checked against ICU.

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "messages/search_text.hpp"
#include "search_test_support.hpp"
#include "support/headless_host.hpp"
#include "util/json.hpp"

namespace vlm::search_testing {
namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The table: every text is a message of one chat (ids 1, 2, … in table order); each query names the
// texts it finds.
struct FoldingCases {
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::set<std::int64_t>>> queries;
};

FoldingCases folding_cases() {
  auto json = util::parse_json(read_file(VLM_FOLDING_CASES));
  if (!json) throw std::runtime_error("folding-cases.json: " + json.error());
  FoldingCases cases;
  for (const auto& text : json->at("texts")) cases.texts.push_back(text.get<std::string>());
  for (const auto& query : json->at("queries")) {
    std::set<std::int64_t> ids;
    for (const auto& [index, shown] : query.at("hits").items()) ids.insert(std::stoll(index) + 1);
    cases.queries.emplace_back(query.at("query").get<std::string>(), std::move(ids));
  }
  return cases;
}

TEST(ScriptFolding, EveryQueryFindsItsTextsWithAndWithoutTheIndex) {
  const FoldingCases cases = folding_cases();
  ASSERT_FALSE(cases.queries.empty());
  SearchSandbox sandbox;
  fixtures::SmsDbDescription db;
  db.chats = {{.id = 1, .participants = {"+15550001"}}};
  for (std::size_t i = 0; i < cases.texts.size(); ++i) {
    const auto id = static_cast<std::int64_t>(i) + 1;
    db.messages.push_back(text_message(id, 1, cases.texts[i], 1000 + id, "+15550001"));
  }
  sandbox.write_backup(db);
  testing::HeadlessApp app = testing::HeadlessApp::create();
  for (const auto& [threshold, mode] : {std::pair{"9223372036854775807", "scan"}, std::pair{"0", "index"}}) {
    const ScopedEnv env("VELMARINTH_FTS_MIN", threshold);
    for (const auto& [query, expected] : cases.queries) {
      auto hits = messages::search_messages(app.handle, SearchSandbox::udid, query, {});
      ASSERT_TRUE(hits) << hits.error();
      std::set<std::int64_t> ids;
      for (const auto& hit : *hits) ids.insert(hit.message_id);
      EXPECT_EQ(ids, expected) << mode << ": " << query;
    }
  }
  EXPECT_EQ(file_names(sandbox.search_cache()).size(), 1u);
  app.runtime->shutdown();
}

// Folding the parts of a text one by one gives what folding it whole gives, wherever a part ends
// before a character that no mark follows: the page folds piece by piece to map its spans back.
TEST(ScriptFolding, FoldsAsTheRulesSay) {
  const std::pair<std::string_view, std::string_view> folds[] = {
      {"Caf\u00E9", "cafe"},
      {"Cafe\u0301", "cafe"},
      {"STRA\u1E9EE stra\u00DFe", "strasse strasse"},
      {"\u0391\u03B8\u03AE\u03BD\u03B1 \u03A3\u039F\u03A6\u039F\u03A3 \u03C3\u03BF\u03C6\u03CC\u03C2",
       "\u03B1\u03B8\u03B7\u03BD\u03B1 \u03C3\u03BF\u03C6\u03BF\u03C3 \u03C3\u03BF\u03C6\u03BF\u03C3"},
      {"\u0645\u064E\u0631\u0652\u062D\u064E\u0628\u064B\u0627", "\u0645\u0631\u062D\u0628\u0627"},
      {"\u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD", "\u05E9\u05DC\u05D5\u05DD"},
      {"\uFB01 \uFF21\uFF22 \u2460 \u00A0", "fi ab 1  "},
      {"I\u2019m \u201Cyes\u201D \u0130stanbul", "i'm \"yes\" istanbul"},
      // Marks stacked on one letter, in either order, precomposed or not; shadda with fatha.
      {"e\u0323\u0301 \u1EB9\u0301 \u1EC7 \u01D8", "e e e u"},
      {"\u0634\u064E\u0651\u0627", "\u0634\u0627"},
      // Sound marks and vowel signs are spelling, not accents.
      {"\u304C\u304B\u3099", "\u304C\u304C"},
      {"\u0915\u0941\u0924\u094D\u0924\u093E", "\u0915\u0941\u0924\u094D\u0924\u093E"},
      {"\u0E44\u0E21\u0E48", "\u0E44\u0E21\u0E48"},
      // Joiners and variation selectors are invisible: gone.
      {"\u2764\uFE0F \U0001F468\u200D\U0001F469", "\u2764 \U0001F468\U0001F469"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [text, folded] : folds) EXPECT_EQ(messages::search_fold(text), folded) << text;
}

// The page folds case with toLowerCase and a table of the code points where full case folding
// differs from the full lower-case mapping: that table must be ICU's.
TEST(ScriptFolding, ThePageCaseFoldingTableIsIcus) {
  std::string expected;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    UChar in[2];
    std::int32_t length = 0;
    U16_APPEND_UNSAFE(in, length, c);
    UChar lower[16];
    UChar folded[16];
    UErrorCode status = U_ZERO_ERROR;
    const auto lower_length = u_strToLower(lower, 16, in, length, "", &status);
    const auto folded_length = u_strFoldCase(folded, 16, in, length, U_FOLD_CASE_DEFAULT, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    if (lower_length == folded_length && u_memcmp(lower, folded, lower_length) == 0) continue;
    expected += fmt::format("  [0x{:04x}, [", c);
    for (std::int32_t i = 0; i < folded_length;) {
      UChar32 d = 0;
      U16_NEXT(folded, i, folded_length, d);
      expected += fmt::format("{}0x{:04x}", i == U16_LENGTH(d) ? "" : ", ", d);
    }
    expected += "]],\n";
  }
  const std::string page = read_file(VLM_PAGE_CASE_FOLDS);
  const auto begin = page.find("= [\n");
  const auto end = page.rfind("];");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(page.substr(begin + 4, end - begin - 4), expected) << "ui/conversation/caseFolding.ts, as ICU gives it";
}

}  // namespace
}  // namespace vlm::search_testing
