#pragma once
// Untrusted pictures are decoded in a child of ours, "velmarinth-picture-worker" beside the
// executable, never in this process: it gets the bytes on its standard input and gives the reduced
// picture on its standard output, under limits of memory, CPU time and wall-clock time, with no
// other file open and no network or program start allowed. Whatever a crafted file makes libjpeg,
// libheif or libde265 do costs at most those limits; a worker past them is killed and the picture
// is not shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vlm::messages {

enum class PictureJob {
  thumbnail,  // a JPEG or HEIF reduced to the side a bubble or card needs
  display,    // a HEIF as JPEG, or a JPEG costly to decode re-encoded as baseline RGB, at full size
};

struct PictureWorkerLimits {
  // Measured on the largest phone pictures decoded whole: a 48-megapixel HEIC peaks at 289 MB, a
  // 65-megapixel JPEG panorama at 199 MB; the rest is room for the encoder's buffer.
  std::uint64_t memory_bytes = std::uint64_t{512} << 20;
  // Its decoder's threads together: the 48-megapixel HEIC took 4.5 s of CPU on a loaded machine.
  int cpu_seconds = 15;
  // What bounds every call. The 48-megapixel HEIC took 6 s whole on a machine loaded eight times
  // over, and more than 9 s when loaded further; crafted files meet the memory limit well before.
  std::chrono::milliseconds wall_time{20000};
};

// At most this many workers run at once; further pictures wait for a free one.
inline constexpr int picture_workers_at_once = 3;

struct PictureWorkerAnswer {
  enum class Kind {
    picture,  // `picture` holds the JPEG, or a PNG for a transparent picture
    refused,  // past a bound the decoder found; `message` is the sentence to show
    failed,   // undecodable; `message` says why (for diagnostics)
    killed,   // ended at a limit, or by a signal: the picture is not shown
  };
  Kind kind = Kind::failed;
  std::vector<std::uint8_t> picture;
  std::string message;
  // What the run cost: the worker's peak resident memory and CPU time (for measurements).
  std::uint64_t peak_resident_bytes = 0;
  std::chrono::milliseconds cpu_time{0};
};

// Blocks for the run (and for a free worker first): call it on the blocking pool.
PictureWorkerAnswer run_picture_worker(PictureJob job, int side, std::span<const std::uint8_t> bytes,
                                       const PictureWorkerLimits& limits = {});

// The worker's system-call filter, entered once its limits are set: only what the decoders need,
// no network, no file opened, no program or process started, no signal to another process. Also
// entered by a test in a child of its own, to try what it refuses.
bool enter_picture_sandbox();

// The threads the worker's decoders are given, started before its filter (picture_worker_main.cpp);
// the filter refuses any more. Two are in use at once at most (a tile's decoder and its one worker).
inline constexpr std::size_t picture_worker_threads = 4;

// The worker program's entry: reads the job from `argv`, the picture from standard input.
// `start_threads` starts the decoders' threads, before the filter. The job "threads" is the test of
// that limit from inside: it answers how many threads it could start at once, then what a further
// start and a bare clone of a thread answer.
int picture_worker_main(int argc, char** argv, bool (*start_threads)());

}  // namespace vlm::messages
