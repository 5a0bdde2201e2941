// Search across scripts as their readers write them: one table of texts and queries
// (folding-cases.json) that the page's highlight test reads too, searched with and without the
// index through the command's body; and the page's case-folding and letter-folding tables checked
// against ICU and the back end.

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <fstream>
#include <map>
#include <regex>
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
      // A stroke, bar or slash through a letter, alone or under an accent; ı; Turkish capitals.
      {"\u0111i Vi\u1EC7t \u0141\u00F3d\u017A \u00D8 \u01FE \u0126 \u0167\u0180\u0268\u024D \u023D",
       "di viet lodz o o h tbir l"},
      {"I\u015EIK \u0131\u015F\u0131k \u0130I\u0131i", "isik isik iiii"},
      // Tatweel, teh marbuta, alef maksura, the Persian yeh and keheh.
      {"\u0643\u0640\u062A\u0640\u0627\u0628 \u0629 \u0649 \u06CC\u06A9",
       "\u0643\u062A\u0627\u0628 \u0647 \u064A \u064A\u0643"},
      // The digits of every script; full-width ones by NFKC already.
      {"\u0662\u0660\u0662\u0664 \u06F1\u06F4\u06F0\u06F3 \u0968\u0966 \uFF19 \U0001D7D8", "2024 1403 20 9 0"},
      // й is a letter of its own, in whatever form; ё reads as е.
      {"\u0419 \u0439 \u0438\u0306 \u0439\u0301 \u0401\u0451", "\u0439 \u0439 \u0439 \u0439 \u0435\u0435"},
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

// The page writes the back end's letter folds as a table of its own: it must be the back end's.
TEST(ScriptFolding, ThePageLetterFoldingTableIsTheBackEnds) {
  std::string expected;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (U_IS_SURROGATE(c)) continue;
    const auto folded = messages::letter_fold(c);
    if (!folded) continue;
    expected += fmt::format("  [0x{:04x}, [", static_cast<std::uint32_t>(c));
    const auto length = static_cast<std::int32_t>(folded->size());
    for (std::int32_t i = 0; i < length;) {
      UChar32 d = 0;
      U16_NEXT(folded->data(), i, length, d);
      expected += fmt::format("{}0x{:04x}", i == U16_LENGTH(d) ? "" : ", ", d);
    }
    expected += "]],\n";
  }
  const std::string page = read_file(VLM_PAGE_LETTER_FOLDS);
  const auto begin = page.find("= [\n");
  const auto end = page.rfind("];");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(page.substr(begin + 4, end - begin - 4), expected)
      << "ui/conversation/letterFolding.ts, as the back end folds";
}

// Every Latin letter that Unicode names as a base letter with a stroke, bar or slash through it
// reads as that base letter: the table leaves none of the class out.
TEST(ScriptFolding, EveryLetterWithAStrokeReadsAsItsBase) {
  const std::regex stroked(
      "LATIN (SMALL|CAPITAL) LETTER ([A-Z]) WITH "
      "((SHORT|LONG|HIGH|DIAGONAL|OBLIQUE|DOUBLE) )?(STROKE|BAR|SLASH)"
      "( AND (DIAGONAL )?STROKE| THROUGH DESCENDER| OVERLAY)?");
  std::size_t seen = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    char name[128];
    UErrorCode status = U_ZERO_ERROR;
    const auto length = u_charName(c, U_UNICODE_CHAR_NAME, name, sizeof name, &status);
    if (U_FAILURE(status) || length == 0) continue;
    std::cmatch parts;
    if (!std::regex_match(name, parts, stroked)) continue;
    ++seen;
    UChar in[2];
    std::int32_t units = 0;
    U16_APPEND_UNSAFE(in, units, c);
    std::string text;
    icu::UnicodeString(in, units).toUTF8String(text);
    const std::string base(1, static_cast<char>(parts[2].str()[0] - 'A' + 'a'));
    EXPECT_EQ(messages::search_fold(text), base) << name;
  }
  EXPECT_GE(seen, 40u);  // the Unicode names are there to read
}

}  // namespace
}  // namespace vlm::search_testing
