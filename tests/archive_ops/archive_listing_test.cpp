// The live backup scan, the archive scan, and the two listings with their cache of offline
// locations in archive-index.json.

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "archive/backup_dirs.hpp"
#include "archive_ops/archive_listing.hpp"
#include "archive_ops_support.hpp"
#include "util/atomic_file.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::write_file;

// Returns the builder unwritten, so that a test can still change the date, format, encryption or
// defects before write_small_backup puts it on disk. The backup holds one file, and the fixed seed
// keeps it the same from run to run.
fixtures::BackupBuilder small_backup(std::string device_udid) {
  fixtures::BackupBuilder builder;
  builder.udid(std::move(device_udid)).seed(3);
  builder.add_file(std::string(fixtures::home_domain), "Library/SMS/x", vlm::testing::bytes_of("x"));
  return builder;
}

// Throws instead of asserting: a fatal assertion would leave just this helper and let the test go
// on with a half-made tree.
void write_small_backup(const fs::path& dir, fixtures::BackupBuilder builder) {
  auto written = builder.write(dir);
  if (!written) throw std::runtime_error(written.error());
}

// Noon UTC on 1 May 2024, in seconds. Tests add whole days to it: 4 * 86400 gives 5 May, and 8 *
// 86400 gives 9 May.
constexpr std::int64_t may_2024_s = 1'714'564'800;

