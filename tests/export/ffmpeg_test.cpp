// The ffmpeg conversions: the command lines, one bounded run against stand-in converters that hang,
// stay silent or fail, and the real ffmpeg turning CAF and AMR into MP3 and images into JPEG.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/ffmpeg.hpp"
#include "export_test_support.hpp"
#include "platform/folders.hpp"

namespace vlm::exporting {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::run_tool;
using testing::ScopedEnv;
using testing::TempDir;
using testing::text_of;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// How the error begins when the program could not be started. The tests append the system's text
// for the errno they expect, which tells this failure from a run that started and gave nothing.
const std::string cannot_run = "Couldn't run ffmpeg: ";

// --- the command lines ---

TEST(FfmpegArguments, AreTheThreeFixedLinesAroundTheInputPath) {
  // The space in the name must stay inside one argument.
  const fs::path input = "/data/Attachments/ab/Audio Message.caf";
  const std::string in = input.string();
  EXPECT_EQ(audio_to_mp3_arguments(input, "/tmp/velmarinth-1000/ffmpeg-x/audio.mp3"),
            (std::vector<std::string>{"-nostdin", "-loglevel", "error", "-i", in, "-vn", "-codec:a", "libmp3lame",
                                      "-q:a", "4", "-f", "mp3", "/tmp/velmarinth-1000/ffmpeg-x/audio.mp3"}));
  // The last argument "-" sends the picture to standard output, so no output path is passed; the
  // audio line above ends with the MP3 file instead.
  EXPECT_EQ(image_to_jpeg_arguments(input),
            (std::vector<std::string>{"-nostdin", "-loglevel", "error", "-i", in, "-frames:v", "1", "-f", "image2pipe",
                                      "-vcodec", "mjpeg", "-q:v", "4", "-"}));
  // The seek comes before the input, so ffmpeg seeks before decoding.
  EXPECT_EQ(poster_frame_arguments(input),
            (std::vector<std::string>{"-nostdin", "-loglevel", "error", "-ss", "1", "-i", in, "-frames:v", "1", "-vf",
                                      "scale=640:-1", "-f", "image2pipe", "-vcodec", "png", "-"}));
  // Without the seek the pair "-ss", "1" is gone and the rest is unchanged, which makes the first
  // frame the poster.
  EXPECT_EQ(poster_frame_arguments(input, false),
            (std::vector<std::string>{"-nostdin", "-loglevel", "error", "-i", in, "-frames:v", "1", "-vf",
                                      "scale=640:-1", "-f", "image2pipe", "-vcodec", "png", "-"}));
  EXPECT_EQ(audio_time_limit, 30s);
  EXPECT_EQ(image_time_limit, 15s);
  EXPECT_EQ(poster_frame_time_limit, 15s);
}

// ffmpeg reads a word with a leading dash as an option, and "-y" and "-i" are real ones. Both the
// input and the output must therefore come out with a leading slash.
TEST(FfmpegArguments, ARelativeInputThatLooksLikeAnOptionBecomesAnAbsolutePath) {
  const auto arguments = audio_to_mp3_arguments("-y.caf", "-i.mp3");
  // Index 4 is the input, after "-nostdin", "-loglevel", "error" and "-i"; the output is the last
  // argument.
  for (const std::string& path : {arguments.at(4), arguments.back()}) {
    EXPECT_TRUE(path.starts_with("/")) << path;
  }
  EXPECT_TRUE(arguments.at(4).ends_with("/-y.caf")) << arguments.at(4);
  EXPECT_TRUE(arguments.back().ends_with("/-i.mp3")) << arguments.back();
}

// --- locating the program ---

TEST(LocateFfmpeg, TheVariableIsUsedAsGivenWithoutChecks) {
  // The values show that blanks are not trimmed, a name with spaces is not split into arguments,
  // and a path that does not exist is still returned. A wrong value shows up when the program is
  // started, not here.
  for (const char* value : {"/opt/tools/ffmpeg", " ffmpeg with spaces ", "/does/not/exist"}) {
    ScopedEnv chosen(ffmpeg_variable, value);
    const auto command = locate_ffmpeg();
    EXPECT_EQ(command.program, value);
    EXPECT_TRUE(command.arguments.empty());
  }
}

// An unset variable and one that is not valid UTF-8 are treated alike; the bytes 0xFF and 0xFE
// never occur in UTF-8.
TEST(LocateFfmpeg, WithoutAUsableVariableTheBareNameIsLeftToTheSearchPath) {
  // Nothing named ffmpeg stands beside the test programs.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>{}, std::optional<std::string>{"\xff\xfe"}}) {
    ScopedEnv chosen(ffmpeg_variable, value);
    EXPECT_EQ(locate_ffmpeg().program, "ffmpeg");
  }
}

