// Archive bundles: archives made by create_archive exported through vlm-invoke and read back by
// the system's zipinfo and unzip, imported into a second sandbox, and hostile or broken bundles
// (written byte by byte here, so that any name and any entry type can be tried) refused without a
// trace outside the import.

#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "archive/summary_files.hpp"
#include "archive_ops/bundle_export.hpp"
#include "archive_ops/bundle_import.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "invoke_session.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "util/atomic_file.hpp"
#include "util/sha256.hpp"
#include "util/zip_writer.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::read_bytes;
using vlm::testing::write_file;

// Describes one entry for raw_zip. The defaults give a stored regular file whose local and central
// headers agree; the optional members make the two headers, or the recorded and the real size,
// differ on purpose.
struct RawEntry {
  std::string name;
  std::string data;
  // The mode includes the file type bits: 0100644 is a regular file, 0120777 a symbolic link and
  // 0020644 a character device.
  std::uint32_t unix_mode = 0100644;
  // The local header's name, when it differs from the central directory's.
  std::optional<std::string> local_name = std::nullopt;
  std::uint32_t flags = 0;  // general purpose bits: 0x800 says the name is UTF-8
  std::string extra = {};   // the extra fields of both headers
  // The local header's extra fields, when they differ from the central directory's.
  std::optional<std::string> local_extra = std::nullopt;
  // The uncompressed size both headers record, when it is not the data's (in a ZIP64 field from
  // 4 GiB on).
  std::optional<std::uint64_t> declared_size = std::nullopt;
  bool deflate = false;  // the data compressed with Deflate rather than stored
};

// Compresses in a single call. deflateBound gives an upper limit for the output, so Z_FINISH can
// complete at once, and the buffer is cut to the bytes really written afterwards.
std::string deflated(const std::string& data) {
  z_stream stream{};
  // The negative window size asks for a raw Deflate stream without zlib's header and trailer,
  // which is the form ZIP entries hold.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Appends the low 16 bits, least significant byte first, as ZIP stores its numbers. Higher bits
// are dropped without notice, so callers must pass values that fit.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
// The low half goes first: 0x04034b50 becomes the bytes 50 4b 03 04, the "PK" mark at the start of
// a local header.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// A ZIP file of stored entries with exactly these names (NUL and backslashes included).
std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out;
  // The central directory grows beside the entries and is appended after the last of them, because
  // each of its records needs the offset of a local header already written.
  std::string directory;
  for (const auto& entry : entries) {
    // Taken over the uncompressed data, even for a Deflate entry or one with a false declared
    // size. The checksum therefore stays right, and the size is the only thing wrong with such an
    // entry.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    // Must be read before the local header is appended, since the directory record points at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::string stored = entry.deflate ? deflated(entry.data) : entry.data;
    const std::uint32_t method = entry.deflate ? 8 : 0;
    const auto size = static_cast<std::uint32_t>(stored.size());
    const std::uint64_t declared = entry.declared_size.value_or(entry.data.size());
    std::string zip64;
    // From 0xffffffff on, the size moves into a ZIP64 extra field (0x0001) of 8 bytes and the
    // 32-bit field holds 0xffffffff as its marker. For 1 << 50 the low half written is 0 and the
    // high half 0x40000.
    if (declared >= 0xffffffff) {
      put16(zip64, 0x0001), put16(zip64, 8);
      put32(zip64, static_cast<std::uint32_t>(declared)), put32(zip64, static_cast<std::uint32_t>(declared >> 32));
    }
    const auto declared32 = declared >= 0xffffffff ? 0xffffffffU : static_cast<std::uint32_t>(declared);
    const auto name_size = static_cast<std::uint32_t>(entry.name.size());
    const std::string& local_name = entry.local_name ? *entry.local_name : entry.name;
    // The ZIP64 field goes into both headers even when the other extra fields differ, so a test of
    // differing extra fields does not also create a difference in size.
    const std::string local_extra = zip64 + (entry.local_extra ? *entry.local_extra : entry.extra);
    const std::string extra = zip64 + entry.extra;
    // The version needed to extract: 20 stands for 2.0, and 45 for 4.5, the first that knows
    // ZIP64.
    const std::uint32_t version = zip64.empty() ? 20 : 45;
    put32(out, 0x04034b50);
    // The time is 0 and the date 0x21, which in DOS form is day 1 of month 1 of 1980, the earliest
    // date the format can express. Output thus depends on the entries alone.
    put16(out, version), put16(out, entry.flags), put16(out, method), put16(out, 0), put16(out, 0x21);
    put32(out, crc), put32(out, size), put32(out, declared32);
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out += local_name + local_extra + stored;
    put32(directory, 0x02014b50);
    // The high byte 3 names Unix as the system that made the entry. Readers then take the upper
    // half of the external attributes as a Unix mode, which the link and device cases rely on.
    put16(directory, 0x0300 | version), put16(directory, version), put16(directory, entry.flags),
        put16(directory, method);
    put16(directory, 0), put16(directory, 0x21);
    put32(directory, crc), put32(directory, size), put32(directory, declared32);
    put16(directory, name_size), put16(directory, static_cast<std::uint32_t>(extra.size()));
    put16(directory, 0), put16(directory, 0), put16(directory, 0);
    // The mode sits in the upper 16 bits: 0100644 is 0x81a4 and is written as 0x81a40000.
    put32(directory, entry.unix_mode << 16), put32(directory, offset);
    directory += entry.name + extra;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  // The count is written twice, for this disk and for the whole archive. It has 16 bits and the
  // offset 32, so raw_zip suits small bundles; the tests past those limits use
  // write_archive_bundle.
  put16(out, static_cast<std::uint32_t>(entries.size())), put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// An Info-ZIP Unicode path field (0x7075) naming the entry whose header name is `raw` by `unicode`.
std::string unicode_path_field(std::string_view raw, std::string_view unicode) {
  std::string field;
  put16(field, 0x7075);
  // The 5 bytes before the name are one for the field's version and four for the checksum. For
  // "a.txt" the size is 10, and the whole field with its header takes 14 bytes.
  put16(field, static_cast<std::uint32_t>(5 + unicode.size()));
  field += '\x01';
  // The checksum covers the header name, not the Unicode one. A reader uses it to tell whether the
  // field still belongs to the name beside it, so `raw` must be exactly what the header holds.
  put32(field, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size()))));
  field += unicode;
  return field;
}