TEST(ReadBackupDeviceInfo, TextsOnly) {
  vlm::testing::TempTree tree("vlm-device-info");
  write_file(tree.path() / "a" / "Info.plist",
             R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>Device Name</key><integer>7</integer><key>Product Version</key><string></string></dict></plist>)");
  // The fields are name, type, version. An integer is no name, a missing key is no type, but an
  // empty string is kept as an empty version at this stage.
  EXPECT_EQ(read_backup_device_info(tree.path() / "a"), (BackupDeviceInfo{std::nullopt, std::nullopt, ""}));
  // As listed, an empty text is no text, and the backup's own words lose their control characters
  // and outer white space; as stored they are kept.
  write_file(tree.path() / "c" / "Info.plist",
             R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>
<key>Device Name</key><string>  Ann&#9;s&#10;iPhone&#13; </string><key>Product Type</key><string>iPhone15,2
</string><key>Product Version</key><string>&#9;17.4</string></dict></plist>)");
  EXPECT_EQ(listed_device_info(read_backup_device_info(tree.path() / "a")), BackupDeviceInfo{});
  // Control characters inside the text are dropped and not turned into spaces, so the tab and line
  // feed in the name close up to "AnnsiPhone". White space goes at the two ends only.
  EXPECT_EQ(listed_device_info(read_backup_device_info(tree.path() / "c")),
            (BackupDeviceInfo{"AnnsiPhone", "iPhone15,2", "17.4"}));
  EXPECT_EQ(read_backup_device_info(tree.path() / "c").device_name, "  Ann\ts\niPhone\r ");
  // A plist whose root is an array and a folder without Info.plist both give an empty info, not an
  // error.
  write_file(tree.path() / "b" / "Info.plist", "<plist><array/></plist>");
  EXPECT_EQ(read_backup_device_info(tree.path() / "b"), BackupDeviceInfo{});
  EXPECT_EQ(read_backup_device_info(tree.path() / "none"), BackupDeviceInfo{});
}

TEST(ScanKnownBackups, WhichFoldersAreBackupsAndWhatTheySay) {
  vlm::testing::TempTree tree("vlm-scan-known");
  const fs::path root = tree.path();
  // Dated 5 May, 9 May and undated, listed in whatever order the folder gives.
  auto may5 = small_backup("DEV-5");
  may5.description().date = std::chrono::sys_seconds{std::chrono::seconds{may_2024_s + 4 * 86400}};
  write_small_backup(root / "DEV-5", may5);
  auto may9 = small_backup("DEV-9").plist_format(fixtures::PlistFormat::binary);
  may9.description().date = std::chrono::sys_seconds{std::chrono::seconds{may_2024_s + 8 * 86400}};
  write_small_backup(root / "DEV-9", may9);
  // One day before 1970. The backup is still listed, but without a date, so it sorts among the
  // undated ones.
  auto before_1970 = small_backup("OLD");
  before_1970.description().date = std::chrono::sys_seconds{std::chrono::seconds{-86400}};
  write_small_backup(root / "OLD", before_1970);
  // Encrypted without Manifest.db: listed, encrypted.
  auto locked = small_backup("LOCKED").encrypted("pw");
  fixtures::Defects no_db;
  no_db.manifest_db = fixtures::ManifestDbDefect::missing;
  no_db.omit_status_plist = true;
  locked.defects(no_db);
  write_small_backup(root / "LOCKED", locked);
  // A name that is no identifier is listed all the same.
  write_small_backup(root / "with space", small_backup("with space"));
  // Not backups: a plain folder without an index, a file, the archives folder, a non-UTF-8 name.
  auto unindexed = small_backup("NOINDEX");
  fixtures::Defects missing_db;
  missing_db.manifest_db = fixtures::ManifestDbDefect::missing;
  unindexed.defects(missing_db);
  write_small_backup(root / "NOINDEX", unindexed);
  write_file(root / "00008030-000000000000001E", "a file");
  fs::create_directories(root / "archives" / "DEV-5");
  write_small_backup(root / std::string("bad\xff"), small_backup("BAD"));

  const auto found = scan_known_backups(root);
  std::vector<std::string> names;
  for (const auto& backup : found) names.push_back(backup.udid);
  ASSERT_EQ(names.size(), 5u) << util::to_compact_json(Json(found));
  EXPECT_EQ(names[0], "DEV-9");
  EXPECT_EQ(names[1], "DEV-5");
  EXPECT_EQ(names[2], "with space");  // the builder's default date, 1 May
  // In milliseconds, while the builder took seconds: (1714564800 + 691200) * 1000 = 1715256000000.
  EXPECT_EQ(*found[0].last_backup_date_ms, (may_2024_s + 8 * 86400) * 1000);
  EXPECT_EQ(found[0].device_name, "Test iPhone");
  EXPECT_EQ(found[0].product_type, "iPhone14,2");
  EXPECT_EQ(found[0].product_version, "17.5.1");
  // The last two are OLD and LOCKED. Their order among themselves follows the folder's own order,
  // so they are checked without naming places, and LOCKED is searched for by its udid.
  for (std::size_t i = 3; i < found.size(); ++i) EXPECT_FALSE(found[i].last_backup_date_ms) << found[i].udid;
  const auto locked_found = std::ranges::find(found, std::string("LOCKED"), &KnownBackup::udid);
  ASSERT_NE(locked_found, found.end());
  EXPECT_TRUE(locked_found->encrypted);
  EXPECT_TRUE(std::ranges::all_of(found, &KnownBackup::connected));

  // A root that does not exist gives an empty list, so a caller cannot tell it from a root without
  // backups.
  EXPECT_TRUE(scan_known_backups(root / "unplugged").empty());
}

// d5 and d5b share a date and u1 and u2 have none, so their order in the result shows that ties
// keep their input order. An unstable sort could swap either pair.
TEST(KnownBackupOrder, DatedLatestFirstThenUndatedStably) {
  std::vector<KnownBackup> backups = {{.udid = "u1"},
                                      {.udid = "d5", .last_backup_date_ms = 5},
                                      {.udid = "d9", .last_backup_date_ms = 9},
                                      {.udid = "u2"},
                                      {.udid = "d5b", .last_backup_date_ms = 5}};
  sort_known_backups(backups);
  std::vector<std::string> order;
  for (const auto& backup : backups) order.push_back(backup.udid);
  EXPECT_EQ(order, (std::vector<std::string>{"d9", "d5", "d5b", "u1", "u2"}));
}

TEST(KnownBackupJson, CachedRecordsReadStrictly) {
  // The value() call throws on text that is no JSON, so a refusal seen below comes from reading
  // the record and not from its syntax.
  const auto read = [](std::string_view text) { return known_backup_from_json(util::parse_json(text).value()); };
  auto minimal = read(R"({"udid":"A","encrypted":true,"extra":[1]})");
  ASSERT_TRUE(minimal) << minimal.error();
  // Absent optional fields read as no value, an absent "connected" reads as false, and the unknown
  // key is ignored.
  EXPECT_EQ(*minimal, (KnownBackup{.udid = "A", .encrypted = true, .connected = false}));
  // The udid and the encrypted flag are required. Optional fields may be absent, but a wrong type
  // is refused and not dropped: a number for a name, or a fraction for a date in milliseconds.
  EXPECT_FALSE(read(R"({"encrypted":true})"));
  EXPECT_FALSE(read(R"({"udid":"A"})"));
  EXPECT_FALSE(read(R"({"udid":"A","encrypted":true,"device_name":3})"));
  EXPECT_FALSE(read(R"({"udid":"A","encrypted":true,"last_backup_date_ms":1.5})"));
  // The values go by position: udid, name, type, version, date, encrypted, connected. The missing
  // type is written as null, and the id is the plain udid because this backup is not an older one.
  const KnownBackup full{"A", "n", std::nullopt, "17", -5, false, true};
  EXPECT_EQ(
      util::to_compact_json(Json(full)),
      R"({"udid":"A","device_name":"n","product_type":null,"product_version":"17","last_backup_date_ms":-5,"encrypted":false,"connected":true,"location":null,"older":false,"unfinished":false,"last_finished_ms":null,"id":"A"})");
  // The nulls written for the type and the location read back as no value, and a negative date
  // survives.
  EXPECT_EQ(known_backup_from_json(Json(full)), full);
  // An older live backup is named by its location; an unfinished one keeps its last finished date.
  KnownBackup older{.udid = "A", .encrypted = false, .connected = true};
  older.location = "/r";
  older.older = true;
  older.unfinished = true;
  older.last_finished_ms = 7;
  const Json older_json(older);
  EXPECT_EQ(older_json["id"], live_copy_id("A", "/r"));
  EXPECT_EQ(known_backup_from_json(older_json), older);
  // Flags must be real booleans: 1 does not pass for true.
  EXPECT_FALSE(read(R"({"udid":"A","encrypted":true,"older":1})"));
  EXPECT_FALSE(read(R"({"udid":"A","encrypted":true,"location":3})"));
}

// The id is joined before the two strings are moved from; moving them first would leave it built
// from emptied strings. The device name stays unset, so a listing has to find it elsewhere.
ArchiveInfo record(std::string id_udid, std::string timestamp, std::int64_t created_ms) {
  ArchiveInfo info;
  info.id = id_udid + "@" + timestamp;
  info.udid = std::move(id_udid);
  info.timestamp = std::move(timestamp);
  info.created_ms = created_ms;
  info.file_count = 1;
  info.total_bytes = 10;
  return info;
}

// The folder name is given apart from the record so that a test can make the two differ. A record
// under a folder that is not its timestamp is a stray.
void place(const fs::path& root, const std::string& folder_name, const ArchiveInfo& info) {
  write_file(root / "archives" / info.udid / folder_name / "archive.json", to_pretty_json(info));
}

// Three configured roots: first(), second(), which exists once a test writes to it, and offline(),
// which is not created. Tests put records on the roots and entries in the index, run a listing,
// then read the index again to see what the listing saved.
class Listings : public ::testing::Test {
 protected:
  Listings() { sandbox_.write_settings({first(), second(), offline()}); }
  fs::path first() const { return sandbox_.storage_root(); }
  fs::path second() const { return sandbox_.root() / "usb" / "Velmarinth Backups"; }
  fs::path offline() const { return sandbox_.root() / "unplugged" / "Velmarinth Backups"; }
  fs::path index_file() const { return archive_index_path(sandbox_.app()).value(); }
  // Both value() calls throw, so a missing or unreadable index fails the test instead of passing
  // for an empty one.
  Index index() const { return parse_archive_index(util::read_file(index_file()).value()).value(); }

  ArchiveSandbox sandbox_;
};

TEST_F(Listings, ArchivesFromConnectedRootsAndTheOfflineCache) {
  // The creation times 100, 300 and 200 are out of step with the order of placing, so the expected
  // order can come from sorting alone.
  const auto a = record("U1", "2024-01-01_000000", 100);
  const auto b = record("U1", "2024-01-02_000000", 300);
  const auto c = record("U2", "2024-01-03_000000", 200);
  place(first(), a.timestamp, a);
  place(first(), b.timestamp, b);
  place(first(), "copy-of-b", b);  // a copy under another name: a stray, not listed
  place(second(), c.timestamp, c);
  place(second(), a.timestamp, a);  // the same archive on the second root: listed again
  // Without the required fields the record is unreadable, so the folder is neither listed nor
  // reported as a stray.
  write_file(first() / "archives" / "U1" / "broken" / "archive.json", R"({"id":"x"})");
  write_file(first() / "archives" / "stray-file", "x");
  // The offline root's cached entry, with a stale location, and one for a root that left the settings.
  Index cached;
  auto stale = record("U3", "2023-12-31_000000", 100);
  // Both values are wrong on purpose. The listing must take the location from the root the entry
  // is cached under and the connected flag from the drive's absence, not from the cached record.
  stale.location = "D:/old";
  stale.connected = true;
  cached.locations[offline().string()].archives = {stale};
  cached.locations[offline().string()].devices = {KnownBackup{.udid = "U3", .encrypted = false, .connected = true}};
  // With a creation time of 999 it would head the list if roots outside the settings were listed.
  cached.locations["/gone"].archives = {record("U9", "2020-01-01_000000", 999)};
  write_file(index_file(), encode_archive_index(cached));

  const auto listed = list_archives(sandbox_.app());
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<std::optional<std::string>> copies;
  for (const auto& info : listed) {
    seen.emplace_back(info.id, info.location);
    copies.push_back(info.copy_id);
  }
  const std::string r1 = first().string(), r2 = second().string(), r3 = offline().string();
  // Newest first: b at 300, c at 200, then three at 100. Those three keep the order of the roots
  // in the settings, which puts the offline root last.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {b.id, r1}, {c.id, r2}, {a.id, r1}, {a.id, r2}, {stale.id, r3}}));
  // Each copy is named with its own location, the cached one's too.
  EXPECT_EQ(copies, (std::vector<std::optional<std::string>>{archive_copy_id(b.id, r1), archive_copy_id(c.id, r2),
                                                             archive_copy_id(a.id, r1), archive_copy_id(a.id, r2),
                                                             archive_copy_id(stale.id, r3)}));
  EXPECT_EQ(scan_stray_archive_folders(first()),
            (std::vector<StrayArchiveFolder>{stray_of(r1, "U1", "copy-of-b", b.id)}));  // "broken" is unreadable
  EXPECT_FALSE(listed.back().connected);
  EXPECT_TRUE(listed.front().connected);

  const Index saved = index();
  // Two and not three: the stray copy-of-b is left out of the cache as well.
  EXPECT_EQ(saved.locations.at(r1).archives.size(), 2u);
  EXPECT_EQ(saved.locations.at(r2).archives.size(), 2u);
  EXPECT_EQ(saved.locations.at(r3), cached.locations.at(r3));            // offline: untouched
  EXPECT_EQ(saved.locations.at("/gone"), cached.locations.at("/gone"));  // kept, never listed
  // The archive listing saves the archives half of an entry; the devices half belongs to
  // list_known_backups.
  EXPECT_TRUE(saved.locations.at(r1).devices.empty());

  // The compact result as the page receives it.
  EXPECT_EQ(util::to_compact_json(Json(listed)).substr(0, 8), R"([{"id":")");
}

// An archive.json past the cap would be read and parsed whole by every listing: it is skipped
// unread, as an unreadable one is, and the other archives still list.
TEST_F(Listings, AnOversizedRecordIsSkippedUnread) {
  const auto kept = record("U1", "2024-01-01_000000", 100);
  const auto padded = record("U1", "2024-01-02_000000", 200);
  place(first(), kept.timestamp, kept);
  // Leading spaces are valid JSON and the record after them is whole, so size is the one reason to
  // skip it. The padding alone reaches the cap, and the record takes the file past it.
  write_file(first() / "archives" / "U1" / padded.timestamp / "archive.json",
             std::string(archive_record_max_bytes, ' ') + to_pretty_json(padded));
  const auto listed = list_archives(sandbox_.app());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kept.id);
}