// The folder "empty" is never created, so the search must pass over a missing entry before it
// reaches "first". Each script prints its own folder's name, and the converted bytes therefore
// tell which one ran. The input file is not needed, as the scripts never open it.
TEST(LocateFfmpeg, TheBareNameRunsTheFirstFfmpegOnTheSearchPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "first");
  fs::create_directories(dir.path() / "second");
  write_script(dir.path() / "second" / "ffmpeg", "printf second");
  write_script(dir.path() / "first" / "ffmpeg", "printf first");
  ScopedEnv chosen(ffmpeg_variable, std::nullopt);
  ScopedEnv path("PATH", (dir.path() / "empty").string() + ":" + (dir.path() / "first").string() + ":" +
                             (dir.path() / "second").string());
  const auto result = ffmpeg_image_to_jpeg(dir.path() / "in.heic", 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text_of(*result), "first");
}

TEST(LocateFfmpeg, NoFfmpegAnywhereFailsEveryConversionWithTheSystemText) {
  TempDir dir;
  ScopedEnv chosen(ffmpeg_variable, std::nullopt);
  // The one folder on the search path holds no program, so starting the bare name fails with
  // ENOENT for the audio and the image conversion alike.
  ScopedEnv path("PATH", dir.path().string());
  const std::string expected = cannot_run + platform::os_error_text(ENOENT);
  const auto audio = ffmpeg_audio_to_mp3(dir.path() / "a.caf", 5s);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error(), expected);
  const auto image = ffmpeg_image_to_jpeg(dir.path() / "a.heic", 5s);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), expected);
}

// --- one bounded run, against stand-ins ---

class StandIn : public ::testing::Test {
 protected:
  // Makes the stand-in the converter every conversion locates.
  fs::path use(std::string_view body) {
    const fs::path script = write_script(dir_.path() / "ffmpeg-stand-in", body);
    // A second call in the same test destroys the former setting before it makes the new one, so
    // settings do not pile up. The script is overwritten at the same path.
    chosen_.emplace(ffmpeg_variable, script.string());
    return script;
  }
  const fs::path& dir() const { return dir_.path(); }

  static bool process_is_gone(const std::string& pid_text) {
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 delivers nothing and just tests whether the process exists. A child that has ended
    // but was not waited for still counts as existing, so true means that it was killed and also
    // reaped. Checking for ESRCH keeps a refused permission from passing as gone.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
  }

 private:
  // Declared before chosen_ and so destroyed after it: the variable is dealt with while the script
  // it names still exists.
  TempDir dir_;
  std::optional<ScopedEnv> chosen_;
};

TEST_F(StandIn, GetsEachArgumentUnchangedAndNoShellSeesThem) {
  use(R"(for argument in "$@"; do printf '%s\n' "$argument"; done)");
  // A shell that parsed this name would run the $(...) part and create a file called "pwned", and
  // would trip over the quote, the semicolon and the backticks.
  const fs::path input = dir() / "it's a $(touch pwned) ; name `x`.heic";
  const auto result = ffmpeg_image_to_jpeg(input, 10s);
  ASSERT_TRUE(result) << result.error();
  std::string expected;
  for (const auto& argument : image_to_jpeg_arguments(input)) expected += argument + "\n";
  EXPECT_EQ(text_of(*result), expected);
  // A relative "pwned" would land in the working folder of the converter, so both the test's
  // working folder and the temporary one are looked at.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir() / "pwned"));
}