// The C library's locale of the whole process for a scope, as the application sets it from the
// environment at start.
class ProcessLocale {
 public:
  // A null name only asks for the current locale. The answer is copied into a string at once,
  // because a later setlocale call may overwrite the buffer it points to.
  explicit ProcessLocale(const char* name) : saved_(std::setlocale(LC_ALL, nullptr)) {
    // An unknown locale yields null and leaves the process as it was, so a test must check
    // applied() before relying on it. An empty name takes the locale from the environment
    // variables as they stand at this moment.
    applied_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  // Not copyable: each object puts the saved locale back on destruction, and a copy that outlived
  // its scope would do so a second time.
  ProcessLocale(const ProcessLocale&) = delete;
  ProcessLocale& operator=(const ProcessLocale&) = delete;
  ~ProcessLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  bool applied() const { return applied_; }

 private:
  std::string saved_;
  bool applied_ = false;
};

// The locale variables, set or removed for a scope.
struct LocaleEnvironment {
  // LC_ALL and LC_CTYPE take precedence over LANG, so they are removed; otherwise a value from the
  // machine running the tests would hide the one chosen here.
  explicit LocaleEnvironment(std::optional<std::string> lang)
      : lang_("LANG", std::move(lang)),
        all_("LC_ALL", std::nullopt),
        ctype_("LC_CTYPE", std::nullopt),
        language_("LANGUAGE", std::nullopt) {}
  vlm::testing::ScopedEnv lang_, all_, ctype_, language_;
};

// Names outside ASCII: accented Latin, CJK, emoji (outside the BMP), in folders and not.
const std::vector<std::string> non_ascii_names = {"ab/\u00e9t\u00e9.txt", "\u6f22\u5b57/\u540d\u524d.txt",
                                                  "\U0001F600 emoji.bin", "\u00dcn\u00ef/\u00e7\u00f8d\u00e9/\u00df"};

// Every file of an archive folder as stored entries, "/"-named.
std::vector<RawEntry> entries_of(const fs::path& folder) {
  std::vector<RawEntry> entries;
  for (const auto& name : files_below(folder)) {
    // The remaining members keep their defaults, so each file becomes a stored entry of mode
    // 0100644 whatever its mode on disk. Empty folders yield no entry.
    entries.push_back({name, vlm::testing::text_of(read_bytes(folder / name))});
  }
  return entries;
}

// The archive folder's checksums.json rewritten to list every file below it, as an author who
// adds files to an archive does.
void list_every_file(const fs::path& folder) {
  Checksums checksums;
  for (const auto& name : files_below(folder)) {
    // The listing cannot hold its own digest, and the archive's record is left out as well. Tests
    // that add files must call this after writing them, or the listing will not name them.
    if (name == "checksums.json" || name == "archive.json") continue;
    checksums.files[name] = util::sha256_file_hex(folder / name).value();
  }
  write_file(folder / "checksums.json", encode_checksums(checksums));
}

// The entries with `names` added to the listing of their checksums.json entry.
void list_names(std::vector<RawEntry>& entries, const std::vector<std::string>& names) {
  // Changes only the entries in memory, not the folder they came from. Without a checksums.json
  // entry nothing happens. A listing that cannot be parsed fails the test and returns here, but
  // the caller goes on.
  for (auto& entry : entries) {
    if (entry.name != "checksums.json") continue;
    auto checksums = parse_checksums(entry.data);
    ASSERT_TRUE(checksums) << checksums.error();
    for (const auto& name : names) checksums->files[name] = std::string(64, '0');
    entry.data = encode_checksums(*checksums);
  }
}

// Finds working folders that an import left behind; tests expect the result to be empty. If there
// is no archives folder the error is ignored and the loop does not run, which also gives an empty
// result.
std::vector<std::string> import_folders(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root / "archives", ignored)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".import-tmp-")) found.push_back(name);
  }
  return found;
}

// Only a program that could not be started fails here. A nonzero exit status is returned, so
// callers that care must check exit_code themselves.
platform::ProcessExit run(const std::vector<std::string>& argv) {
  auto result = platform::run_process(argv, {});
  EXPECT_TRUE(result) << argv.front();
  return result ? *result : platform::ProcessExit{};
}

// An archive made from the sandbox's live backup; its archive.json is rewritten with figures
// that the import must recount.
ArchiveInfo make_archive(const ArchiveSandbox& sandbox, Encryption encryption) {
  const auto written = write_live_backup(sandbox, encryption);
  std::optional<backup::ClassKeys> keys;
  // Only the encrypted backup needs keys; for the plain one the optional stays empty.
  if (encryption == Encryption::encrypted) keys = phone_keys(written.dir);
  auto info =
      create_archive(written.dir, sandbox.storage_root() / "archives" / std::string(udid), udid, std::move(keys));
  EXPECT_TRUE(info) << info.error();
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded by
  // the EXPECT above and an empty record is returned.
  return info ? *info : ArchiveInfo{};
}

// Runs each test of the suite once with a plain and once with an encrypted backup.
class BundleRoundTrip : public ::testing::TestWithParam<Encryption> {};

