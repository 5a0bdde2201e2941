// The backup tool's error output: clock texts, bar lines, notes, the bounded tail, the reader over a
// real pipe, and the failure classes.

#include <gtest/gtest.h>

#include <unistd.h>

#include "device/backup_failure.hpp"
#include "device/backup_progress.hpp"

namespace vlm::device {
namespace {

using Seconds = std::optional<std::uint64_t>;

// The last part counts as seconds, the one before it as minutes and a third as hours: 1:02:03 is
// 3600 + 120 + 3 = 3723. The leading figure may pass 59, so 75:10 gives 4510. A plus sign and
// outer spaces are accepted. One part, four parts, an empty or negative part, or a figure too
// large for 64 bits gives no value instead of a wrong number.
TEST(ClockDuration, ReadsMinutesAndHours) {
  const std::pair<std::string_view, Seconds> rows[] = {
      {"1:02:03", 3723},    {"02:03", 123},         {"75:10", 4510},
      {"+1:05", 65},        {" 00:12 ", 12},        {"1:2:3:4", std::nullopt},
      {"12", std::nullopt}, {"1:-2", std::nullopt}, {"", std::nullopt},
      {"?", std::nullopt},  {"1:", std::nullopt},   {"99999999999999999999:00", std::nullopt},
  };
  for (const auto& [text, seconds] : rows) EXPECT_EQ(parse_clock_duration(text), seconds) << text;
}

// Collects what a sink is given, in order, as name and payload text. The sink holds a pointer to
// this object, so the object has to stay in place and outlive whatever holds the sink; the tests
// below declare it before the reader for that reason.
struct Emitted {
  std::vector<std::pair<std::string, std::string>> events;
  EventSink sink() {
    return [this](const std::string& name, const std::string& payload) { events.emplace_back(name, payload); };
  }
};

TEST(BackupOutputLine, BarsNotesAndTheTail) {
  // Shared by two rows: the tool's bare prompt and its log record differ in wording, but the page
  // gets one fixed sentence for both.
  const std::string prompt = R"({"message":"Enter your device passcode on the device to continue the backup."})";
  struct Row {
    std::string_view line;
    std::string_view event;  // empty: the line goes to the tail
    std::string_view payload;
  };
  // In a bar's brackets the time before "<" is the elapsed one and the time after it the remaining
  // one, so [00:12<00:15 gives 12 and 15. A "?" or absent brackets give null, and 120% is held to
  // 100. A line needs both a readable figure and "%|" to count as a bar, hence "50% done" stays
  // text.
  const Row rows[] = {
      {"45%|\u2588\u2588\u2588\u2588\u258c     | 45/100 [00:12<00:15, 3.61it/s]", "backup-progress",
       R"({"percent":45.0,"eta_seconds":15,"elapsed_seconds":12})"},
      {"  0%|          | 0/100 [00:00<?, ?it/s]", "backup-progress",
       R"({"percent":0.0,"eta_seconds":null,"elapsed_seconds":0})"},
      {"120%|##########| 120/100 [01:00<00:00, 2.00it/s]", "backup-progress",
       R"({"percent":100.0,"eta_seconds":0,"elapsed_seconds":60})"},
      {"100%|", "backup-progress", R"({"percent":100.0,"eta_seconds":null,"elapsed_seconds":null})"},
      {"12.5%| x", "backup-progress", R"({"percent":12.5,"eta_seconds":null,"elapsed_seconds":null})"},
      {"-1%|          | -1/100 [00:01<?, ?it/s]", "", ""},  // a negative figure does not read
      {"1.2.3%| x", "", ""},
      {".%| x", "", ""},
      {"%| x", "", ""},
      {"50% done", "", ""},
      {"PLEASE ENTER THE PASSCODE", "backup-note", prompt},
      {"2024-01-01 10:00:00 host pymobiledevice3.services.mobilebackup2[12] WARNING Please enter the device passcode "
       "to continue the backup",
       "backup-note", prompt},
      {"Device Passcode prompt DISMISSED", "backup-note", R"({"message":""})"},
      {"enter: passcode dismissed", "backup-note", R"({"message":""})"},
      {"the passcode was wrong", "", ""},
  };
  // A fresh tail and collector for each row keep one line's result from hiding another's.
  for (const auto& row : rows) {
    Emitted emitted;
    std::string tail;
    handle_backup_output_line(row.line, tail, emitted.sink());
    if (row.event.empty()) {
      EXPECT_TRUE(emitted.events.empty()) << row.line;
      // Text that is no bar or note is kept for the failure message, unchanged and closed by one
      // line feed.
      EXPECT_EQ(tail, std::string(row.line) + "\n");
    } else {
      ASSERT_EQ(emitted.events.size(), 1u) << row.line;
      EXPECT_EQ(emitted.events[0].first, row.event) << row.line;
      EXPECT_EQ(emitted.events[0].second, row.payload) << row.line;
      // A line that became an event must not reach the tail as well, or bars would push the reason
      // of a failure out of it.
      EXPECT_EQ(tail, "") << row.line;
    }
  }
}

TEST(BackupOutputTail, IsCutToItsLastBytesOnACharacterBoundary) {
  std::string tail;
  // Each append adds 801 bytes with its line feed: four make 3204, still uncut, and the fifth
  // brings 4005, which is cut to 2000. The next append gives 2801, so the tail may grow well past
  // 2000 between cuts and is not trimmed at each line.
  const std::string line(800, 'a');
  for (int i = 0; i < 4; ++i) append_to_tail(tail, line);
  EXPECT_EQ(tail.size(), 3204u);
  append_to_tail(tail, line);  // 4005 bytes, without its last line feed 4004: cut
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_EQ(tail, tail.substr(tail.size() - 2000));
  append_to_tail(tail, line);
  EXPECT_EQ(tail.size(), 2801u);

  // A three-byte character straddling the cut: the kept text starts after it.
  std::string wide;
  // 1001 bytes here and 3001 from the next line make 4002, enough for a cut. The kept part then
  // begins somewhere within the run of three-byte characters.
  append_to_tail(wide, std::string(1000, 'b'));
  std::string text;
  while (text.size() < 3000) text += "\u20ac";  // 3 bytes each
  append_to_tail(wide, text);
  ASSERT_LE(wide.size(), 2000u);
  // A cut can land on the second or third byte of a character. At most two bytes are then dropped
  // on top, which leaves 1998 to 2000.
  EXPECT_GE(wide.size(), 1998u);
  // 0xE2 is the first byte of U+20AC (E2 82 AC), so the tail starts with a whole character and
  // stays valid UTF-8.
  EXPECT_EQ(static_cast<unsigned char>(wide[0]), 0xE2);
}

// Writes the bytes into a pipe read by a reader and returns what it made of them.
std::pair<std::vector<std::pair<std::string, std::string>>, std::string> read_through_pipe(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The tail is shared, so it can still be read here once the reader is gone.
  auto tail = std::make_shared<StderrTail>();
  Emitted emitted;
  {
    // The inner block destroys the reader before the events are copied out, so nothing is added to
    // them meanwhile.
    BackupOutputReader reader(fds[0], tail, emitted.sink());
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    // With the write end closed, the reader meets the end of the pipe after the last byte. The
    // five seconds are a bound for a stuck reader, not a wait.
    reader.finish(std::chrono::seconds(5));
  }
  return {emitted.events, tail->copy()};
}

TEST(BackupOutputReader, SplitsAtCarriageReturnsAndLineFeeds) {
  // The first CR and the CR LF pairs leave empty pieces, which yield neither an event nor a tail
  // line. The invalid byte FF becomes U+FFFD, and the no-break space and the em space around
  // "second" are trimmed like plain ones. The last text has no line end and is dropped.
  const auto [events, tail] = read_through_pipe(
      "\r  0%|          | 0/100 [00:00<?, ?it/s]\r 10%|#         | 10/100 [00:01<00:09, 9.0it/s]\r\n"
      "  first \xff line\r\n\xc2\xa0second\xe2\x80\x83\nlost without an end");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, R"({"percent":10.0,"eta_seconds":9,"elapsed_seconds":1})");
  EXPECT_EQ(tail, "first \xef\xbf\xbd line\nsecond\n");
}

// Bytes as the tool writes them: tqdm redraws after a CR without a line end, so a record logged
// meanwhile starts on the bar's line; records are read by their level and text alone.
TEST(BackupOutputReader, RecordsAreSplitFromTheBarAndReadByTheirText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tail = std::make_shared<StderrTail>();
  Emitted emitted;
  const std::string bytes =
      "2026-12-17 01:24:08 vm pymobiledevice3.lockdown[26290] INFO Creating host key & certificate\n"
      "2026-12-17 01:24:08 vm pymobiledevice3.lockdown[26290] INFO waiting user pairing dialog...\n"
      "\r  0%|          | 0/100 [00:00<?, ?it/s]"
      "\r 45%|\u2588\u2588\u2588\u2588\u258c     | 45/100 [00:00<00:00, 2142.92it/s]"
      "2026-12-17 01:24:11 vm pymobiledevice3.services.mobilebackup2[26343] WARNING User has cancelled the "
      "backup process on the device\n"
      "\r 45%|\u2588\u2588\u2588\u2588\u258c     | 45/100 [00:00<00:00, 1422.14it/s]\n"
      "2026-12-17 01:24:12 vm-locked pymobiledevice3.__main__[26343] ERROR Device not found: U1\n";
  {
    BackupOutputReader reader(fds[0], tail, emitted.sink());
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    reader.finish(std::chrono::seconds(5));
  }
  std::vector<std::string> names;
  for (const auto& [name, payload] : emitted.events) names.push_back(name + " " + payload);
  // The pairing record raises the trust note, and an empty note withdraws it before the first bar
  // is reported. The 45% bar comes twice because it was redrawn after the cancel record; equal
  // bars are not merged.
  EXPECT_EQ(names, (std::vector<std::string>{
                       R"(backup-note {"message":"Tap Trust on your iPhone"})",
                       R"(backup-note {"message":""})",
                       R"(backup-progress {"percent":0.0,"eta_seconds":null,"elapsed_seconds":0})",
                       R"(backup-progress {"percent":45.0,"eta_seconds":0,"elapsed_seconds":0})",
                       R"(backup-progress {"percent":45.0,"eta_seconds":0,"elapsed_seconds":0})",
                   }));
  const BackupReport report = tail->report();
  // Time, host, process and level are stripped, leaving the text. The pairing record is absent
  // because it became a note. The cancel record is here although it began on the bar's line.
  EXPECT_EQ(report.tail,
            "Creating host key & certificate\nUser has cancelled the backup process on the device\n"
            "Device not found: U1\n");
  // Taken from the ERROR record; the earlier WARNING sets the cancel flag below instead.
  EXPECT_EQ(report.last_error, "Device not found: U1");
  EXPECT_TRUE(report.cancelled_on_device);
  EXPECT_FALSE(tail->trust_asked());
  // The cancel on the phone decides; without it, the record's text alone (the host name
  // "vm-locked" is never read as a locked phone).
  EXPECT_EQ(classify_backup_failure(report),
            new_backup_error("Cancelled", std::string(cancelled_on_device_text), true));
  // The same report with the flag off: "Device not found" now decides, and gives Connection.
  EXPECT_EQ(classify_backup_failure(BackupReport{report.tail, report.last_error, false}),
            new_backup_error("Connection", std::string(connection_text), true));
  EXPECT_EQ(classify_backup_failure(BackupReport{"", "Internal Error: Failed to unload", false}),
            new_backup_error("Unknown", std::string(internal_error_text), true));
  EXPECT_EQ(classify_backup_failure(BackupReport{"", "Something new", false}).message, "Backup failed: Something new");
}

TEST(BackupOutputReader, StopsWhenAskedEvenWithThePipeOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tail = std::make_shared<StderrTail>();
  const auto started = std::chrono::steady_clock::now();
  {
    // The write end stays open, so no end of file ever wakes the reader; finish has to give up by
    // its own limit. No bytes are sent, so the null sink has nothing to receive.
    BackupOutputReader reader(fds[0], tail, nullptr);
    reader.finish(std::chrono::milliseconds(100));
  }
  // The time includes the reader's destructor, which must not block on the open pipe either.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ::close(fds[1]);
}

// Several rows fit more than one kind, so the order of the checks is what they fix. "password
// protected" is DeviceLocked before Encrypted, "pairing failed: password" is NotTrusted before
// Encrypted, and "passcode not found" is DeviceLocked before Connection. "locked" beside lock_sync
// is not enough by itself, as the Unknown row shows. A match may stand on an earlier line than the
// last.
TEST(BackupFailure, KindsInTableOrder) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"OSError: [Errno 28] No space left on device", "DiskFull"},
      {"OSError: [WinError 112] There is not enough space on the disk", "DiskFull"},
      {"2024-01-01 10:00:00 h pymobiledevice3.cli[1] ERROR Not enough disk space", "DiskFull"},
      {"ssl.SSLEOFError: EOF occurred in violation of protocol", "SslHandshake"},
      {"[SSL: UNSAFE_LEGACY_RENEGOTIATION_DISABLED]", "SslHandshake"},
      {"Device is password protected. Please unlock and retry", "DeviceLocked"},
      {"the device is Locked\nalso lock_sync failed\nkeychain", "DeviceLocked"},
      {"the device is locked\nlock_sync\nother", "Unknown"},
      {"PasswordRequiredError", "Encrypted"},
      {"pairing failed: password", "NotTrusted"},
      {"passcode not found", "DeviceLocked"},
      {"device not found", "Connection"},
      {"WARNING trust this computer\nValueError: bad", "NotTrusted"},
      {"ConnectionAbortedError", "Connection"},
      {"PERMISSION: Operation not permitted", "DeviceLocked"},
  };
  for (const auto& [tail, kind] : rows) {
    const auto error = classify_backup_failure(tail);
    EXPECT_EQ(error.kind, kind) << tail;
    EXPECT_TRUE(error.retryable);
  }
}

// With no known kind, the last line that is not blank is quoted, trimmed of spaces and CR. If
// there is none, the message ends without a colon.
TEST(BackupFailure, UnknownNamesTheLastLine) {
  EXPECT_EQ(classify_backup_failure("early\nValueError: bad value  \n\n").message,
            "Backup failed: ValueError: bad value");
  EXPECT_EQ(classify_backup_failure("x\r\n").message, "Backup failed: x");
  EXPECT_EQ(classify_backup_failure("").message, "Backup failed.");
  EXPECT_EQ(classify_backup_failure(" \n \n").message, "Backup failed.");
  // Units are powers of 1024: 2,684,354,560 / 1024³ = 2.5. Gigabytes show one decimal, megabytes
  // here none, and zero is told in KB.
  EXPECT_EQ(free_space_suffix(2'684'354'560), " (2.5 GB was free when it failed.)");
  EXPECT_EQ(free_space_suffix(0), " (0 KB was free when it failed.)");
  EXPECT_EQ(free_space_suffix(850 * 1024 * 1024), " (850 MB was free when it failed.)");
}

}  // namespace
}  // namespace vlm::device