TEST_F(StandIn, AudioIsReadFromTheFileItWasWrittenToWhichIsThenRemoved) {
  const fs::path temp = dir() / "tmp";
  fs::create_directories(temp);
  // Moves the temporary folder into the test's own folder, so files of other programs cannot upset
  // the emptiness checks below.
  ScopedEnv tmpdir("TMPDIR", temp.string());
  const fs::path seen = dir() / "output-path";
  // Writes the file named by its last argument; what it prints is not the result.
  use("for argument in \"$@\"; do last=$argument; done\n"
      "printf '%s' \"$last\" > '" +
      seen.string() +
      "'\n"
      "printf 'mp3 bytes' > \"$last\"; printf 'chatter on standard output'; exit 1");
  const auto result = ffmpeg_audio_to_mp3(dir() / "x.caf", 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text_of(*result), "mp3 bytes");
  // In a folder of its own in the private temporary folder, gone once the bytes are read.
  const fs::path output = read_text(seen);
  const auto private_folder = platform::private_temp_dir();
  ASSERT_TRUE(private_folder) << private_folder.error();
  // Two steps up from the file: the first parent is the folder made for this one conversion, the
  // second is the private folder that holds it.
  EXPECT_EQ(output.parent_path().parent_path(), *private_folder);
  EXPECT_FALSE(fs::exists(output.parent_path()));
  EXPECT_TRUE(fs::is_empty(*private_folder));
  // An empty file is no output, and its folder goes too.
  use("for argument in \"$@\"; do last=$argument; done\n: > \"$last\"");
  const auto empty = ffmpeg_audio_to_mp3(dir() / "x.caf", 10s);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "ffmpeg produced no output");
  EXPECT_TRUE(fs::is_empty(*private_folder));
}

TEST_F(StandIn, OutputIsTheResultWhateverTheExitStatus) {
  // A converter that fails part way still counts when it wrote something.
  use("printf 'partial bytes'; echo 'Error while decoding' >&2; exit 1");
  const auto result = ffmpeg_image_to_jpeg(dir() / "x.heic", 10s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(text_of(*result), "partial bytes");
}

// The audio conversion takes its result from a file, and none of these scripts creates it, so this
// covers a missing file; the empty file is covered by the test of the audio output. The last body
// kills its own shell, so death by a signal must read the same as a plain exit.
TEST_F(StandIn, SilenceIsNoOutputWhateverTheExitStatusOrTheMessages) {
  for (const char* body :
       {"exit 0", "exit 1", "echo 'Invalid data found when processing input' >&2; exit 0", "kill -KILL $$"}) {
    SCOPED_TRACE(body);
    use(body);
    const auto result = ffmpeg_audio_to_mp3(dir() / "x.caf", 10s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "ffmpeg produced no output");
  }
}

TEST_F(StandIn, LargeOutputArrivesWholeWhileStandardErrorAlsoFillsUp) {
  // Both pipes hold far more than a pipe buffer: a reader that drained only one would stall.
  use("head -c 3000000 /dev/zero >&2 & head -c 8388608 /dev/zero | tr '\\0' 'v'; wait");
  // The script writes 3,000,000 bytes to standard error in the background while 8 MiB go to
  // standard output, and its "wait" keeps it alive until both are done.
  const auto result = ffmpeg_image_to_jpeg(dir() / "x.heic", 30s);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 8'388'608u);
  // The size alone would not show mixed streams: standard error carries zero bytes and standard
  // output the letter, so a full count of 'v' proves that none of the zeros got in.
  EXPECT_EQ(std::count(result->begin(), result->end(), 'v'), 8'388'608);
}

TEST_F(StandIn, AHangingConverterIsKilledAtTheLimitEvenAfterSomeOutput) {
  // The second case shows that the time limit outranks partial output: bytes that would count
  // after a failing exit are dropped once the run is cut off.
  for (const char* before : {"", "printf 'first part of the picture'"}) {
    SCOPED_TRACE(before);
    const fs::path pid_file = dir() / "pid";
    // Without this the file from the first round would satisfy the existence check in the second.
    fs::remove(pid_file);
    // exec keeps the process id, so the recorded one is the process that must be killed.
    use(std::string(before) + "\necho $$ > '" + pid_file.string() + "'\nexec sleep 120");
    // Long enough for the shell to start and record its process id, and far below the 120 seconds
    // of the sleep, so the run can end in time through a kill alone.
    const auto result = ffmpeg_image_to_jpeg(dir() / "x.heic", 1500ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "ffmpeg timed out");
    ASSERT_TRUE(fs::exists(pid_file));
    // Checked right after the call returns, so the conversion must have killed and reaped the
    // child before it reports the timeout.
    EXPECT_TRUE(process_is_gone(read_text(pid_file)));
  }
}