// Follows one archive from export to import. The bundle goes out through the dispatcher, is
// inspected with zipinfo and unzip, enters a second sandbox, and is compared there with the folder
// it came from.
TEST_P(BundleRoundTrip, ExportsAZipThatImportsIntoAnotherInstallation) {
  const bool encrypted = GetParam() == Encryption::encrypted;
  const ArchiveSandbox first;
  const ArchiveInfo made = make_archive(first, GetParam());
  const fs::path folder = first.archive_dir(udid, made.timestamp);
  // The record on disk is given a wrong message count and no conversation count. The import's
  // answer then shows whether the figures were counted again or taken from the record.
  ArchiveInfo stale = made;
  stale.message_count = 999;
  stale.conversation_count.reset();
  const std::string stale_record = to_pretty_json(stale);
  write_file(folder / "archive.json", stale_record);
  write_file(folder / "empty" / ".keep-me-not", "");  // a file: its folder is carried
  fs::remove(folder / "empty" / ".keep-me-not");      // and now an empty folder: not carried

  const fs::path bundle = first.root() / "out" / "My Archive.velmarinth";
  fs::create_directories(bundle.parent_path());
  write_file(bundle, "an earlier bundle");  // replaced
  const std::time_t started = std::time(nullptr);
  // The plain case has a group to carry; the encrypted one has none.
  std::vector<std::pair<std::string, Json>> requests;
  // The requests run in this order within one session, so the group exists by the time the export
  // collects the groups.
  if (!encrypted) requests.emplace_back("create_group", Json{{"name", "Family"}, {"color", "#ff0000"}});
  requests.emplace_back("export_archive", Json{{"id", made.id}, {"dest", bundle.string()}});
  auto exported = invoke_session(first.root(), requests);
  ASSERT_EQ(exported.answers.size(), requests.size());
  ASSERT_TRUE(exported.answers.back()["ok"].get<bool>()) << exported.answers.back().dump();
  EXPECT_TRUE(exported.answers.back()["value"].is_null());
  // Checks that the folder is not empty first, since the loop after it would pass without looking
  // at anything.
  EXPECT_EQ(fs::directory_iterator(bundle.parent_path()) == fs::directory_iterator(), false);
  for (const auto& entry : fs::directory_iterator(bundle.parent_path())) {
    EXPECT_EQ(entry.path().filename(), bundle.filename()) << "left beside the bundle";
  }

  // zipinfo: one line per file of the folder, no groups file, Deflate, mode 0100644 from Unix and
  // one time, the UTC clock of the export.
  const auto listing = run({"zipinfo", "-T", bundle.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.standard_error;
  // Captures the time and the name. "unx" stands for a Unix origin and "defN" for normal Deflate.
  // The name is whatever remains of the line, so names with spaces match too.
  const std::regex line(R"(^-rw-r--r--\s+\S+\s+unx\s+\d+\s+\S+\s+defN\s+(\d{8}\.\d{6})\s+(.+)$)");
  std::vector<std::string> names;
  std::set<std::string> times;
  std::istringstream lines(listing.standard_output);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    // The heading and the totals line describe the bundle rather than an entry and would not match
    // the pattern.
    if (text.starts_with("Archive:") || text.starts_with("Zip file") || text.find("files,") != std::string::npos) {
      continue;
    }
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    times.insert(match[1]);
    names.push_back(match[2]);
  }
  ASSERT_FALSE(names.empty());
  if (!encrypted) {
    EXPECT_EQ(names.back(), "groups.json");  // after the folder's files
    // Taken off so that the remaining names can be compared with the folder, which holds no groups
    // file.
    names.pop_back();
    std::optional<fs::path> stored;
    // The configuration folder is searched for the file, so the test does not depend on where
    // inside it the application keeps its groups.
    for (const auto& entry : fs::recursive_directory_iterator(first.config_dir())) {
      if (entry.path().filename() == "groups.json") stored = entry.path();
    }
    ASSERT_TRUE(stored);
    const auto carried = run({"unzip", "-p", bundle.string(), "groups.json"});
    EXPECT_EQ(carried.standard_output, util::read_file(*stored).value());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, files_below(folder));
  // The times were gathered in a set, so one element means that all entries carry the same time.
  ASSERT_EQ(times.size(), 1u);
  std::tm utc{};
  gmtime_r(&started, &utc);
  char expected_day[16];
  // Day and hour take 11 characters, such as 20240501.12, which is why the listed time is cut to
  // that length. Minutes and seconds pass while the export runs and are not compared.
  std::strftime(expected_day, sizeof expected_day, "%Y%m%d.%H", &utc);
  EXPECT_EQ(times.begin()->substr(0, 11), expected_day);  // the hour of the UTC clock, not the local one
  const auto tested = run({"unzip", "-tq", bundle.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;

  // The import into a second installation: recounted record, archive.json as it arrived, the
  // files byte for byte, the archive verifies; a second import is refused and leaves nothing.
  const ArchiveSandbox second;
  // One session imports, verifies, imports again and lists the groups. The listing comes last, so
  // it also shows that the refused second import did not add the group twice.
  auto imported = invoke_session(second.root(), {{"import_archive", Json{{"src", bundle.string()}}},
                                                 {"verify_archive", Json{{"id", made.id}}},
                                                 {"import_archive", Json{{"src", bundle.string()}}},
                                                 {"list_groups", Json::object()}});
  ASSERT_EQ(imported.answers.size(), 4u);
  const Json& merged = imported.answers[3]["value"];
  ASSERT_TRUE(merged.is_array()) << imported.answers[3].dump();
  ASSERT_EQ(merged.size(), encrypted ? 0u : 1u);
  if (!encrypted) {
    EXPECT_EQ(merged[0]["name"], "Family");
  }
  ASSERT_TRUE(imported.answers[0]["ok"].get<bool>()) << imported.answers[0].dump();
  auto info = archive_info_from_json(imported.answers[0]["value"]);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->id, made.id);
  // The plain archive's figures are counted again and match the original ones. The request carries
  // no password, so for the encrypted one the answer repeats the record: 999 messages and no
  // conversation count.
  EXPECT_EQ(info->message_count, encrypted ? 999 : made.message_count);
  EXPECT_EQ(info->conversation_count, encrypted ? std::nullopt : made.conversation_count);
  // The altered record left this figure alone, so the same value is expected whether it was
  // recounted or read.
  EXPECT_EQ(info->visible_message_count, made.visible_message_count);
  // The answer says where the archive now lies.
  EXPECT_EQ(info->location, second.storage_root().string());
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(imported.answers[0]["value"]["copy_id"], archive_copy_id(made.id, second.storage_root().string()));
  EXPECT_EQ(imported.answers[0]["value"]["also_in"], Json::array());
  const fs::path landed = second.archive_dir(udid, made.timestamp);
  // The recounted figures appear in the answer only. The file on disk keeps the text that arrived,
  // wrong count included.
  EXPECT_EQ(util::read_file(landed / "archive.json").value(), stale_record);
  EXPECT_EQ(files_below(landed), files_below(folder));
  for (const auto& name : files_below(folder)) EXPECT_EQ(read_bytes(landed / name), read_bytes(folder / name)) << name;
  EXPECT_TRUE(imported.answers[1]["ok"].get<bool>()) << imported.answers[1].dump();
  ASSERT_FALSE(imported.answers[2]["ok"].get<bool>());
  EXPECT_EQ(imported.answers[2]["error"],
            "You already have this archive (same device and timestamp). Delete the existing one first if you want to "
            "replace it.");
  EXPECT_TRUE(import_folders(second.storage_root()).empty());
}

// A summary saved for the archive after it was made lies in its folder but not in its checksums:
// the bundle carries it and the import restores it, sealed or not, where the store finds it.
TEST_P(BundleRoundTrip, ASavedSummaryComesBackWithTheImport) {
  const bool encrypted = GetParam() == Encryption::encrypted;
  const ArchiveSandbox first;
  const ArchiveInfo made = make_archive(first, GetParam());
  const Json summary{{"chat_id", 3},
                     {"text", "They planned the trip."},
                     {"engine_label", "Local"},
                     {"cloud", false},
                     {"generated_at", 1'715'000'000'000}};
  const fs::path bundle = first.root() / "out" / "summary.velmarinth";
  fs::create_directories(bundle.parent_path());
  std::vector<std::pair<std::string, Json>> requests;
  // The encrypted backup has to be unlocked before a summary can be saved. Here it is unlocked
  // under the phone's identifier, and this serves the archive made from it too.
  if (encrypted) requests.emplace_back("unlock_backup", Json{{"udid", udid}, {"password", password}});
  requests.emplace_back("save_ai_summary", Json{{"id", made.id}, {"summary", summary}});
  requests.emplace_back("export_archive", Json{{"id", made.id}, {"dest", bundle.string()}});
  auto exported = invoke_session(first.root(), requests);
  ASSERT_EQ(exported.answers.size(), requests.size());
  for (const auto& answer : exported.answers) ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  // The file name tells how the summary is kept: sealed for an encrypted archive, as JSON for a
  // plain one.
  const std::string stored = encrypted ? "ai-summaries.enc" : "ai-summaries.json";
  ASSERT_TRUE(fs::exists(first.archive_dir(udid, made.timestamp) / stored));

  const ArchiveSandbox second;
  // This installation has no live backup of the phone: the archive itself is unlocked.
  requests = {{"import_archive", Json{{"src", bundle.string()}}}};
  if (encrypted) requests.emplace_back("unlock_backup", Json{{"udid", made.id}, {"password", password}});
  requests.emplace_back("load_ai_summaries", Json{{"id", made.id}});
  auto imported = invoke_session(second.root(), requests);
  ASSERT_EQ(imported.answers.size(), requests.size());
  for (const auto& answer : imported.answers) ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  // The whole answer is compared, so exactly one summary must come back with the members it was
  // saved with and no others.
  EXPECT_EQ(imported.answers.back(), (Json{{"ok", true}, {"value", Json::array({summary})}}));
  const fs::path landed = second.archive_dir(udid, made.timestamp);
  // Equal bytes show that the file travels as it is; the sealed one is not opened and sealed again
  // on the way.
  EXPECT_EQ(read_bytes(landed / stored), read_bytes(first.archive_dir(udid, made.timestamp) / stored));
  EXPECT_TRUE(import_folders(second.storage_root()).empty());
}

// The last argument names the variants, so a failure reads Plain or Encrypted at the end of the
// test's name rather than a number.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, BundleRoundTrip,
                         ::testing::Values(Encryption::plain, Encryption::encrypted),
                         [](const auto& info) { return info.param == Encryption::plain ? "Plain" : "Encrypted"; });

// A destination that cannot take the bundle fails before anything is packed, with the system's
// reason, and leaves nothing beside it.
TEST(BundleExport, AnUnusableDestinationFailsAtOnce) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox, Encryption::plain);
  const fs::path out = sandbox.root() / "out";
  const fs::path existing_folder = out / "Chosen Folder";
  fs::create_directories(existing_folder / "inside");
  write_file(out / "a-file", "the user's file");
  fs::create_symlink(existing_folder, out / "link-to-folder");
  // Linux file systems commonly allow 255 bytes for one name, so this is over the limit even
  // before the extension is added.
  const std::string long_name(256, 'n');
  // Grows by 201 characters at a time until it reaches PATH_MAX. Each component stays under the
  // limit for a single name, so it is the length of the whole path that fails.
  std::string long_path = out.string();
  while (long_path.size() < PATH_MAX) long_path.append("/").append(200, 'p');
  struct Case {
    std::string dest;
    std::string error;
  };
  const std::string prefix = "Couldn't create the export file: ";
  // The numbers are Linux error codes. A trailing slash counts as a folder even where none exists,
  // and the paths that lead through a missing folder or a file give the system's own reason.
  const std::vector<Case> cases = {
      {existing_folder.string(), prefix + "Is a directory (os error 21)"},
      {existing_folder.string() + "/", prefix + "Is a directory (os error 21)"},
      {(out / "new-folder").string() + "/", prefix + "Is a directory (os error 21)"},
      {(existing_folder / ".").string(), prefix + "Is a directory (os error 21)"},
      {(out / "missing" / "bundle.velmarinth").string(), prefix + "No such file or directory (os error 2)"},
      {(out / "a-file" / "bundle.velmarinth").string(), prefix + "Not a directory (os error 20)"},
      {(out / (long_name + ".velmarinth")).string(), prefix + "File name too long (os error 36)"},
      {long_path, prefix + "File name too long (os error 36)"},
      {"", prefix + "No such file or directory (os error 2)"},
  };
  std::vector<std::pair<std::string, Json>> requests;
  // One request per row in the same order, so answers[i] belongs to cases[i]; the link's request
  // comes after them and is read with back().
  for (const auto& test : cases) requests.emplace_back("export_archive", Json{{"id", made.id}, {"dest", test.dest}});
  // A link to a folder is replaced, as any file at the name is.
  requests.emplace_back("export_archive", Json{{"id", made.id}, {"dest", (out / "link-to-folder").string()}});
  auto exported = invoke_session(sandbox.root(), requests);
  ASSERT_EQ(exported.answers.size(), requests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].dest.substr(0, 120));
    ASSERT_FALSE(exported.answers[i]["ok"].get<bool>()) << exported.answers[i].dump();
    EXPECT_EQ(exported.answers[i]["error"], cases[i].error);
  }
  EXPECT_TRUE(exported.answers.back()["ok"].get<bool>()) << exported.answers.back().dump();
  // symlink_status looks at the name itself. A plain exists or is_regular_file would follow a link
  // and could not show that it was replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / "link-to-folder")));
  // Folders do not appear in this listing, so it shows that nothing was written into the chosen
  // folder, either directly or through the link.
  EXPECT_EQ(files_below(out), (std::vector<std::string>{"a-file", "link-to-folder"}));
  EXPECT_TRUE(fs::is_directory(existing_folder / "inside"));
  EXPECT_FALSE(fs::exists(out / "missing"));
  EXPECT_FALSE(fs::exists(out / "new-folder"));
}

