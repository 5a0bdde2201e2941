// Names for handles, the contact card with its labelled values and addresses, and the picture.

#include <gtest/gtest.h>

#include <tuple>

#include "messages/contact_card.hpp"
#include "messages/contacts.hpp"
#include "messages_test_support.hpp"
#include "util/base64.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// The pictures are encoded whole, so an expected data URL can be built from the same bytes the
// fixtures store.
std::string base64(const Bytes& bytes) { return util::base64_encode(std::span<const unsigned char>(bytes)); }

TEST(ContactKeys, DigitsPhonesAndNames) {
  // Digits of every script are digits; letters and signs are not.
  EXPECT_EQ(ascii_digits("+1 (555) 123-0001 x\u0663"), "155512300013");
  // Persian, Devanagari and full-width digits are all turned into ASCII: 0912, then 2, then 3. The
  // superscript two and the circled one are numeric signs but not decimal digits, so they drop
  // out.
  EXPECT_EQ(ascii_digits("\u06F0\u06F9\u06F1\u06F2 \u0968 \uFF13 \u00B2\u2460"), "091223");
  // The leading 1 is the North American country code only where that plan is dialled or +1 is written.
  const std::tuple<std::string, std::string, std::string> phones[] = {
      {"+1 (555) 123-0001", "", "5551230001"},
      {"15551230001", "", "5551230001"},
      {"15551230001", "us", "5551230001"},
      {"15551230001", "CA", "5551230001"},
      {"15012345678", "cn", "15012345678"},
      {"+1 501 234 5678", "cn", "5012345678"},
      {"\u0661\u0665\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", "us", "5012345678"},
      {"555.123.0001", "", "5551230001"},
      {"+447700900123", "", "447700900123"},
      {"25551230001", "us", "25551230001"},
      {"1555123000", "us", "1555123000"},
      {"12345", "", "12345"},
      {"", "", ""},
  };
  // A leading 1 goes only from eleven digits. "15551230001" loses it with no region, "us" or "CA",
  // while under "cn" the number "15012345678" stays whole unless it is written with +1.
  // "25551230001" starts with another digit and "1555123000" has just ten, so both stay as they
  // are.
  for (const auto& [text, region, key] : phones) EXPECT_EQ(normalize_phone(text, region), key) << text << " " << region;

  // Exit codes of the region, then 00 as most of the world dials abroad.
  EXPECT_EQ(e164_phone("0055 11 97777 6666", "br"), "+5511977776666");
  // In Brazil a carrier code follows the 00, so "0021" is removed as a whole and 55 11 97777 6666
  // remains as the international number.
  EXPECT_EQ(e164_phone("0021 55 11 97777 6666", "BR"), "+5511977776666");
  EXPECT_EQ(e164_phone("011 44 20 7946 0958", "us"), "+442079460958");
  // The digits read 0543334444. With no exit code this is a national number, so its leading 0
  // gives way to the country code 966.
  EXPECT_EQ(e164_phone("\u0660\u0665\u0664\u0663\u0663\u0663\u0664\u0664\u0664\u0664", "sa"), "+966543334444");
  EXPECT_EQ(e164_phone("no number", "br"), std::nullopt);

  // Family name first, without a space, where the name is written in Han, Kana or Hangul.
  const std::tuple<std::optional<std::string>, std::optional<std::string>, std::string> names[] = {
      {"\u592A\u90CE", "\u5C71\u7530", "\u5C71\u7530\u592A\u90CE"},
      {"\u30BF\u30ED\u30A6", "\u30E4\u30DE\u30C0", "\u30E4\u30DE\u30C0\u30BF\u30ED\u30A6"},
      {"\uBBFC\uC218", "\uAE40", "\uAE40\uBBFC\uC218"},
      {"\u30B8\u30E7\u30FC", "\u5C71\u7530",
       "\u5C71\u7530\u30B8\u30E7\u30FC"},  // ジョー: the long-vowel mark decides nothing
      {"John", "\u5C71\u7530", "John \u5C71\u7530"},
      {"\u592A\u90CE", std::nullopt, "\u592A\u90CE"},
      {"Ann", "Lee", "Ann Lee"},
      {"\u0645\u062D\u0645\u062F", "\u0627\u0644\u0639\u062A\u064A\u0628\u064A",
       "\u0645\u062D\u0645\u062F \u0627\u0644\u0639\u062A\u064A\u0628\u064A"},
  };
  // Both parts have to be in such a script for the order to turn. "John" beside a Han family name
  // keeps the given name first and the space, as do two Arabic names, and a part that stands alone
  // is shown as it is.
  for (const auto& [first, last, shown] : names) EXPECT_EQ(full_name(first, last), shown) << shown;

  using Name = std::optional<std::pair<std::int64_t, std::string>>;
  // A null part is left out together with the space that would join it.
  EXPECT_EQ(person_display_name(1, "Ann", std::nullopt), Name({1, "Ann"}));
  EXPECT_EQ(person_display_name(2, std::nullopt, "Lee"), Name({2, "Lee"}));
  // An empty string is not a null: it is still joined, so the space before "Lee" stays. The next
  // line shows that inner spaces are kept in the same way.
  EXPECT_EQ(person_display_name(3, "", "Lee"), Name({3, " Lee"}));
  EXPECT_EQ(person_display_name(4, "Ann ", "Lee"), Name({4, "Ann  Lee"}));
  EXPECT_EQ(person_display_name(5, std::nullopt, std::nullopt), std::nullopt);
  // Parts that hold nothing but white space count as no name, even though both are present.
  EXPECT_EQ(person_display_name(6, " ", "\t"), std::nullopt);

  EXPECT_EQ(email_key("  Bob@Example.COM \n"), "bob@example.com");
  // Only ASCII letters are lowered, so the accented capital stays while the rest of the address
  // changes.
  EXPECT_EQ(email_key("\u00C9MILE@EXAMPLE.COM"), "\u00E9mile@example.com");
  // Trimming covers Unicode spaces too, here a no-break space in front and an em space at the end.
  EXPECT_EQ(email_key("\u00A0Bob@Example.com\u2003"), "bob@example.com");
}