std::string info_plist(std::string_view name_entry) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)") + std::string(name_entry) +
         "</dict></plist>";
}

TEST_F(Listings, ArchivesNameTheirDeviceFromTheirOwnInfoPlistAlsoWhenOffline) {
  const auto named = record("U1", "2024-01-01_000000", 100);
  const auto unnamed = record("U2", "2024-01-02_000000", 200);
  auto recorded = record("U3", "2024-01-03_000000", 300);
  // The record's own name wins over the one in Info.plist, which is why this archive is given
  // both.
  recorded.device_name = "From the record";
  place(first(), named.timestamp, named);
  write_file(first() / "archives" / "U1" / named.timestamp / "Info.plist",
             info_plist("<key>Device Name</key><string>Ann's iPhone</string>"));
  place(first(), unnamed.timestamp, unnamed);
  write_file(first() / "archives" / "U2" / unnamed.timestamp / "Info.plist",
             info_plist("<key>Device Name</key><integer>7</integer>"));
  place(second(), recorded.timestamp, recorded);
  write_file(second() / "archives" / "U3" / recorded.timestamp / "Info.plist",
             info_plist("<key>Device Name</key><string>From the plist</string>"));

  const auto names = [](const std::vector<ArchiveInfo>& listed) {
    std::map<std::string, std::optional<std::string>> by_udid;
    // Keying by udid loses nothing here, as each of the three devices has one archive.
    for (const auto& info : listed) by_udid[info.udid] = info.device_name;
    return by_udid;
  };
  const std::map<std::string, std::optional<std::string>> expected = {
      {"U1", "Ann's iPhone"}, {"U2", std::nullopt}, {"U3", "From the record"}};
  EXPECT_EQ(names(list_archives(sandbox_.app())), expected);
  // The page receives the name after the record's own fields, and none when there is none.
  const std::string compact = to_compact_json(list_archives(sandbox_.app()).front());
  EXPECT_NE(compact.find(R"("connected":true,"device_name":"From the record","copy_id":"U3@)"), std::string::npos)
      << compact;
  EXPECT_EQ(to_compact_json(unnamed).find("device_name"), std::string::npos);

  // Both drives unplugged: the cached records still name their devices.
  fs::rename(first(), first().parent_path() / "away-1");
  fs::rename(second(), second().parent_path() / "away-2");
  const auto offline_listed = list_archives(sandbox_.app());
  EXPECT_EQ(names(offline_listed), expected);
  EXPECT_TRUE(std::ranges::none_of(offline_listed, &ArchiveInfo::connected));
}

TEST_F(Listings, ABrokenCacheCountsAsEmptyAndIsReplaced) {
  place(first(), "t", record("U1", "t", 1));
  write_file(
      index_file(),
      R"({"locations":{")" + offline().string() +
          R"(":{"archives":[{"id":"U3@t","udid":"U3","timestamp":"t","created_ms":1,"message_count":0,"file_count":0}],"devices":[]}}})");
  // One cached record that fails the strict reading costs the whole index, not just that record,
  // so U3 on the offline root is gone from the list.
  const auto listed = list_archives(sandbox_.app());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].udid, "U1");
  // Only first() is left: second() does not exist in this test, and the offline entry went with
  // the broken index.
  EXPECT_EQ(index().locations.size(), 1u);
  // The file ends at the closing brace, without a final newline.
  EXPECT_EQ(util::read_file(index_file()).value().back(), '}');
}