// vlm-invoke runs in the C locale whatever the environment says: a bundle of files named outside
// ASCII goes out and comes back in under LANG=C and with no locale variable at all.
TEST(BundleNonAsciiNames, ExportAndImportThroughTheDispatcherInAnyLocale) {
  const ArchiveSandbox first;
  const ArchiveInfo made = make_archive(first, Encryption::plain);
  const fs::path folder = first.archive_dir(udid, made.timestamp);
  for (const auto& name : non_ascii_names) write_file(folder / name, "content of " + name);
  // The files were added after the archive was made. They must be listed, because the import
  // refuses entries that checksums.json does not name.
  list_every_file(folder);
  const fs::path bundle = first.root() / "out" / "\u00dcnic\u00f6de \u6f22\u5b57.velmarinth";
  fs::create_directories(bundle.parent_path());
  {
    // The scope ends with the export, so the variables are back to their former values before the
    // import loop sets its own.
    const LocaleEnvironment environment("C");
    auto exported = invoke_session(first.root(), {{"export_archive", Json{{"id", made.id}, {"dest", bundle}}}});
    ASSERT_EQ(exported.answers.size(), 1u);
    ASSERT_TRUE(exported.answers[0]["ok"].get<bool>()) << exported.answers[0].dump();
  }
  for (const std::optional<std::string>& lang : {std::optional<std::string>("C"), std::optional<std::string>()}) {
    SCOPED_TRACE(lang ? "LANG=C" : "no locale");
    // A new sandbox for each round, since importing the same archive twice into one installation
    // is refused.
    const ArchiveSandbox second;
    const LocaleEnvironment environment(lang);
    auto imported = invoke_session(
        second.root(), {{"import_archive", Json{{"src", bundle}}}, {"verify_archive", Json{{"id", made.id}}}});
    ASSERT_EQ(imported.answers.size(), 2u);
    ASSERT_TRUE(imported.answers[0]["ok"].get<bool>()) << imported.answers[0].dump();
    EXPECT_TRUE(imported.answers[1]["ok"].get<bool>()) << imported.answers[1].dump();
    const fs::path landed = second.archive_dir(udid, made.timestamp);
    EXPECT_EQ(files_below(landed), files_below(folder));
    for (const auto& name : non_ascii_names) {
      // A file that did not arrive shows up as "(missing)" in the comparison, so the remaining
      // names are still checked.
      EXPECT_EQ(util::read_file(landed / name).value_or("(missing)"), "content of " + name) << name;
    }
  }
}

// Killed while the bundle is written (seen as the open file in the destination's folder): nothing
// of it is left there, and the earlier bundle is whole.
TEST(BundleExport, AKilledExportLeavesNothingInTheFolder) {
  const ArchiveSandbox first;
  const ArchiveInfo made = make_archive(first, Encryption::plain);
  // Incompressible, so the writing lasts long enough to be caught.
  std::string noise(48 * 1024 * 1024, '\0');
  // A fixed seed gives the same bytes on each run. They are copied eight at a time, and the
  // buffer's size is a multiple of eight, so no tail stays zero.
  std::mt19937_64 random(61);
  for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(noise.data() + i, &word, 8);
  }
  write_file(first.archive_dir(udid, made.timestamp) / "noise.bin", noise);
  const fs::path out = first.root() / "out";
  fs::create_directories(out);
  write_file(out / "earlier.velmarinth", "an earlier bundle");
  // Spawned rather than run to its end, because the test needs the process identifier while the
  // export is still at work.
  auto app = platform::ChildProcess::spawn(
      {VLM_INVOKE, "export_archive", Json{{"id", made.id}, {"dest", (out / "new.velmarinth").string()}}.dump()});
  ASSERT_TRUE(app) << app.error().message;
  // On Linux this folder holds one link per open descriptor, pointing at the opened file. It shows
  // the file being written whatever its name is, even if it has none in the destination folder.
  const fs::path descriptors = "/proc/" + std::to_string(app->pid()) + "/fd";
  bool caught = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!caught && std::chrono::steady_clock::now() < until) {
    std::error_code error;
    // Descriptors close while they are being listed, which sets the error and ends this pass. The
    // outer loop simply starts another one.
    for (fs::directory_iterator fds(descriptors, error), end; !error && fds != end; fds.increment(error)) {
      const auto target = fs::read_symlink(fds->path(), error).string();
      if (!error && target.starts_with(out.string() + "/") && !target.ends_with("earlier.velmarinth")) caught = true;
    }
    // The process is gone, so waiting for the deadline would not help; the check of `caught` below
    // then reports it.
    if (error && !fs::exists(descriptors)) break;
  }
  ::kill(app->pid(), SIGKILL);
  // The folder is listed only after the process has ended, so nothing can still change in it.
  ASSERT_TRUE(app->wait_for(std::chrono::seconds(10)));
  // Without this check the test could pass without the kill ever having met a write in progress.
  EXPECT_TRUE(caught) << "the export ended before it was caught writing";
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"earlier.velmarinth"});
  EXPECT_EQ(util::read_file(out / "earlier.velmarinth").value(), "an earlier bundle");
}

TEST(BundleExport, AFailedWriteKeepsTheEarlierBundleAndLeavesNoPartial) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox, Encryption::plain);
  std::string noise(2 * 1024 * 1024, '\0');
  std::uint32_t state = 12345;
  // A linear congruential generator, computed modulo 2^32. Its top byte is used because the low
  // bits of such a generator repeat after short periods and would compress.
  for (auto& byte : noise) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  write_file(sandbox.archive_dir(udid, made.timestamp) / "ab" / "abcdef", noise);  // does not compress
  const fs::path out = sandbox.root() / "out";
  const fs::path bundle = out / "bundle.velmarinth";
  write_file(bundle, "the user's earlier bundle");

  const fs::path requests = sandbox.root() / "requests.jsonl";
  write_file(
      requests,
      util::to_compact_json(Json{{"cmd", "export_archive"}, {"args", {{"id", made.id}, {"dest", bundle}}}}) + "\n");
  // Files of this process may not pass 1 MiB: the write fails for real, even for root.
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  // The shell ignores XFSZ and the ignored signal survives exec, so a write past the limit returns
  // error 27 instead of killing the process. In the script $0 is vlm-invoke and $1 the file with
  // the request, which becomes its standard input.
  auto result = platform::run_process(
      {"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=1048576 \"$0\" < \"$1\"", VLM_INVOKE, requests.string()},
      options);
  ASSERT_TRUE(result);
  // Only the first line is parsed, since answers come one to a line.
  const auto answer = util::parse_json(result->standard_output.substr(0, result->standard_output.find('\n')));
  ASSERT_TRUE(answer) << result->standard_output << result->standard_error;
  ASSERT_FALSE((*answer)["ok"].get<bool>()) << answer->dump();
  EXPECT_EQ((*answer)["error"], "zip write: File too large (os error 27)");
  // The earlier bundle had the destination's very name, so its unchanged content shows that the
  // destination is not overwritten before the new bundle is complete.
  EXPECT_EQ(util::read_file(bundle).value(), "the user's earlier bundle");
  EXPECT_EQ(files_below(out), std::vector<std::string>{"bundle.velmarinth"});
}