TEST(ContactMapOfThePhone, NamesEveryHandleThatMatchesACard) {
  Sandbox sandbox;
  const auto dir = write_phone_backup(sandbox, SmsGeneration::ios18);
  auto map = load_contact_map(open_phone_backup(dir));
  ASSERT_TRUE(map) << map.error();
  // Carol's card is only in the address book's write-ahead log.
  const ContactMap expected = {
      {std::string(ann), {1, "Ann Lee"}},
      {std::string(bob), {2, "Bob"}},
      {std::string(carol), {4, "Carol Jones"}},
  };
  // Card 3 carries Ann's number as well but has no name, so her handle keeps the name of card 1.
  EXPECT_EQ(*map, expected);
  const Json json = contact_map_json(*map);
  EXPECT_EQ(json.size(), 3u);
  // The handle is the key of the JSON object, and the value holds just the card's id and the name
  // to show.
  EXPECT_EQ(json.at(std::string(ann)).dump(), R"({"id":1,"display_name":"Ann Lee"})");
}

TEST(ContactMapOfThePhone, KeyRulesAtTheirEdges) {
  Sandbox sandbox;
  fixtures::SmsDbDescription d;
  d.generation = SmsGeneration::ios18;
  const std::vector<std::string> handles = {
      "+1 (555) 777-0001",    // 11 digits with a 1: matches a card's 10 digits
      "5557770002",           // 10 digits: matches a card's 11 digits with a 1
      "+44 20 7946 0003",     // a handle read in the US: a card's "020 …" is no UK number there
      "55555",                // a short code matches only the same digits
      "Dee@Example.com",      // case differs from the card
      "call 5557770006 now",  // no e-mail address: its digits are a number
      "twice@example.com",
  };
  // Every handle gets a chat of its own, so the expected map below can refer to handles by their
  // index.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    d.chats.push_back(fixtures::SmsChat{.id = static_cast<std::int64_t>(i + 1), .participants = {handles[i]}});
  }
  fixtures::AddressBookDescription book;
  // Handles and cards meet through normalized keys. Cards 1 and 2 become 5557770001 and
  // 5557770002, the same as their handles, although the country code stands on opposite sides in
  // the two pairs.
  book.people = {
      {.id = 1, .first = "One", .values = {fixtures::phone("555.777.0001")}},
      {.id = 2, .first = "Two", .values = {fixtures::phone("1 555 777 0002")}},
      {.id = 3, .first = "Three", .values = {fixtures::phone("020 7946 0003")}},
      {.id = 4, .first = "Short", .values = {fixtures::phone("55555"), fixtures::email("55555")}},
      {.id = 5, .first = "Dee", .values = {fixtures::email("dee@example.COM ")}},
      {.id = 6, .first = "Phone", .values = {fixtures::phone("555-777-0006")}},
      {.id = 7, .first = "Mail", .values = {fixtures::email("call 5557770006 now")}},
      {.id = 8, .first = "Early", .values = {fixtures::email("twice@example.com")}},
      {.id = 9, .first = "Late", .values = {fixtures::email("TWICE@example.com")}},
  };
  const auto dir = write_backup_of(sandbox, d, Encryption::plain, book);
  auto map = load_contact_map(open_phone_backup(dir));
  ASSERT_TRUE(map) << map.error();
  // The handle at index 2 is absent: its digits 442079460003 differ from the card's 02079460003.
  // The one at index 5 goes to card 6 by its digits and not to card 7, whose e-mail value is the
  // same text. Cards 8 and 9 share one e-mail key, and the later card wins.
  const ContactMap expected = {
      {handles[0], {1, "One"}}, {handles[1], {2, "Two"}},   {handles[3], {4, "Short"}},
      {handles[4], {5, "Dee"}}, {handles[5], {6, "Phone"}}, {handles[6], {9, "Late"}},
  };
  EXPECT_EQ(*map, expected);
}