TEST_F(Listings, ARootGivenTwiceInTheCacheKeepsItsLaterEntryAndTheOthers) {
  const fs::path unplugged = sandbox_.root() / "other-unplugged";
  sandbox_.write_settings({first(), offline(), unplugged});
  place(first(), "t", record("U1", "t", 1));
  Index cached;
  cached.locations[unplugged.string()].archives = {record("U4", "t4", 4)};
  // The doubled root has to be put in as text, because the index's map holds one entry per root.
  std::string text = encode_archive_index(cached);
  // The offline root twice, the earlier entry stale; unknown keys repeat as well.
  const auto entry = [&](const char* udid) {
    return "\"" + offline().string() + "\": {\"archives\": [" + to_compact_json(record(udid, "t", 3)) +
           "], \"x\": 1, \"x\": 2},";
  };
  // Searching from position 1 skips the file's outer brace and finds the one that opens
  // "locations". Each inserted entry ends in a comma, which is valid because the unplugged root's
  // entry follows. U3 comes after U-OLD, so it is the later one that must win.
  text.insert(text.find("{", 1) + 1, entry("U-OLD") + entry("U3"));
  write_file(index_file(), text);

  const auto listed = list_archives(sandbox_.app());
  std::vector<std::string> seen;
  for (const auto& info : listed) seen.push_back(info.udid + (info.connected ? "" : " offline"));
  // Newest first again: U4 at 4, U3 at 3, U1 at 1. U-OLD does not appear.
  EXPECT_EQ(seen, (std::vector<std::string>{"U4 offline", "U3 offline", "U1"}));
  const Index saved = index();
  EXPECT_EQ(saved.locations.size(), 3u);
  EXPECT_EQ(saved.locations.at(offline().string()).archives.at(0).udid, "U3");
  EXPECT_EQ(saved.locations.at(unplugged.string()), cached.locations.at(unplugged.string()));
}