// Bundles the test writes itself, imported in-process into the sandbox's default location.
class BundleImport : public ::testing::Test {
 protected:
  BundleImport() : made_(make_archive(sandbox_, Encryption::plain)) {
    // The archive moves out of the location: the bundles below are made from its files.
    source_ = sandbox_.root() / "source";
    // Moving the folder away frees the archive's identifier. Left in place, it would have each
    // import refused as an archive that already exists.
    fs::rename(sandbox_.archive_dir(udid, made_.timestamp), source_);
  }

  // Each call overwrites the same bundle file, so a test can import many variants in turn.
  std::expected<ImportedBundle, std::string> import(const std::string& bytes) const {
    const fs::path bundle = sandbox_.root() / "bundle.zip";
    write_file(bundle, bytes);
    return import_archive_bundle(sandbox_.storage_root(), bundle.string());
  }
  std::vector<RawEntry> archive_entries() const { return entries_of(source_); }
  fs::path landed() const { return sandbox_.archive_dir(udid, made_.timestamp); }
  // Checks both places an import writes to: the working folders and the final folder of the
  // archive.
  void expect_no_trace() const {
    EXPECT_TRUE(import_folders(sandbox_.storage_root()).empty());
    EXPECT_FALSE(fs::exists(landed()));
  }

  // The order matters: made_ is initialised by building an archive inside sandbox_, which must
  // exist by then.
  ArchiveSandbox sandbox_;
  ArchiveInfo made_;
  fs::path source_;
};

TEST_F(BundleImport, UnsafeNamesAndEntryTypesAreRefusedWithoutWritingOutside) {
  struct Case {
    std::string name;
    std::uint32_t mode;
  };
  // The name with a NUL is given its length of 3, as a plain literal would stop at "a". The last
  // two rows have harmless names and are refused for their type.
  const std::vector<Case> cases = {
      {"../x", 0100644},         {"/x", 0100644},
      {"C:/x", 0100644},         {"C:\\x", 0100644},
      {"C:x", 0100644},          {"..\\x", 0100644},
      {"a\\..\\..\\x", 0100644}, {"a/./../../x", 0100644},
      {"\\\\host\\x", 0100644},  {std::string("a\0b", 3), 0100644},
      {"link", 0120777},         {"device", 0020644},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto entries = archive_entries();
    // Placed second, so a valid entry comes before the refused one and anything unpacked early
    // would show up as a trace. For the link the data is its target.
    entries.insert(entries.begin() + 1, {test.name, test.mode == 0120777 ? "../../../outside" : "x", test.mode});
    auto result = import(raw_zip(entries));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), unsafe_bundle_path_text);
    expect_no_trace();
    // These are places where the name could land if its parent steps or its drive letter were
    // followed.
    EXPECT_FALSE(fs::exists(sandbox_.storage_root() / "x"));
    EXPECT_FALSE(fs::exists(sandbox_.root() / "x"));
    EXPECT_FALSE(fs::exists(sandbox_.root() / "drive" / "x"));
  }
}

// Readers differ in which of the two names they take: an entry must be named alike in both.
TEST_F(BundleImport, LocalAndCentralNamesMustAgree) {
  struct Case {
    std::string central;
    std::string local;
  };
  // The first local name is 10 bytes long with a NUL after "ok". Read as a C string it equals the
  // central name, so the two must be compared over their full length.
  const std::vector<Case> cases = {
      {"ok", std::string("ok\0../../x", 10)},
      {"../escaped", "harmless"},
      {"ab/abcdef", "ab/abcdeg"},
      {"note.txt", "note.txt.sh"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.central);
    auto entries = archive_entries();
    entries.insert(entries.begin() + 1, {test.central, "x", 0100644, test.local});
    auto result = import(raw_zip(entries));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), unsafe_bundle_path_text);
    expect_no_trace();
    EXPECT_FALSE(fs::exists(sandbox_.storage_root() / "x"));
    EXPECT_FALSE(fs::exists(sandbox_.storage_root() / "archives" / "escaped"));
  }
}

// Under each locale a C program may run in (vlm-invoke never sets one; the application takes
// LANG), bundles naming files outside ASCII in each way a writer does unpack to those names.
TEST_F(BundleImport, NonAsciiNamesImportInAnyLocale) {
  for (const auto& name : non_ascii_names) write_file(source_ / name, "content of " + name);
  list_every_file(source_);
  // The archive's entries, those of the names above written by `entry_of`.
  const auto with_names = [&](const std::function<RawEntry(const std::string& name, int index)>& entry_of) {
    auto entries = archive_entries();
    int index = 0;
    for (auto& entry : entries) {
      if (std::ranges::find(non_ascii_names, entry.name) != non_ascii_names.end())
        entry = entry_of(entry.name, index++);
    }
    // Fails if one of the names is not found among the entries; the bundle would then test less
    // than it claims.
    EXPECT_EQ(index, static_cast<int>(non_ascii_names.size()));
    return raw_zip(entries);
  };
  const fs::path written_bundle = sandbox_.root() / "written.velmarinth";
  ASSERT_TRUE(write_archive_bundle(source_, written_bundle.string(), {}));
  struct Bundle {
    const char* what;
    std::string bytes;
  };
  const std::vector<Bundle> bundles = {
      {"today's writer", util::read_file(written_bundle).value()},
      {"the UTF-8 flag", with_names([](const std::string& name, int) {
         return RawEntry{.name = name, .data = "content of " + name, .flags = 0x800};
       })},
      {"plain bytes, as the earlier writer",
       with_names([](const std::string& name, int) { return RawEntry{.name = name, .data = "content of " + name}; })},
      {"a Unicode path field", with_names([](const std::string& name, int index) {
         // The header says only "renamed-0" and so on, so the real name can come from nowhere but
         // the Unicode path field.
         const std::string raw = "renamed-" + std::to_string(index);
         return RawEntry{.name = raw, .data = "content of " + name, .extra = unicode_path_field(raw, name)};
       })},
  };
  struct Locale {
    const char* what;
    const char* name;
    std::optional<std::string> lang;
  };
  // An empty locale name makes the C library read the environment, so in those two rows the LANG
  // column decides. In the others the name is set directly.
  const std::vector<Locale> locales = {
      {"C", "C", std::nullopt},        {"POSIX", "POSIX", std::nullopt},     {"LANG=C", "", "C"},
      {"no locale", "", std::nullopt}, {"C.UTF-8", "C.UTF-8", std::nullopt},
  };
  for (const auto& locale : locales) {
    // Must come before the process locale, which may read these variables. The two are undone in
    // reverse order at the end of each round.
    const LocaleEnvironment environment(locale.lang);
    const ProcessLocale process(locale.name);
    ASSERT_TRUE(process.applied()) << locale.what;
    for (const auto& bundle : bundles) {
      SCOPED_TRACE(std::string(locale.what) + ", " + bundle.what);
      auto result = import(bundle.bytes);
      ASSERT_TRUE(result) << result.error();
      for (const auto& name : non_ascii_names) {
        EXPECT_EQ(util::read_file(landed() / name).value_or("(missing)"), "content of " + name) << name;
      }
      EXPECT_EQ(files_below(landed()), files_below(source_));
      // Each round imports the same archive, and the next one would be refused if this folder
      // stayed.
      fs::remove_all(landed());
    }
  }
}