TEST(ContactMapOfThePhone, WithoutAnAddressBookNobodyIsNamed) {
  Sandbox sandbox;
  // Not even sms.db: the address book is looked for first.
  const auto dir = write_live_backup(sandbox, phone_builder());
  // A missing address book is no failure: the result is a valid, empty map.
  auto map = load_contact_map(open_phone_backup(dir));
  ASSERT_TRUE(map) << map.error();
  EXPECT_TRUE(map->empty());
}

TEST(ContactMapOfThePhone, AnAddressBookWithoutMessagesFails) {
  Sandbox sandbox;
  auto builder = phone_builder();
  // Only the contacts are added, so the address book is found and the search for handles then has
  // to fail for want of sms.db.
  ASSERT_TRUE(fixtures::add_contacts(builder, phone_contacts()));
  const auto dir = write_live_backup(sandbox, builder);
  const auto backup = open_phone_backup(dir);
  auto map = load_contact_map(backup);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error(), "No Messages database (sms.db) found in this backup.");
  // The card needs no messages.
  EXPECT_TRUE(load_contact_detail(backup, 1));
}

TEST(ContactMapOfThePhone, AnAddressBookWithoutPeopleFails) {
  Sandbox sandbox;
  auto builder = phone_builder();
  // The messages are complete, so the failure can come only from the address book.
  ASSERT_TRUE(fixtures::add_messages(builder, phone_messages(SmsGeneration::ios18)));
  builder.add_address_book(
      sqlite_image("CREATE TABLE ABMultiValue (record_id INTEGER, property INTEGER, value TEXT);"));
  const auto dir = write_live_backup(sandbox, builder);
  auto map = load_contact_map(open_phone_backup(dir));
  // An address book that exists but lacks its table of people is an error, unlike one that is
  // absent, and SQLite's own message is passed on unchanged.
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error(), "no such table: ABPerson");
}