TEST_F(StandIn, AConverterThatClosesItsOutputButNeverEndsIsStillBoundedByTheLimit) {
  const fs::path pid_file = dir() / "pid";
  // "exec 1>&-" closes standard output for good, so a reader sees its end at once while the
  // process sleeps on. A run that took this end for the end of the program would then wait without
  // a limit.
  use("printf 'done'\nexec 1>&-\necho $$ > '" + pid_file.string() + "'\nexec sleep 120");
  const auto result = ffmpeg_audio_to_mp3(dir() / "x.caf", 1500ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ffmpeg timed out");
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_TRUE(process_is_gone(read_text(pid_file)));
}

TEST_F(StandIn, AProgramThatCannotBeStartedGivesTheSystemText) {
  const fs::path not_executable = dir() / "ffmpeg";
  write_file(not_executable, "#!/bin/sh\nprintf never\n");
  // Mode 0600 has no execute bit for anyone, so even root is refused with EACCES.
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  // Two ways for a start to fail, each with its own errno: a path whose folder does not exist, and
  // a file that exists but may not be executed. The conversion must pass on the matching system
  // text and not one general message.
  const struct {
    fs::path program;
    int error;
  } cases[] = {{dir() / "missing" / "ffmpeg", ENOENT}, {not_executable, EACCES}};
  for (const auto& [program, error] : cases) {
    SCOPED_TRACE(program.string());
    ScopedEnv chosen(ffmpeg_variable, program.string());
    const auto result = ffmpeg_image_to_jpeg(dir() / "x.heic", 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cannot_run + platform::os_error_text(error));
  }
}

// A working ffmpeg waits on the search path, yet the variable names a missing one. Had the
// fallback been run, its "found" would go to standard output, which the audio conversion ignores,
// and the error would be about missing output; the checked prefix rules that out.
TEST_F(StandIn, AVariableNamingNoProgramIsNotReplacedByAnotherFfmpeg) {
  fs::create_directories(dir() / "bin");
  write_script(dir() / "bin" / "ffmpeg", "printf found");
  ScopedEnv path("PATH", (dir() / "bin").string());
  ScopedEnv chosen(ffmpeg_variable, (dir() / "nowhere" / "ffmpeg").string());
  const auto result = ffmpeg_audio_to_mp3(dir() / "x.caf", 5s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(cannot_run)) << result.error();
}

TEST_F(StandIn, RunFfmpegRunsAPreparedCommandWithItsArguments) {
  const fs::path script = use(R"(printf '%s|' "$@")");
  // Locating fills in the program and leaves the arguments empty, so the caller adds them before
  // the run.
  FfmpegCommand command = locate_ffmpeg();
  ASSERT_EQ(command.program, script.string());
  command.arguments = poster_frame_arguments("/videos/clip.mov");
  const auto result = run_ffmpeg(command, 5s);
  ASSERT_TRUE(result) << result.error();
  // The shell's printf repeats its format for each argument, so sixteen arguments give sixteen
  // bars, including one after the final "-".
  EXPECT_EQ(text_of(*result),
            "-nostdin|-loglevel|error|-ss|1|-i|/videos/clip.mov|-frames:v|1|-vf|scale=640:-1|-f|image2pipe|"
            "-vcodec|png|-|");
}

// --- the real ffmpeg ---

class RealFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without ffmpeg gives
    // one clear message per test.
    if (!run_tool({"ffmpeg", "-hide_banner", "-version"})) GTEST_FAIL() << "ffmpeg is not on the search path";
  }

  // Makes a sample with the real ffmpeg from a generated source.
  fs::path make(const std::string& name, const std::vector<std::string>& arguments) {
    const fs::path out = dir_.path() / name;
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(out.string());
    // An empty path stands for a sample that could not be made; callers must check it before they
    // convert.
    if (!run_tool(argv) || !fs::exists(out)) return {};
    return out;
  }

  // What ffprobe reads from bytes the conversion returned: "codec_type codec_name [width height]" lines.
  std::string probe(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const fs::path file = dir_.path() / name;
    write_file(file, text_of(bytes));
    // The compact format with "p=0" and "nk=1" drops the section name and the keys and joins the
    // values with bars, one line per stream. ffprobe keeps its own field order, so the codec name
    // comes first: "mp3|audio" or "png|video|640|480".
    const auto streams =
        run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height", "-of",
                  "compact=p=0:nk=1", file.string()});
    // The fallback text matches no expected line, so a failed probe shows up in the comparison
    // itself.
    return streams.value_or("ffprobe failed");
  }

  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  // Unset for the whole test, so a value from the surrounding environment cannot swap in another
  // converter.
  ScopedEnv chosen_{ffmpeg_variable, std::nullopt};
};