// The rules for unsafe names hold for the names read as UTF-8, and a Unicode path field is held to
// the rules of the name it stands for: no NUL, the same in both headers.
TEST_F(BundleImport, NonAsciiNamesAreHeldToTheUnsafeNameRules) {
  const ProcessLocale process("C");
  const std::string accented = "\u00e9";
  struct Case {
    const char* what;
    RawEntry entry;
  };
  // An empty local_extra is not the same as one left out: the empty string writes no field in the
  // local header, while an absent value repeats the central directory's.
  const std::vector<Case> cases = {
      {"a flagged name climbing out", {.name = accented + "/../../x", .data = "x", .flags = 0x800}},
      {"a flagged absolute name", {.name = "/" + accented, .data = "x", .flags = 0x800}},
      {"a flagged drive name", {.name = "C:" + accented, .data = "x", .flags = 0x800}},
      {"a Unicode path climbing out", {.name = "ok.txt", .data = "x", .extra = unicode_path_field("ok.txt", "../x")}},
      {"a Unicode path with a NUL",
       {.name = "ok.txt", .data = "x", .extra = unicode_path_field("ok.txt", std::string("ok\0../../x", 10))}},
      {"Unicode paths that differ",
       {.name = "ok.txt",
        .data = "x",
        .extra = unicode_path_field("ok.txt", "a.txt"),
        .local_extra = unicode_path_field("ok.txt", "../x")}},
      {"a Unicode path only in the directory",
       {.name = "ok.txt", .data = "x", .extra = unicode_path_field("ok.txt", "../x"), .local_extra = ""}},
      {"a Unicode path only in the local header",
       {.name = "ok.txt", .data = "x", .extra = "", .local_extra = unicode_path_field("ok.txt", "../x")}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    auto entries = archive_entries();
    entries.insert(entries.begin() + 1, test.entry);
    auto result = import(raw_zip(entries));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), unsafe_bundle_path_text);
    expect_no_trace();
    EXPECT_FALSE(fs::exists(sandbox_.storage_root() / "archives" / "x"));
    EXPECT_FALSE(fs::exists(sandbox_.storage_root() / "x"));
  }
}

// A device name of the record is listed without the control characters a file may carry.
TEST_F(BundleImport, TheRecordsDeviceNameLosesItsControlCharacters) {
  Json record = Json(made_);
  // Holds a tab, a bell, U+0085 in its two UTF-8 bytes, and a line ending. Removing them leaves
  // the blanks on both sides of the bell, hence the two spaces in the expected name.
  record["device_name"] = "\tInjected \x07 name\xc2\x85\r\n";
  auto entries = archive_entries();
  for (auto& entry : entries) {
    if (entry.name == "archive.json") entry.data = util::to_pretty_json(record);
  }
  auto result = import(raw_zip(entries));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->info.device_name, "Injected  name");
  const std::string compact = to_compact_json(result->info);
  EXPECT_TRUE(compact.ends_with(R"("device_name":"Injected  name"})")) << compact;
}

// Metadata the import reads whole, each over its cap by white space before a valid document: the
// bundle stays small, and the import refuses it as it arrives.
TEST_F(BundleImport, OversizedMetadataIsRefused) {
  struct Case {
    std::string name;
    std::size_t cap;
    std::string document;
    std::string error;
  };
  // Each cap comes from the constant the code exports and each message spells the figure out, so
  // changing a limit means changing its text here as well.
  const std::vector<Case> cases = {
      {"archive.json", archive_record_max_bytes, to_pretty_json(made_),
       "Bundle's archive.json is larger than 4 MiB. Refusing to import."},
      {"checksums.json", checksums_max_bytes, util::read_file(source_ / "checksums.json").value(),
       "Bundle's checksums.json is larger than 256 MiB. Refusing to import."},
      {"groups.json", bundle_groups_max_bytes, R"({"groups": []})",
       "Bundle's groups.json is larger than 64 MiB. Refusing to import."},
      {"ai-summaries.json", summary_file_max_bytes, "[]",
       "Bundle's ai-summaries.json is larger than 128 MiB. Refusing to import."},
  };
  const fs::path bundle = sandbox_.root() / "oversized.zip";
  const std::string spaces(1024 * 1024, ' ');
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    {
      // The writer lives in its own block, so it is gone before the bundle is measured and
      // imported.
      auto zip = util::ZipWriter::create(bundle);
      ASSERT_TRUE(zip) << zip.error();
      for (const auto& entry : archive_entries()) {
        // The entry under test is left out here and written below with its padding, so its name
        // occurs once.
        if (entry.name == test.name) continue;
        ASSERT_TRUE(zip->add_bytes(entry.name, vlm::testing::bytes_of(entry.data), 0));
      }
      // The white space alone passes the cap by one byte, so the limit is reached before the
      // document begins. For a cap of 4 MiB that is 4,194,305 bytes: four full blocks and one
      // byte.
      const std::size_t padding = test.cap + 1;
      // The size is announced before the data, so it must equal the padding and the document
      // together.
      ASSERT_TRUE(zip->start_entry(test.name, padding + test.document.size(), 0));
      for (std::size_t left = padding; left > 0;) {
        const std::size_t part = std::min(left, spaces.size());
        ASSERT_TRUE(zip->write({spaces.data(), part}));
        left -= part;
      }
      ASSERT_TRUE(zip->write(test.document));
      ASSERT_TRUE(zip->finish_entry());
      ASSERT_TRUE(zip->finish());
    }
    // Shows that the padding shrank to almost nothing: the refusal must come from the unpacked
    // size, as the bundle's own size gives no hint of it.
    EXPECT_LT(fs::file_size(bundle), 2 * 1024 * 1024 + fs::file_size(source_ / "Manifest.db"));
    auto result = import_archive_bundle(sandbox_.storage_root(), bundle.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), test.error);
    expect_no_trace();
  }
}

TEST_F(BundleImport, InnerParentStepsStayInsideAndTheGroupFileIsTakenOut) {
  // The added names are reduced as text: "a/../b" becomes "b" without a folder "a" being made, and
  // "./c\\d" becomes "c/d".
  auto entries = archive_entries();
  entries.push_back({"a/../b", "kept at b"});
  entries.push_back({"./c\\d", "kept at c/d"});
  entries.push_back({"clients.json", "{\"groups\": []}"});
  // The reduced names are listed, not the ones in the bundle. clients.json is not listed at all
  // and is accepted anyway, because it is taken out as the group file.
  list_names(entries, {"b", "c/d"});
  auto result = import(raw_zip(entries));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(util::read_file(landed() / "b").value(), "kept at b");
  EXPECT_EQ(util::read_file(landed() / "c" / "d").value(), "kept at c/d");
  EXPECT_FALSE(fs::exists(landed() / "a"));
  EXPECT_FALSE(fs::exists(landed() / "clients.json"));
  EXPECT_EQ(result->group_bytes, "{\"groups\": []}");
  EXPECT_EQ(result->info.message_count, made_.message_count);
}

TEST_F(BundleImport, UnknownKeysOfTheRecordMayRepeat) {
  auto entries = archive_entries();
  for (auto& entry : entries) {
    if (entry.name == "archive.json") {
      // Inserted as text directly after the opening brace, because a Json object cannot hold the
      // same key twice. Only keys the record does not know may repeat; a repeated `udid` is
      // refused in a later test.
      entry.data = util::to_compact_json(Json(made_)).insert(1, R"("extra":{"a":1,"a":2},"x":1,"x":2,)");
    }
  }
  auto result = import(raw_zip(entries));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->info, made_);
}

TEST_F(BundleImport, AGroupsFileWinsOverTheOldNameAndNeedNotBeValid) {
  auto entries = archive_entries();
  // The old name comes first in the bundle, so the choice of groups.json does not follow from the
  // order of the entries. Its bytes are handed on unparsed, and neither file stays in the archive.
  entries.push_back({"clients.json", "old"});
  entries.push_back({"groups.json", "not json"});
  auto result = import(raw_zip(entries));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->group_bytes, "not json");
  EXPECT_FALSE(fs::exists(landed() / "groups.json"));
  EXPECT_FALSE(fs::exists(landed() / "clients.json"));
}