// One live backup per device is current: the one in the location its backups go to (the device's
// own, else the default) when that folder holds a backup, else the first in settings order. Every
// other folder of the device, connected or cached, is listed once as an older one, where it lies.
TEST_F(Listings, KnownBackupsOneCurrentPerDeviceTheRestOlder) {
  write_small_backup(first() / "DEV-A", small_backup("DEV-A"));
  fs::create_directories(second());
  auto newer = small_backup("DEV-A");
  newer.description().device.device_name = "second copy";
  write_small_backup(second() / "DEV-A", newer);
  Index cached;
  cached.locations[offline().string()].devices = {KnownBackup{.udid = "DEV-A", .encrypted = false},
                                                  KnownBackup{.udid = "DEV-OFF", .encrypted = true}};
  write_file(index_file(), encode_archive_index(cached));
  // Lists afresh on each call, so it sees the settings just written. The older ones are sorted
  // because their order is not under test, and a backup without a location would show up as "?".
  const auto current_of = [&](const std::string& udid) {
    std::vector<std::string> current;
    std::vector<std::string> older;
    for (const auto& backup : list_known_backups(sandbox_.app())) {
      if (backup.udid != udid) continue;
      (backup.older ? older : current).push_back(backup.location.value_or("?") + (backup.connected ? "" : " offline"));
    }
    std::ranges::sort(older);
    return std::pair{current, older};
  };
  const std::string a = first().string();
  const std::string b = second().string();
  const std::string off = offline().string() + " offline";

  struct Row {
    const char* settings;  // what points the device's backups where
    std::string device_root;
    // True makes device_root the default location; false keeps the first root as default and gives
    // device_root to DEV-A alone.
    bool default_root;
    std::string current;
    std::vector<std::string> older;
  };
  const std::vector<Row> rows = {
      {"the default, listed first", a, true, a, {b, off}},
      {"the default, listed second", b, true, b, {a, off}},
      {"the device's own location", b, false, b, {a, off}},
      {"a location without the device's folder", offline().string(), true, a, {b, off}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    Json settings = Json::object();
    // The order of the locations is the same in each row, so a change in what is current comes
    // from the default or the device's own location.
    settings["locations"] = {a, b, offline().string()};
    settings["default_location"] = row.default_root ? row.device_root : a;
    settings["device_locations"] = Json::object();
    if (!row.default_root) settings["device_locations"]["DEV-A"] = row.device_root;
    write_file(sandbox_.config_dir() / "com.velmarinth.app" / "settings.json", util::to_pretty_json(settings));
    // Exactly one current entry is expected, and the two other copies must both appear among the
    // older ones, so a copy that is dropped or listed twice fails here.
    const auto [current, older] = current_of("DEV-A");
    EXPECT_EQ(current, std::vector<std::string>{row.current});
    auto expected_older = row.older;
    std::ranges::sort(expected_older);
    EXPECT_EQ(older, expected_older);
    // Opening the device's id reads the folder listed as current; the older one's id, its own.
    const auto opened = resolve_backup_dir(sandbox_.app(), "DEV-A");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, fs::path(row.current) / "DEV-A");
    const std::string other = row.current == a ? b : a;
    EXPECT_EQ(resolve_backup_dir(sandbox_.app(), live_copy_id("DEV-A", other)), fs::path(other) / "DEV-A");
  }
  // A device known from the cache alone has no connected rival, so its offline entry is the
  // current one.
  EXPECT_EQ(current_of("DEV-OFF").first, std::vector<std::string>{off});
  const Index saved = index();
  EXPECT_EQ(saved.locations.at(first().string()).devices.size(), 1u);
  EXPECT_EQ(saved.locations.at(second().string()).devices.at(0).device_name, "second copy");

  // A device folder that holds no backup (a first backup cut short) is passed over for one that does.
  write_file(first() / "DEV-B" / "Info.plist", "x");
  write_small_backup(second() / "DEV-B", small_backup("DEV-B"));
  EXPECT_EQ(resolve_backup_dir(sandbox_.app(), "DEV-B"), second() / "DEV-B");
  // A copy id is bound to its location: it fails when that root is offline, though a connected
  // DEV-B exists on second().
  EXPECT_EQ(resolve_backup_dir(sandbox_.app(), live_copy_id("DEV-B", offline().string())).error(),
            "That backup is on a location that isn't connected.");
  EXPECT_EQ(resolve_backup_dir(sandbox_.app(), "DEV-B@@").error(), "Invalid archive id: DEV-B@@");
}