TEST_F(RealFfmpeg, CafAudioBecomesMp3) {
  const fs::path caf = make("Audio Message.caf",
                            {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "1", "-c:a", "pcm_s16le"});
  ASSERT_FALSE(caf.empty());
  // CAF files start with these four letters; this shows that the sample really is CAF before its
  // conversion is judged.
  ASSERT_EQ(read_text(caf).substr(0, 4), "caff");
  const auto mp3 = ffmpeg_audio_to_mp3(caf);
  ASSERT_TRUE(mp3) << mp3.error();
  // One line means one stream, so the output holds audio and nothing else.
  EXPECT_EQ(probe(*mp3, "out.mp3"), "mp3|audio\n");
}

TEST_F(RealFfmpeg, TheMp3CarriesItsRealLength) {
  // A voice message of 7.02 s: an MP3 without its length header reads as about 6.8 s.
  const fs::path caf =
      make("Voice.caf", {"-f", "lavfi", "-i", "anoisesrc=d=7.02:a=0.3", "-ac", "1", "-c:a", "pcm_s16le"});
  ASSERT_FALSE(caf.empty());
  const auto mp3 = ffmpeg_audio_to_mp3(caf);
  ASSERT_TRUE(mp3) << mp3.error();
  const fs::path file = dir() / "voice.mp3";
  write_file(file, text_of(*mp3));
  const auto length =
      run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
  ASSERT_TRUE(length);
  const double seconds = std::stod(*length);
  // The lower bound rejects the 6.8 s reading, and the upper one leaves room for the padding that
  // MP3 encoding adds to 7.02 s.
  EXPECT_GE(seconds, 7.0);
  EXPECT_LE(seconds, 7.1);
}

TEST_F(RealFfmpeg, AmrAudioBecomesMp3) {
  // Making the sample needs an encoder that many builds lack, whereas the conversion under test
  // needs just a decoder, so its absence skips the test and does not fail it.
  if (!testing::ffmpeg_has_encoder("libopencore_amrnb")) {
    GTEST_SKIP() << "this ffmpeg has no AMR-NB encoder (libopencore-amrnb), so no AMR sample can be made";
  }
  // AMR-NB is mono at 8000 Hz, and 12.2k is its highest bit rate.
  const fs::path amr = make("voice.amr", {"-f", "lavfi", "-i", "sine=frequency=300:duration=1", "-ar", "8000", "-ac",
                                          "1", "-c:a", "libopencore_amrnb", "-b:a", "12.2k"});
  // Being listed does not prove that the encoder works, so a failed sample also skips.
  if (amr.empty()) GTEST_SKIP() << "this ffmpeg could not encode an AMR-NB sample";
  ASSERT_EQ(read_text(amr).substr(0, 5), "#!AMR");
  const auto mp3 = ffmpeg_audio_to_mp3(amr);
  ASSERT_TRUE(mp3) << mp3.error();
  EXPECT_EQ(probe(*mp3, "out.mp3"), "mp3|audio\n");
}

TEST_F(RealFfmpeg, AnImageBecomesOneJpegPicture) {
  const fs::path png = make("picture.png", {"-f", "lavfi", "-i", "testsrc=size=320x200:duration=1", "-frames:v", "1"});
  ASSERT_FALSE(png.empty());
  const auto jpeg = ffmpeg_image_to_jpeg(png);
  ASSERT_TRUE(jpeg) << jpeg.error();
  // Guards the index arithmetic below, which would wrap around on an empty result.
  ASSERT_GE(jpeg->size(), 4u);
  // A JPEG starts with the bytes FF D8 and ends with FF D9. Finding both shows that the picture
  // arrived whole and that nothing was printed before or after it.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
  EXPECT_EQ(probe(*jpeg, "out.jpg"), "mjpeg|video|320|200\n");
}

TEST_F(RealFfmpeg, AHeicThatThisFfmpegCannotDecodeGivesNoOutputSoTheCallerFallsBack) {
  // The HEIF signature the attachment reader looks for, then an item that is not a decodable still.
  std::string heic;
  // Appends one box: a four-byte length, most significant byte first, then the type and the
  // payload. The length counts its own four bytes and the four of the type, hence the 8.
  const auto box = [&heic](std::string_view type, std::string_view payload) {
    const std::uint32_t size = static_cast<std::uint32_t>(8 + payload.size());
    heic += {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
             static_cast<char>(size)};
    heic += type;
    heic += payload;
  };
  // The length is given because the payload contains zero bytes, at which a plain literal would
  // end after "heic". Its 16 bytes make a box of 24, written as 00 00 00 18.
  box("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  box("mdat", std::string(4096, '\x5a'));
  write_file(dir() / "IMG_0001.HEIC", heic);
  const auto jpeg = ffmpeg_image_to_jpeg(dir() / "IMG_0001.HEIC");
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error(), "ffmpeg produced no output");
}