TEST_F(BundleImport, BrokenBundlesFailWithTheirTextAndLeaveNothing) {
  // Changes the parsed record and writes it back, for rows whose record is well-formed JSON with a
  // wrong value.
  const auto with_record = [&](const std::function<void(Json&)>& change) {
    Json record = Json(made_);
    change(record);
    auto entries = archive_entries();
    for (auto& entry : entries) {
      if (entry.name == "archive.json") entry.data = util::to_compact_json(record);
    }
    return raw_zip(entries);
  };
  const auto without = [&](std::string_view name) {
    auto entries = archive_entries();
    std::erase_if(entries, [&](const RawEntry& entry) { return entry.name == name; });
    return raw_zip(entries);
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string error_start;
  };
  // Changes the record as text, which the row with a repeated key needs, since parsing would merge
  // the two.
  const auto with_text = [&](const std::function<std::string(std::string)>& change) {
    auto entries = archive_entries();
    for (auto& entry : entries) {
      if (entry.name == "archive.json") entry.data = change(util::to_compact_json(Json(made_)));
    }
    return raw_zip(entries);
  };
  // The rows go from the container to its contents: no ZIP at all, then a missing or malformed
  // record, then identifiers that do not fit, and last a folder without a backup's manifest.
  const std::vector<Case> cases = {
      {"not a ZIP", "just some text", "Not a valid bundle: "},
      {"a field given twice", with_text([](std::string text) { return text.insert(1, R"("udid":"other",)"); }),
       "Bundle's archive.json is invalid: duplicate key `udid`"},
      {"no archive.json", without("archive.json"), "Bundle is missing archive.json. Not a Velmarinth archive."},
      {"not a record", with_record([](Json& record) { record["message_count"] = "many"; }),
       "Bundle's archive.json is invalid: "},
      {"a live backup id", with_record([&](Json& record) { record["id"] = std::string(udid); }),
       "Bundle's archive id isn't an archive id."},
      {"a refused id", with_record([](Json& record) { record["id"] = "../x@2024-01-01_000000"; }),
       "Invalid archive id: ../x@2024-01-01_000000"},
      {"id and timestamp apart", with_record([](Json& record) { record["timestamp"] = "2020-01-01_000000"; }),
       "Bundle metadata is inconsistent. Refusing to import."},
      {"no backup", without("Manifest.plist"), "Not a valid backup (missing Manifest.plist/Manifest.db) at "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // Any text starts with an empty string, so a row without an expected error would accept
    // whatever message came back.
    ASSERT_FALSE(test.error_start.empty()) << "a row must say how its import fails";
    auto result = import(test.bytes);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(test.error_start)) << result.error();
    expect_no_trace();
  }
  auto missing = import_archive_bundle(sandbox_.storage_root(), (sandbox_.root() / "nowhere.zip").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Couldn't open the bundle: No such file or directory")) << missing.error();
  expect_no_trace();
}

TEST(BundleImportEncrypted, AnEncryptedBackupMustSayItIsEncrypted) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox, Encryption::encrypted);
  const fs::path source = sandbox.root() / "source";
  fs::rename(sandbox.archive_dir(udid, made.timestamp), source);
  ArchiveInfo denied = made;
  // Only the record is changed; the files in the bundle are still those of the encrypted backup,
  // so the two contradict each other.
  denied.encrypted = false;
  auto entries = entries_of(source);
  for (auto& entry : entries) {
    if (entry.name == "archive.json") entry.data = to_pretty_json(denied);
  }
  const fs::path bundle = sandbox.root() / "bundle.zip";
  write_file(bundle, raw_zip(entries));
  auto result = import_archive_bundle(sandbox.storage_root(), bundle.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Bundle looks encrypted but its metadata says otherwise. Refusing to import.");
  EXPECT_TRUE(import_folders(sandbox.storage_root()).empty());
}

TEST(BundleImportDamage, AFlippedByteInADeflateEntryFailsTheImport) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox, Encryption::plain);
  const fs::path bundle = sandbox.root() / "bundle.zip";
  // Uses the real writer because this test needs a compressed entry, and entries_of with raw_zip
  // would store the data as it is.
  ASSERT_TRUE(write_archive_bundle(sandbox.archive_dir(udid, made.timestamp), bundle.string(), {}));
  // Removed so that the import cannot be refused for an archive that already exists; the damage is
  // left as the reason.
  fs::remove_all(sandbox.archive_dir(udid, made.timestamp));
  std::string bytes = util::read_file(bundle).value();
  // The first entry's data starts after its local header (30 bytes, the name, the extra field).
  const auto name_size = static_cast<unsigned char>(bytes[26]) | (static_cast<unsigned char>(bytes[27]) << 8);
  const auto extra_size = static_cast<unsigned char>(bytes[28]) | (static_cast<unsigned char>(bytes[29]) << 8);
  // Both lengths are two bytes, low byte first, at offsets 26 and 28. With a name of 12 bytes and
  // no extra field the data starts at 42, and the byte at 46 is changed.
  const std::size_t data = 30 + name_size + extra_size;
  ASSERT_LT(data + 8, bytes.size());
  // XOR with a nonzero value always changes the byte. The message is not fixed below, as the
  // damage may show while decompressing or only in the checksum.
  bytes[data + 4] = static_cast<char>(bytes[data + 4] ^ 0x5a);
  write_file(bundle, bytes);
  auto result = import_archive_bundle(sandbox.storage_root(), bundle.string());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(import_folders(sandbox.storage_root()).empty());
  EXPECT_FALSE(fs::exists(sandbox.archive_dir(udid, made.timestamp)));
}

// Past the classic ZIP limits (65,535 entries, 4 GiB in one file): ZIP64 records where needed, read
// back by unzip and by the import.
TEST(BundleZip64, SeventyThousandFilesExportAndImport) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox, Encryption::plain);
  const fs::path folder = sandbox.archive_dir(udid, made.timestamp);
  constexpr int extra_files = 70'000;
  for (int i = 0; i < extra_files; ++i) {
    const std::string name = std::to_string(i);
    // Spreads the files over 100 folders of 700 each, so number 69999 lies in zz/99, where the
    // last check looks for it.
    write_file(folder / "zz" / std::to_string(i % 100) / name, name);
  }
  list_every_file(folder);
  const auto expected = files_below(folder);
  const fs::path bundle = sandbox.root() / "many.velmarinth";
  ASSERT_TRUE(write_archive_bundle(folder, bundle.string(), {}));
  const auto tested = run({"unzip", "-tq", bundle.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
  // The expected names were taken before this, so the folder the import creates can be compared
  // with the one removed.
  fs::remove_all(folder);
  auto imported = import_archive_bundle(sandbox.storage_root(), bundle.string());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(files_below(folder), expected);
  EXPECT_EQ(util::read_file(folder / "zz" / "99" / "69999").value(), "69999");
}

TEST(BundleZip64, AFileOverFourGibibytesExports) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox, Encryption::plain);
  const fs::path folder = sandbox.archive_dir(udid, made.timestamp);
  constexpr std::uintmax_t video_bytes = 4'831'838'208;  // 4.5 GiB, sparse
  const fs::path video = folder / "fe" / "fe00aa";
  write_file(video, "");
  // Extends the empty file without writing data, so the test needs little disk space for it. The
  // size is past 4,294,967,295, the largest a 32-bit field can hold.
  fs::resize_file(video, video_bytes);
  const fs::path bundle = sandbox.root() / "large.velmarinth";
  ASSERT_TRUE(write_archive_bundle(folder, bundle.string(), {}));
  const auto listing = run({"zipinfo", bundle.string(), "fe/fe00aa"});
  // zipinfo must print the full size, which it can know only if the ZIP64 record was written and
  // read correctly.
  EXPECT_NE(listing.standard_output.find(std::to_string(video_bytes)), std::string::npos) << listing.standard_output;
  const auto tested = run({"unzip", "-tq", bundle.string()});
  EXPECT_EQ(tested.exit_code, 0) << tested.standard_output;
}