TEST(ContactCard, LabelsAddressesAndCountries) {
  using Label = std::optional<std::string>;
  const std::pair<Label, Label> labels[] = {
      {"_$!<Mobile>!$_", "Mobile"}, {"Work 2", "Work 2"},         {"_$!<>!$_", std::nullopt},
      {"   ", std::nullopt},        {"_$!<Odd", "_$!<Odd"},       {" _$!<Home>!$_", "_$!<Home>!$_"},
      {"_$!< Home >!$_", "Home"},   {std::nullopt, std::nullopt},
  };
  // The wrapper goes only when the stored text both starts and ends with it, and what is left is
  // then trimmed. Since that test comes before trimming, a space in front of the wrapper keeps it
  // in the result. A label that ends up empty becomes none.
  for (const auto& [stored, cleaned] : labels) EXPECT_EQ(clean_label(stored), cleaned) << stored.value_or("none");

  // Letter case does not matter, but the spelling has to match otherwise: "u.s.a" is accepted,
  // while a final dot or a leading space is not.
  for (const char* us : {"us", "US", "USA", "u.s.a", "United States", "UNITED STATES"})
    EXPECT_TRUE(is_us_country(us)) << us;
  for (const char* other : {" us", "u.s.a.", "America", "gb", ""}) EXPECT_FALSE(is_us_country(other)) << other;

  using Entries = std::vector<std::pair<std::int64_t, std::string>>;
  // The keys are 1 street, 2 postal code, 3 city, 4 country code, 5 state and 6 country, and they
  // may come in any order. In the first case the US state "il" is written "IL" and the second line
  // becomes "Springfield, IL 62701".
  const std::pair<Entries, std::optional<std::string>> addresses[] = {
      {{{1, "1 Main St"}, {3, "Springfield"}, {5, "il"}, {2, "62701"}, {4, "us"}},
       "1 Main St\nSpringfield, IL 62701\nUnited States"},
      {{{1, "1 Main St"}, {3, "Springfield"}}, "1 Main St\nSpringfield"},
      {{{2, " 62701 "}}, "62701"},
      {{{5, "Bavaria"}, {3, "Munich"}, {6, "Germany"}, {4, "de"}}, "Munich, Bavaria\nGermany"},
      {{{5, "\u00e9x"}, {6, "Canada"}, {4, "us"}}, "\u00e9x\nUnited States"},
      {{{4, "gb"}}, "GB"},
      {{{4, "usa"}}, "United States"},
      {{{1, "  "}, {1, "2 Side St"}}, std::nullopt},
      {{{1, ""}, {3, " "}, {9, "ignored key"}}, std::nullopt},
      {{}, std::nullopt},
  };
  // A US code outranks the country's name, so "Canada" with "us" gives "United States", while "de"
  // gives way to "Germany". A code alone is shown in capitals. Of two entries with one key the
  // first counts even when it is blank, so "2 Side St" is not used, and if no part has text there
  // is no address.
  for (const auto& [entries, text] : addresses) EXPECT_EQ(format_postal_address(entries), text);
}

