#pragma once
// Media conversion through the ffmpeg program: it reads a file and writes the converted bytes to
// its standard output, or for audio to a temporary file. Every run blocks its thread up to a time
// limit, so callers run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vlm::exporting {

inline constexpr const char* ffmpeg_variable = "VELMARINTH_FFMPEG";
inline constexpr std::chrono::milliseconds audio_time_limit{30'000};
inline constexpr std::chrono::milliseconds image_time_limit{15'000};
inline constexpr std::chrono::milliseconds poster_frame_time_limit{15'000};

// A program and its arguments, started directly (never through a shell).
struct FfmpegCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// The converter to run, located afresh on every call: VELMARINTH_FFMPEG when set (used as given),
// else "ffmpeg" beside the running executable when that is a regular file, else the bare name,
// which the search path resolves. Never fails.
FfmpegCommand locate_ffmpeg();

// Runs the command with its standard error discarded and returns what it wrote to its standard
// output. Errors: "Couldn't run ffmpeg: <system text>", "ffmpeg timed out" (the process is killed
// at the limit, even when some output had arrived), "ffmpeg produced no output". The exit status is
// not looked at: any output is the result.
std::expected<std::vector<std::uint8_t>, std::string> run_ffmpeg(const FfmpegCommand& command,
                                                                 std::chrono::milliseconds time_limit);

// The argument lists, after the program name. The MP3 goes to a file, not to standard output: only
// on a file it can seek back into does ffmpeg write the header that tells a player the length.
std::vector<std::string> audio_to_mp3_arguments(const std::filesystem::path& input,
                                                const std::filesystem::path& output);
std::vector<std::string> image_to_jpeg_arguments(const std::filesystem::path& input);
// The frame at 1 second, or with `seek` false the first frame.
std::vector<std::string> poster_frame_arguments(const std::filesystem::path& input, bool seek = true);

// CAF or AMR audio to MP3 (libmp3lame, quality 4), through a file in a private temporary folder
// that is removed afterwards; the errors are those of run_ffmpeg, "no output" meaning an empty or
// missing file. When no private folder can be made the MP3 comes through standard output instead,
// without its length header.
std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_audio_to_mp3(
    const std::filesystem::path& input, std::chrono::milliseconds time_limit = audio_time_limit);

// A video's poster: the frame at 1 second as a PNG 640 pixels wide; a video shorter than that gives
// ffmpeg nothing to seek to, and then its first frame is the poster. Both runs share the one limit.
std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_poster_frame(
    const std::filesystem::path& input, std::chrono::milliseconds time_limit = poster_frame_time_limit);

// The first frame of a HEIF image as one JPEG picture.
std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_image_to_jpeg(
    const std::filesystem::path& input, std::chrono::milliseconds time_limit = image_time_limit);

// The same three from an open file of ours (one opened beneath a backup folder and checked):
// ffmpeg gets it as its standard input and reads it as /dev/stdin, never by a path of the backup.
std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_audio_to_mp3(
    int input, std::chrono::milliseconds time_limit = audio_time_limit);
std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_poster_frame(
    int input, std::chrono::milliseconds time_limit = poster_frame_time_limit);
std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_image_to_jpeg(
    int input, std::chrono::milliseconds time_limit = image_time_limit);

}  // namespace vlm::exporting