// The bytes a folder takes on its volume, links not followed.
std::uintmax_t disk_use(const fs::path& folder) {
  // Adds up allocated blocks rather than file lengths, so a sparse file counts for what it
  // occupies. st_blocks is in units of 512 bytes on Linux, whatever the block size of the volume.
  std::uintmax_t blocks = 0;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0) blocks += static_cast<std::uintmax_t>(info.st_blocks);
  }
  return blocks * 512;
}

// Bundles their author made to fill the importer's disk, each imported through the dispatcher into
// one installation: an entry no record lists (a Deflate bomb: 64 MiB of zeros in 64 KiB), a listed
// entry that outgrows its recorded size, a recorded total no disk holds, records without the
// checksums that list the files, and folders nested past what the process may hold open. Each is
// refused before its data is written, with its sentence, and leaves nothing behind.
TEST(UnboundedBundles, OnlyListedEntriesWithinTheirRecordedSizesAndTheFreeSpace) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox, Encryption::plain);
  const fs::path source = sandbox.root() / "source";
  fs::rename(sandbox.archive_dir(udid, made.timestamp), source);
  const auto archive_entries = [&] { return entries_of(source); };
  const fs::path bundles = sandbox.root() / "bundles";
  fs::create_directories(bundles);

  constexpr std::size_t bomb_bytes = 64 * 1024 * 1024;
  // Yields 5,000 times "d/" and then "deep.bin", 10,008 characters in all, which still fits the
  // 16-bit name length of a ZIP header.
  const std::string deep_name = [] {
    std::string name;
    for (int level = 0; level < 5000; ++level) name += "d/";
    return name + "deep.bin";
  }();
  // `write` builds the bundle at the path it is given, and `error_start` is how the import's
  // answer must begin.
  struct Row {
    std::string what;
    std::function<void(const fs::path&)> write;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {"an entry no record lists, 64 MiB of zeros",
       [&](const fs::path& bundle) {
         auto zip = util::ZipWriter::create(bundle);
         ASSERT_TRUE(zip) << zip.error();
         for (const auto& entry : archive_entries()) {
           ASSERT_TRUE(zip->add_bytes(entry.name, vlm::testing::bytes_of(entry.data), 0));
         }
         const std::string zeros(1024 * 1024, '\0');
         ASSERT_TRUE(zip->start_entry("ab/unlisted.bin", bomb_bytes, 0));
         // Works because the total is an exact multiple of the block: 64 rounds bring `left` to 0.
         // With a remainder the unsigned count would wrap around and the loop would go on.
         for (std::size_t left = bomb_bytes; left > 0; left -= zeros.size()) ASSERT_TRUE(zip->write(zeros));
         ASSERT_TRUE(zip->finish_entry());
         ASSERT_TRUE(zip->finish());
         EXPECT_LT(fs::file_size(bundle), 1024 * 1024) << "the bomb is small";
       },
       "Bundle holds ab/unlisted.bin, which its checksums.json does not list. Refusing to import."},
      {"a listed entry larger than it records",
       [&](const fs::path& bundle) {
         auto entries = archive_entries();
         // The headers promise 10 bytes while the stream unpacks to 64 MiB, so the import has to
         // count what comes out of the decompressor.
         entries.push_back(
             {.name = "ab/grows.bin", .data = std::string(bomb_bytes, '\0'), .declared_size = 10, .deflate = true});
         list_names(entries, {"ab/grows.bin"});
         write_file(bundle, raw_zip(entries));
         EXPECT_LT(fs::file_size(bundle), 1024 * 1024) << "the bomb is small";
       },
       "Bundle entry is larger than it declares."},
      {"a stored entry larger than it records",
       [&](const fs::path& bundle) {
         auto entries = archive_entries();
         // Stored data has equal packed and unpacked sizes, yet here the headers say 100,000 and
         // 10.
         entries.push_back({.name = "ab/stored.bin", .data = std::string(100'000, 'x'), .declared_size = 10});
         list_names(entries, {"ab/stored.bin"});
         write_file(bundle, raw_zip(entries));
       },
       // The reader finds it first, as it reads the stored data.
       "ZIP uncompressed data is wrong size (read 100000, expected 10)"},
      {"a recorded total no disk holds",
       [&](const fs::path& bundle) {
         auto entries = archive_entries();
         // 1 << 50 bytes divided by 2^30 is 1,048,576, the figure in the expected message. The
         // four real bytes do not matter, because the refusal rests on the recorded size.
         entries.push_back({.name = "ab/huge.bin", .data = "tiny", .declared_size = 1ULL << 50});
         list_names(entries, {"ab/huge.bin"});
         write_file(bundle, raw_zip(entries));
       },
       "Not enough free space to import: this bundle unpacks to about 1048576.0 GB (plus headroom) but only "},
      {"no checksums.json",
       [&](const fs::path& bundle) {
         auto entries = archive_entries();
         std::erase_if(entries, [](const RawEntry& entry) { return entry.name == "checksums.json"; });
         write_file(bundle, raw_zip(entries));
       },
       "Bundle is missing checksums.json. Not a Velmarinth archive."},
      {"folders 5,000 deep, listed",
       [&](const fs::path& bundle) {
         auto entries = archive_entries();
         entries.push_back({deep_name, "at the bottom"});
         // Listed, so that the depth of the name is the only reason left to refuse the bundle.
         list_names(entries, {deep_name});
         write_file(bundle, raw_zip(entries));
       },
       "Bundle nests its entries more than 32 levels deep. Refusing to import."},
  };
  std::vector<std::pair<std::string, Json>> requests;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const fs::path bundle = bundles / (std::to_string(i) + ".velmarinth");
    rows[i].write(bundle);
    requests.emplace_back("import_archive", Json{{"src", bundle.string()}});
  }
  // The control: the archive as it was made imports, byte for byte.
  const fs::path honest = bundles / "honest.velmarinth";
  write_file(honest, raw_zip(archive_entries()));
  // Runs last in the same session. All the bundles are built from one archive, so had a refused
  // one landed after all, this import would fail as a duplicate.
  requests.emplace_back("import_archive", Json{{"src", honest.string()}});

  // Measured after the bundles are written but before the session, so the later comparison sees
  // only what the imports added.
  const std::uintmax_t before = disk_use(sandbox.storage_root());
  const auto output = invoke_session(sandbox.root(), requests);
  ASSERT_EQ(output.answers.size(), requests.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    ASSERT_FALSE(output.answers[i]["ok"].get<bool>()) << output.answers[i].dump();
    const auto text = output.answers[i]["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with(rows[i].error_start)) << text;
  }
  ASSERT_TRUE(output.answers.back()["ok"].get<bool>()) << output.answers.back().dump();
  const fs::path landed = sandbox.archive_dir(udid, made.timestamp);
  EXPECT_EQ(files_below(landed), files_below(source));
  for (const auto& name : files_below(source)) EXPECT_EQ(read_bytes(landed / name), read_bytes(source / name)) << name;
  EXPECT_TRUE(import_folders(sandbox.storage_root()).empty());
  // Only the control's archive arrived: what the refused bundles would have unpacked is not there.
  EXPECT_LE(disk_use(sandbox.storage_root()), before + disk_use(source) + 64 * 1024);
}

TEST(EnclosedBundleName, NamesAreCheckedAsText) {
  EXPECT_EQ(enclosed_bundle_name("a/../b"), "b");
  EXPECT_EQ(enclosed_bundle_name("./3d\\3d00ff"), "3d/3d00ff");
  EXPECT_EQ(enclosed_bundle_name("dir/"), "dir");
  // The steps cancel out and the result is an empty name, which is still an answer. A refusal is
  // nullopt, as for ".." or an empty input.
  EXPECT_EQ(enclosed_bundle_name("a/.."), "");
  // "a/../../b" is refused because its second parent step leaves the root, while "a/../b" above
  // stays inside. A drive prefix is refused in a later component too, as in "x/C:y".
  for (std::string_view refused : {"..", "a/../../b", "\\x", "/x", "D:", "x/C:y", ""}) {
    EXPECT_EQ(enclosed_bundle_name(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace vlm::archive::testing