TEST(ContactCard, TheWholeCardOfAPerson) {
  Sandbox sandbox;
  const auto dir = write_phone_backup(sandbox, SmsGeneration::ios18);
  const auto backup = open_phone_backup(dir);
  auto ann_card = load_contact_detail(backup, 1);
  ASSERT_TRUE(ann_card) << ann_card.error();
  // Labels are cleaned but phone values stay as stored, so " 555 0100 " keeps its spaces. The
  // address passes through the postal formatting, the birthday stays text, and the web page lands
  // among the other values.
  const ContactDetail expected{
      .id = 1,
      .display_name = "Ann Lee",
      .organization = "Acme",
      .job_title = "Engineer",
      .nickname = "Annie",
      .birthday = "-31536000",
      .note = "Met at work",
      .phones = {{"Mobile", "(555) 123-0001"}, {"Work 2", " 555 0100 "}},
      .emails = {{"Home", "ann@example.com"}},
      .addresses = {{"Home", "1 Main St\nSpringfield, IL 62701\nUnited States"}},
      .other = {{"HomePage", "https://ann.example"}},
  };
  EXPECT_EQ(*ann_card, expected) << Json(*ann_card).dump();

  auto nameless = load_contact_detail(backup, 3);
  ASSERT_TRUE(nameless) << nameless.error();
  // A card without a name still loads and shows an empty string, while the other absent fields
  // become null in the JSON below.
  EXPECT_EQ(nameless->display_name, "");
  EXPECT_EQ(nameless->job_title, "Plumber");
  EXPECT_EQ(Json(*nameless).dump(),
            R"({"id":3,"display_name":"","organization":null,"job_title":"Plumber","nickname":null,)"
            R"("birthday":null,"note":null,"phones":[{"label":"Mobile","value":"+1 555 123 0001"}],"emails":[],)"
            R"("addresses":[],"other":[]})");

  auto carol_card = load_contact_detail(backup, 4);  // only in the log
  ASSERT_TRUE(carol_card) << carol_card.error();
  // A value stored without a label keeps an empty one; no default is put in its place.
  EXPECT_EQ(carol_card->phones, (std::vector<LabeledValue>{{std::nullopt, "+44 7700 900123"}}));

  // A second sandbox is needed because the first one already holds a backup with an address book.
  Sandbox without_book;
  const auto bare =
      write_backup_of(without_book, phone_messages(SmsGeneration::ios18), Encryption::plain, std::nullopt);
  auto no_book = load_contact_detail(open_phone_backup(bare), 1);
  ASSERT_FALSE(no_book);
  EXPECT_EQ(no_book.error(), "No AddressBook database found in this backup.");

  // An unknown id is reported as an error of its own, distinct from the missing address book
  // above.
  auto missing = load_contact_detail(backup, 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST(ContactCard, AnAddressPartWithoutValueFailsTheCard) {
  Sandbox sandbox;
  fixtures::AddressBookDescription book;
  // The street entry exists but its value is null. Blank text would simply be left out of the
  // address, whereas a null makes the whole card fail.
  book.people = {
      {.id = 1, .first = "Ann", .values = {fixtures::postal_address({{fixtures::AddressKey::street, std::nullopt}})}}};
  const auto dir = write_backup_of(sandbox, phone_messages(SmsGeneration::ios18), Encryption::plain, book);
  auto card = load_contact_detail(open_phone_backup(dir), 1);
  ASSERT_FALSE(card);
  // The message names the column that could not be read as text, so the cause stays visible to the
  // caller.
  EXPECT_EQ(card.error(), "Invalid column type Null at index: 1, name: value");
}

TEST(ContactPicture, PngByItsSignatureJpegOtherwise) {
  EXPECT_EQ(avatar_data_url(png_bytes()), "data:image/png;base64," + base64(png_bytes()));
  // Any picture without the PNG signature is labelled JPEG, even a GIF. The six bytes of "GIF89a"
  // encode to eight characters without padding.
  EXPECT_EQ(avatar_data_url(bytes_of("GIF89a")), "data:image/jpeg;base64,R0lGODlh");
  // Empty bytes still give a data URL, with nothing after the comma.
  EXPECT_EQ(avatar_data_url({}), "data:image/jpeg;base64,");

  Sandbox sandbox;
  const auto dir = write_phone_backup(sandbox, SmsGeneration::ios18);
  const auto backup = open_phone_backup(dir);
  EXPECT_EQ(load_contact_avatar(backup, 1), "data:image/png;base64," + base64(png_bytes()));
  EXPECT_EQ(load_contact_avatar(backup, 2), "data:image/jpeg;base64," + base64(jpeg_bytes()));  // the first of two
  // This card is only in the address book's log, and its picture has neither a PNG nor a JPEG
  // signature, so it gets the JPEG label.
  EXPECT_EQ(load_contact_avatar(backup, 4), "data:image/jpeg;base64," + base64(bytes_of("GIF89a carol")));
  // A card without a picture gives no value, not an empty data URL.
  EXPECT_EQ(load_contact_avatar(backup, 3), std::nullopt);

  Sandbox without_images;
  auto builder = phone_builder();
  // The contacts are there but their pictures are left out, so even contact 1, which has a picture
  // above, gets none. A backup without pictures thus looks the same to the caller as a person
  // without one.
  ASSERT_TRUE(fixtures::add_contacts(builder, phone_contacts(), fixtures::ContactImages::omitted));
  const auto bare = write_live_backup(without_images, builder);
  EXPECT_EQ(load_contact_avatar(open_phone_backup(bare), 1), std::nullopt);
}

}  // namespace
}  // namespace vlm::messages
