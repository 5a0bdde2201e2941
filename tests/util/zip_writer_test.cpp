// The shared ZIP writer: what a reader finds in its files, its classic form below the limits and
// ZIP64 beyond 65,535 entries, UTC modification fields whatever the local zone, and the partial
// file that never replaces the destination unless the archive was finished.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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

TEST(ZipWriter, FilesStreamedInBlocksWithUtcFieldsInAnyZone) {
  Scratch scratch;
  std::string big(3 * 1024 * 1024 + 17, '\0');  // several blocks, incompressible enough to matter
  std::uint32_t state = 1;
  for (char& c : big) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  write_all(scratch.path / "big.bin", big);
  write_all(scratch.path / "empty.txt", "");
  const fs::path dest = scratch.path / "out.zip";

  // 2024-07-01 12:34:56 UTC: New York is on summer time, Sydney on winter time.
  const std::time_t when = 1'719'837'296;
  for (const char* zone : {"UTC0", "America/New_York", "Australia/Sydney"}) {
    SCOPED_TRACE(zone);
    const ZoneOf tz(zone);
    auto zip = ZipWriter::create(dest);
    ASSERT_TRUE(zip) << zip.error();
    ASSERT_TRUE(zip->add_file("a/big.bin", scratch.path / "big.bin", when));
    ASSERT_TRUE(zip->add_file("empty.txt", scratch.path / "empty.txt", when));
    const std::string text = "some text";
    ASSERT_TRUE(zip->add_bytes("b.txt", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, when));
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
    EXPECT_EQ(dos_fields(bytes), (std::vector<int>{2024, 7, 1, 12, 34, 56}));
    // Small archives keep the classic form: no ZIP64 end-of-central-directory record.
    EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  }
  // Before 1980 the fields hold 1980-01-01 00:00:00.
  auto zip = ZipWriter::create(dest);
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip->add_bytes("old", {}, 0));
  ASSERT_TRUE(zip->finish());
  EXPECT_EQ(dos_fields(read_all(dest)), (std::vector<int>{1980, 1, 1, 0, 0, 0}));
}

TEST(ZipWriter, UnfinishedOrFailedWritesLeaveTheDestinationAlone) {
  Scratch scratch;
  const fs::path dest = scratch.path / "out.zip";
  write_all(dest, "earlier");
  {
    auto zip = ZipWriter::create(dest);
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->partial_path().parent_path(), scratch.path);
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
