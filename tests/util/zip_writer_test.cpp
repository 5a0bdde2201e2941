// The shared ZIP writer: what a reader finds in its files, its classic form below the limits and
// ZIP64 beyond 65,535 entries, UTC modification fields whatever the local zone, and the partial
// file that never replaces the destination unless the archive was finished.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/zip_writer.hpp"

namespace vlm::util {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/vlm-zip-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Entry {
  std::string name;
  std::string data;
  mode_t mode;
};

std::vector<Entry> read_zip(const fs::path& zip) {
  std::vector<Entry> entries;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  EXPECT_EQ(archive_read_open_filename(reader, zip.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    std::string data;
    char buffer[65536];
    for (la_ssize_t n; (n = archive_read_data(reader, buffer, sizeof(buffer))) > 0;) data.append(buffer, n);
    entries.push_back({archive_entry_pathname(entry), std::move(data), archive_entry_mode(entry)});
  }
  archive_read_free(reader);
  return entries;
}

// The MS-DOS date and time of the first local header: (year, month, day, hour, minute, second).
std::vector<int> dos_fields(const std::string& zip) {
  const auto word = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(zip[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  const unsigned time = word(10);
  const unsigned date = word(12);
  return {static_cast<int>((date >> 9) + 1980), static_cast<int>(date >> 5 & 15), static_cast<int>(date & 31),
          static_cast<int>(time >> 11),         static_cast<int>(time >> 5 & 63), static_cast<int>((time & 31) * 2)};
}

class ZoneOf {
 public:
  explicit ZoneOf(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneOf() {
    if (saved_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string saved_;
};

// The instant of the first local header's extended-timestamp field, if it has one.
std::optional<std::uint32_t> extended_time(const std::string& zip) {
  const auto word = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(zip[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  std::size_t at = 30 + word(26);
  const std::size_t end = at + word(28);
  while (at + 4 <= end) {
    const unsigned id = word(at);
    const unsigned size = word(at + 2);
    if (id == 0x5455 && size >= 5 && (zip[at + 4] & 1) != 0) return word(at + 5) | word(at + 7) << 16;
    at += 4 + size;
  }
  return std::nullopt;
}

TEST(ZipWriter, FilesStreamedInBlocksWithUtcFieldsInAnyZone) {
  Scratch scratch;
  std::string big(3 * 1024 * 1024 + 17, '\0');  // several blocks, incompressible enough to matter
  std::uint32_t state = 1;
  for (char& c : big) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  write_all(scratch.path / "big.bin", big);
  write_all(scratch.path / "empty.txt", "");
  const fs::path dest = scratch.path / "out.zip";

  struct Case {
    const char* zone;
    std::time_t when;
    std::vector<int> fields;
  };
  const std::vector<Case> cases = {
      // 2024-07-01 12:34:56 UTC: New York is on summer time, Sydney on winter time.
      {"UTC0", 1'719'837'296, {2024, 7, 1, 12, 34, 56}},
      {"America/New_York", 1'719'837'296, {2024, 7, 1, 12, 34, 56}},
      {"Australia/Sydney", 1'719'837'296, {2024, 7, 1, 12, 34, 56}},
      // 2024-03-10 02:30 UTC: that clock time does not exist in New York's local time that day.
      {"America/New_York", 1'710'037'800, {2024, 3, 10, 2, 30, 0}},
      // 2024-11-03 01:30 UTC: a clock time New York's local time has twice that day.
      {"America/New_York", 1'730'597'400, {2024, 11, 3, 1, 30, 0}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.zone) + " " + std::to_string(row.when));
    const ZoneOf tz(row.zone);
    auto zip = ZipWriter::create(dest);
    ASSERT_TRUE(zip) << zip.error();
    ASSERT_TRUE(zip->add_file("a/big.bin", scratch.path / "big.bin", row.when));
    ASSERT_TRUE(zip->add_file("empty.txt", scratch.path / "empty.txt", row.when));
    const std::string text = "some text";
    ASSERT_TRUE(zip->add_bytes("b.txt", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, row.when));
    ASSERT_TRUE(zip->finish());
    EXPECT_FALSE(fs::exists(zip->partial_path()));
    const auto entries = read_zip(dest);
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].name, "a/big.bin");
    EXPECT_EQ(entries[0].data, big);
    EXPECT_EQ(entries[1].data, "");
    EXPECT_EQ(entries[2].data, text);
    for (const auto& entry : entries) EXPECT_EQ(entry.mode, static_cast<mode_t>(S_IFREG | 0644)) << entry.name;
    const std::string bytes = read_all(dest);
    EXPECT_EQ(dos_fields(bytes), row.fields);
    // The extended field holds the instant itself, not one shifted by the zone's offset.
    EXPECT_EQ(extended_time(bytes), static_cast<std::uint32_t>(row.when));
    // Small archives keep the classic form: no ZIP64 end-of-central-directory record.
    EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  }
  // Before 1980 the fields hold 1980-01-01 00:00:00; an instant before 1970 gets no extended field.
  for (const std::time_t when : {std::time_t{0}, std::time_t{-86'400}}) {
    auto zip = ZipWriter::create(dest);
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip->add_bytes("old", {}, when));
    ASSERT_TRUE(zip->finish());
    const std::string bytes = read_all(dest);
    EXPECT_EQ(dos_fields(bytes), (std::vector<int>{1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(extended_time(bytes), when == 0 ? std::optional<std::uint32_t>(0) : std::nullopt);
  }
}

// What other readers make of the entries: Python's zipfile and unzip, which follow the format.
TEST(ZipWriter, NonAsciiNamesCarryTheUtf8FlagAndTimesRestoreExactly) {
  Scratch scratch;
  const fs::path dest = scratch.path / "names.zip";
  const std::time_t when = 1'719'837'296;
  {
    const ZoneOf tz("America/New_York");
    auto zip = ZipWriter::create(dest);
    ASSERT_TRUE(zip);
    for (const char* name : {"plain.txt", "caf\xc3\xa9.bin", "\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80.txt"}) {
      ASSERT_TRUE(zip->add_bytes(name, {reinterpret_cast<const std::uint8_t*>(name), std::strlen(name)}, when));
    }
    ASSERT_TRUE(zip->finish());
  }
  const std::string script =
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "got=[(i.filename,bool(i.flag_bits&0x800)) for i in z.infolist()]\n"
      "want=[('plain.txt',False),('caf\\u00e9.bin',True),('\\u65e5\\u672c/\\U0001f600.txt',True)]\n"
      "assert got==want,got\n"
      "assert z.read('caf\\u00e9.bin')=='caf\\u00e9.bin'.encode()\n";
  write_all(scratch.path / "check.py", script);
  EXPECT_EQ(std::system(("python3 " + (scratch.path / "check.py").string() + " " + dest.string()).c_str()), 0);
  // unzip restores the instant from the extended field, in any zone.
  const fs::path unpacked = scratch.path / "unpacked";
  fs::create_directories(unpacked);
  ASSERT_EQ(std::system(("TZ=America/New_York unzip -qo " + dest.string() + " -d " + unpacked.string()).c_str()), 0);
  struct stat info {};
  ASSERT_EQ(::stat((unpacked / "plain.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, when);
}

// A file the disk cannot take keeps the system's reason, so the page can say the disk is full.
TEST(ZipWriter, AWriteTheSystemRefusesKeepsItsText) {
  Scratch scratch;
  std::string noise(2 * 1024 * 1024, '\0');
  std::uint32_t state = 7;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  const fs::path dest = scratch.path / "out.zip";
  write_all(dest, "earlier");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::expected<void, std::string> outcome;
  {
    auto zip = ZipWriter::create(dest);
    ASSERT_TRUE(zip);
    outcome = zip->add_bytes("noise", {reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size()}, 0);
    if (outcome) outcome = zip->finish();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "File too large (os error 27)");
  EXPECT_EQ(read_all(dest), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path), fs::directory_iterator()), 1);
}

// The temporary name does not grow with the destination's: the longest name a folder takes works.
TEST(ZipWriter, TheLongestFileNameIsADestination) {
  Scratch scratch;
  const fs::path dest = scratch.path / std::string(255, 'n');
  auto zip = ZipWriter::create(dest);
  ASSERT_TRUE(zip) << zip.error();
  ASSERT_TRUE(zip->add_bytes("x", {}, 0));
  ASSERT_TRUE(zip->finish());
  EXPECT_EQ(read_zip(dest).size(), 1U);
}

TEST(ZipWriter, UnfinishedOrFailedWritesLeaveTheDestinationAlone) {
  Scratch scratch;
  const fs::path dest = scratch.path / "out.zip";
  write_all(dest, "earlier");
  {
    auto zip = ZipWriter::create(dest);
    ASSERT_TRUE(zip);
    // Nameless on this file system: nothing but the earlier file is in the folder meanwhile.
    EXPECT_EQ(zip->partial_path(), fs::path());
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path), fs::directory_iterator()), 1);
    ASSERT_TRUE(zip->add_bytes("x", {}, 0));
    auto missing = zip->add_file("y", scratch.path / "missing", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  }
  EXPECT_EQ(read_all(dest), "earlier");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path), fs::directory_iterator()), 1);
  auto nowhere = ZipWriter::create(scratch.path / "missing" / "out.zip");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

// Names an unpacker could place outside its folder are refused by the writer itself; the entries
// written before stay and the file is still whole.
TEST(ZipWriter, NamesThatCouldLeaveTheFolderAreRefused) {
  Scratch scratch;
  const fs::path dest = scratch.path / "out.zip";
  auto zip = ZipWriter::create(dest);
  ASSERT_TRUE(zip) << zip.error();
  ASSERT_TRUE(zip->add_bytes("kept/first.txt", {}, 0));
  // --- refused
  for (const std::string& name :
       std::vector<std::string>{"", "..", "../x", "a/../../x", "a/..", "a\\..\\..\\x", "..\\x", "/etc/passwd",
                                "\\share\\x", "C:x", "c:/Windows/x", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    const auto started = zip->start_entry(name, 0, 0);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "Refusing the entry name " + name + ": it could reach outside the folder it is unpacked into");
    EXPECT_FALSE(zip->add_bytes(name, {}, 0));
  }
  // --- kept: dots that are no parent folder
  for (const std::string name : {"a..b", "..a/x", "a/...", "Manifest.db", "00/0011"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(zip->add_bytes(name, {}, 0));
  }
  ASSERT_TRUE(zip->finish());
  std::vector<std::string> names;
  for (const auto& entry : read_zip(dest)) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept/first.txt", "a..b", "..a/x", "a/...", "Manifest.db", "00/0011"}));
}

TEST(ZipWriter, MoreEntriesThanTheClassicFormHolds) {
  Scratch scratch;
  const fs::path dest = scratch.path / "many.zip";
  auto zip = ZipWriter::create(dest);
  ASSERT_TRUE(zip);
  constexpr int count = 65'536 + 10;
  for (int i = 0; i < count; ++i) {
    const std::string name = std::to_string(i);
    ASSERT_TRUE(zip->add_bytes(name, {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}, 0));
  }
  ASSERT_TRUE(zip->finish());
  const std::string bytes = read_all(dest);
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  // An independent reader sees every entry through the central directory.
  const std::string script =
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nn=z.namelist()\n"
      "assert len(n)==" +
      std::to_string(count) + ", len(n)\nassert z.read(n[-1])==n[-1].encode()\n";
  write_all(scratch.path / "check.py", script);
  EXPECT_EQ(std::system(("python3 " + (scratch.path / "check.py").string() + " " + dest.string()).c_str()), 0);
}

}  // namespace
}  // namespace vlm::util