TEST_F(RealFfmpeg, APosterFrameIsAPngSixHundredFortyPixelsWide) {
  const fs::path video =
      make("clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=2", "-c:v", "mpeg4"});
  ASSERT_FALSE(video.empty());
  FfmpegCommand command = locate_ffmpeg();
  command.arguments = poster_frame_arguments(video);
  // The picture comes through standard output, as with the JPEG, so the first eight bytes can be
  // compared directly.
  const auto png = run_ffmpeg(command, poster_frame_time_limit);
  ASSERT_TRUE(png) << png.error();
  ASSERT_GE(png->size(), 8u);
  // The fixed eight-byte PNG signature; the size check above keeps the iterator range within the
  // result.
  EXPECT_EQ(text_of({png->begin(), png->begin() + 8}), "\x89PNG\r\n\x1a\n");
  // The -1 in "scale=640:-1" keeps the proportions: 320 by 240 is doubled to 640 by 480.
  EXPECT_EQ(probe(*png, "poster.png"), "png|video|640|480\n");
}

TEST_F(RealFfmpeg, APosterIsTheFrameAtOneSecondOrTheFirstOfAShorterVideo) {
  // One single try with or without the seek, to compare with ffmpeg_poster_frame, which falls back
  // from the first to the second.
  const auto frame = [](const fs::path& video, bool seek) {
    FfmpegCommand command = locate_ffmpeg();
    command.arguments = poster_frame_arguments(video, seek);
    return run_ffmpeg(command, poster_frame_time_limit);
  };
  const auto make_clip = [&](const char* name, const char* seconds) {
    return make(
        name, {"-f", "lavfi", "-i", std::string("testsrc=size=320x240:rate=10:duration=") + seconds, "-c:v", "mpeg4"});
  };
  const fs::path long_clip = make_clip("long.mp4", "2");
  // At 10 frames a second this clip has its last frame at 0.8 s, so a seek to 1 s finds nothing;
  // the 2 s clip has frames on both sides of that point.
  const fs::path short_clip = make_clip("short.mp4", "0.9");
  ASSERT_FALSE(long_clip.empty());
  ASSERT_FALSE(short_clip.empty());
  // What the page was shown before: nothing at all for the short one.
  const auto at_one_second = frame(short_clip, true);
  ASSERT_FALSE(at_one_second);
  EXPECT_EQ(at_one_second.error(), "ffmpeg produced no output");

  const auto short_poster = ffmpeg_poster_frame(short_clip);
  ASSERT_TRUE(short_poster) << short_poster.error();
  EXPECT_EQ(probe(*short_poster, "short.png"), "png|video|640|480\n");
  // The same command on the same file gives the same bytes, so equality shows which try produced
  // the poster.
  EXPECT_EQ(*short_poster, frame(short_clip, false).value());
  const auto long_poster = ffmpeg_poster_frame(long_clip);
  ASSERT_TRUE(long_poster) << long_poster.error();
  EXPECT_EQ(*long_poster, frame(long_clip, true).value());
  // The test picture changes over time, so the two frames differ. Without this check the line
  // above would also hold if the seek had no effect.
  EXPECT_NE(*long_poster, frame(long_clip, false).value());

  // A file with no picture in it is still no poster, after both tries.
  write_file(dir() / "noise.mp4", "no video here");
  const auto none = ffmpeg_poster_frame(dir() / "noise.mp4");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ffmpeg produced no output");
}

TEST_F(RealFfmpeg, AFileThatIsNoMediaGivesNoOutput) {
  // The right first four bytes with no valid content after them, so recognising the signature is
  // not enough to get a result.
  write_file(dir() / "noise.caf", "caff but nothing after the magic");
  const auto mp3 = ffmpeg_audio_to_mp3(dir() / "noise.caf");
  ASSERT_FALSE(mp3);
  EXPECT_EQ(mp3.error(), "ffmpeg produced no output");
  // With a missing input ffmpeg itself still starts, so the error is about missing output and not
  // about a program that couldn't be run.
  const auto missing = ffmpeg_audio_to_mp3(dir() / "absent.caf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ffmpeg produced no output");
}

}  // namespace
}  // namespace vlm::exporting