// Both listings read the index, replace their own half and write the file back. If the two could
// overlap, the later write would drop the other's half and one of the sizes below would be 0.
TEST_F(Listings, BothListingsTogetherKeepBothHalves) {
  place(first(), "t", record("U1", "t", 1));
  write_small_backup(first() / "DEV-A", small_backup("DEV-A"));
  for (int round = 0; round < 20; ++round) {
    // Without the file both halves start out missing, so a half left from an earlier round cannot
    // hide a lost one. The repeats give the threads more chances to overlap.
    fs::remove(index_file());
    std::thread archives([&] { list_archives(sandbox_.app()); });
    std::thread devices([&] { list_known_backups(sandbox_.app()); });
    archives.join();
    devices.join();
    const Index saved = index();
    ASSERT_EQ(saved.locations.at(first().string()).archives.size(), 1u) << round;
    ASSERT_EQ(saved.locations.at(first().string()).devices.size(), 1u) << round;
  }
}

TEST(ArchiveIndexFile, PrettyFormAndStrictReading) {
  Index index;
  index.locations["/r"].devices = {KnownBackup{.udid = "A", .encrypted = true}};
  const std::string text = encode_archive_index(index);
  // Two spaces a level, with "archives" before "devices" and written even when empty.
  EXPECT_TRUE(text.starts_with("{\n  \"locations\": {\n    \"/r\": {\n      \"archives\": [],\n")) << text;
  EXPECT_NE(text.find("\"archives\": []"), std::string::npos);
  EXPECT_EQ(parse_archive_index(text), index);
  // A missing "locations" reads as an empty index, but one of the wrong type is refused, as is a
  // device without its encrypted flag.
  EXPECT_EQ(parse_archive_index("{}"), Index{});
  EXPECT_FALSE(parse_archive_index(R"({"locations":{"/r":{"devices":[{"udid":"A"}]}}})"));
  EXPECT_FALSE(parse_archive_index(R"({"locations":[]})"));
  // A root given twice keeps the later snapshot; the named members of the file may not repeat.
  EXPECT_EQ(parse_archive_index(
                R"({"locations":{"/r":{"archives":[{"x":1}]},"/r":{"devices":[{"udid":"A","encrypted":true}]}}})"),
            index);
  // Known names may not repeat at any of three levels: the file, a root's entry and a device
  // record. Unknown keys may, as the x and y in the next case show.
  EXPECT_FALSE(parse_archive_index(R"({"locations":{},"locations":{}})"));
  EXPECT_FALSE(parse_archive_index(R"({"locations":{"/r":{"devices":[],"devices":[]}}})"));
  EXPECT_FALSE(parse_archive_index(R"({"locations":{"/r":{"devices":[{"udid":"A","udid":"B","encrypted":true}]}}})"));
  EXPECT_EQ(parse_archive_index(
                R"({"locations":{"/r":{"devices":[{"udid":"A","encrypted":true,"x":1,"x":2}],"y":0,"y":1}}})"),
            index);
  EXPECT_FALSE(parse_archive_index(R"({"locations":{}} x)"));
}

}  // namespace
}  // namespace vlm::archive::testing
