#include "export/ffmpeg.hpp"

#include <stdlib.h>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace vlm::exporting {

namespace fs = std::filesystem;

namespace {

constexpr const char* program_name = "ffmpeg";

bool is_program_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);  // follows links; a folder does not count
}

// An absolute path starts with "/", so ffmpeg never reads it as an option or a protocol prefix.
std::string input_argument(const fs::path& input) {
  std::error_code error;
  const fs::path absolute = fs::absolute(input, error);
  return error ? input.string() : absolute.string();
}

// What the converter reads: a file by its path, or a descriptor of ours that the caller opened and
// checked, handed to ffmpeg as its standard input and named /dev/stdin: ffmpeg opens that afresh,
// which reaches the same file (seekable, as CAF and MP4 need) and never a path another user can swap.
struct Input {
  fs::path path;
  int fd = -1;
};

Input descriptor_input(int fd) { return {"/dev/stdin", fd}; }

std::expected<platform::ProcessExit, std::string> run_converter(const FfmpegCommand& command,
                                                                std::chrono::milliseconds time_limit, int input);

std::expected<std::vector<std::uint8_t>, std::string> convert(std::vector<std::string> arguments,
                                                              std::chrono::milliseconds time_limit, int input) {
  FfmpegCommand command = locate_ffmpeg();
  command.arguments = std::move(arguments);
  auto exit = run_converter(command, time_limit, input);
  if (!exit) return std::unexpected(std::move(exit.error()));
  if (exit->standard_output.empty()) return std::unexpected(std::string("ffmpeg produced no output"));
  const auto& output = exit->standard_output;
  return std::vector<std::uint8_t>(output.begin(), output.end());
}

}  // namespace

FfmpegCommand locate_ffmpeg() {
  if (const char* chosen = std::getenv(ffmpeg_variable); chosen != nullptr && util::is_valid_utf8(chosen)) {
    return {chosen, {}};
  }
  if (const auto beside = platform::executable_dir()) {
    const fs::path shipped = *beside / program_name;
    if (is_program_file(shipped)) return {shipped.string(), {}};
  }
  return {program_name, {}};
}

namespace {

// Runs the converter to its end within the limit; its standard output is in the result.
std::expected<platform::ProcessExit, std::string> run_converter(const FfmpegCommand& command,
                                                                std::chrono::milliseconds time_limit, int input) {
  std::vector<std::string> argv;
  argv.reserve(command.arguments.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());

  platform::ProcessOptions options;
  options.timeout = time_limit;
  options.on_timeout = platform::OnTimeout::kill;
  options.input = input;
  auto exit = platform::run_process(argv, options);
  if (!exit) {
    if (exit.error().kind == platform::ProcessFailure::Kind::timed_out) {
      return std::unexpected(std::string("ffmpeg timed out"));
    }
    return std::unexpected("Couldn't run ffmpeg: " + exit.error().message);
  }
  // Its messages on standard error are read only to keep the pipe flowing; they are not shown.
  return std::move(*exit);
}

// A folder of its own inside the private temporary folder, for one conversion's output; removed
// with everything in it when the conversion is over.
class ConversionFolder {
 public:
  static std::optional<ConversionFolder> make() {
    const auto parent = platform::private_temp_dir();
    if (!parent) return std::nullopt;
    std::string pattern = (*parent / "ffmpeg-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return ConversionFolder(pattern);
  }
  ConversionFolder(ConversionFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ConversionFolder(const ConversionFolder&) = delete;
  ConversionFolder& operator=(const ConversionFolder&) = delete;
  ConversionFolder& operator=(ConversionFolder&&) = delete;
  ~ConversionFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ConversionFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> run_ffmpeg(const FfmpegCommand& command,
                                                                 std::chrono::milliseconds time_limit) {
  auto exit = run_converter(command, time_limit, -1);
  if (!exit) return std::unexpected(std::move(exit.error()));
  if (exit->standard_output.empty()) return std::unexpected(std::string("ffmpeg produced no output"));
  const auto& output = exit->standard_output;
  return std::vector<std::uint8_t>(output.begin(), output.end());
}

std::vector<std::string> audio_to_mp3_arguments(const fs::path& input, const fs::path& output) {
  return {"-nostdin", "-loglevel", "error", "-i",  input_argument(input), "-vn", "-codec:a", "libmp3lame",
          "-q:a",     "4",         "-f",    "mp3", input_argument(output)};
}

std::vector<std::string> image_to_jpeg_arguments(const fs::path& input) {
  return {"-nostdin",  "-loglevel", "error", "-i",         input_argument(input),
          "-frames:v", "1",         "-f",    "image2pipe", "-vcodec",
          "mjpeg",     "-q:v",      "4",     "-"};
}

std::vector<std::string> poster_frame_arguments(const fs::path& input, bool seek) {
  std::vector<std::string> arguments = {"-nostdin", "-loglevel", "error"};
  // The seek stands before the input so ffmpeg seeks before decoding.
  if (seek) arguments.insert(arguments.end(), {"-ss", "1"});
  arguments.insert(arguments.end(), {"-i", input_argument(input), "-frames:v", "1", "-vf", "scale=640:-1", "-f",
                                     "image2pipe", "-vcodec", "png", "-"});
  return arguments;
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> poster_frame(const Input& input,
                                                                   std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  FfmpegCommand command = locate_ffmpeg();
  command.arguments = poster_frame_arguments(input.path);
  auto at_one_second = run_converter(command, time_limit, input.fd);
  if (!at_one_second) return std::unexpected(std::move(at_one_second.error()));
  // Nothing written: the video is shorter than the seek.
  if (const auto& frame = at_one_second->standard_output; !frame.empty()) {
    return std::vector<std::uint8_t>(frame.begin(), frame.end());
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::unexpected(std::string("ffmpeg timed out"));
  return convert(poster_frame_arguments(input.path, false), left, input.fd);
}

std::expected<std::vector<std::uint8_t>, std::string> audio_to_mp3(const Input& input,
                                                                   std::chrono::milliseconds time_limit) {
  auto folder = ConversionFolder::make();
  if (!folder) {
    auto arguments = audio_to_mp3_arguments(input.path, "-");
    // GCC 12 sees an overlapping copy inside std::string's assignment here, which cannot happen (a
    // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    arguments.back() = "-";  // standard output, not a file named "-" in the working folder
    return convert(std::move(arguments), time_limit, input.fd);
#pragma GCC diagnostic pop
  }
  const fs::path output = folder->path() / "audio.mp3";
  FfmpegCommand command = locate_ffmpeg();
  command.arguments = audio_to_mp3_arguments(input.path, output);
  if (auto ran = run_converter(command, time_limit, input.fd); !ran) return std::unexpected(std::move(ran.error()));
  auto bytes = util::read_file(output);
  if (!bytes || bytes->empty()) return std::unexpected(std::string("ffmpeg produced no output"));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_poster_frame(const fs::path& input,
                                                                          std::chrono::milliseconds time_limit) {
  return poster_frame({input}, time_limit);
}

std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_poster_frame(int input,
                                                                          std::chrono::milliseconds time_limit) {
  return poster_frame(descriptor_input(input), time_limit);
}

std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_audio_to_mp3(const fs::path& input,
                                                                          std::chrono::milliseconds time_limit) {
  return audio_to_mp3({input}, time_limit);
}

std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_audio_to_mp3(int input,
                                                                          std::chrono::milliseconds time_limit) {
  return audio_to_mp3(descriptor_input(input), time_limit);
}

std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_image_to_jpeg(const fs::path& input,
                                                                           std::chrono::milliseconds time_limit) {
  return convert(image_to_jpeg_arguments(input), time_limit, -1);
}

std::expected<std::vector<std::uint8_t>, std::string> ffmpeg_image_to_jpeg(int input,
                                                                           std::chrono::milliseconds time_limit) {
  return convert(image_to_jpeg_arguments(descriptor_input(input).path), time_limit, input);
}

}  // namespace vlm::exporting
