// The picture worker and what the page is handed: real phone pictures (a 12-megapixel iPhone
// HEIC, a 48-megapixel JPEG and HEIC, a 65-megapixel panorama) still show, reduced for the bubble
// and whole for the viewer under the default limits; crafted files within the header bounds come
// out small or not at all; a worker past its limits is killed and the picture is not shown; and
// its system-call filter refuses what a decoder gone bad would try.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

#include "crafted_pictures.hpp"
#include "messages/picture_handover.hpp"
#include "messages/picture_thumbnail.hpp"
#include "messages_test_support.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace vlm::messages {
namespace {

namespace crafted = ::vlm::testing;

using namespace std::chrono_literals;
using testing::sanitized_build;
using ::vlm::testing::PictureBytes;

// The limits the real photos are shown with. The sanitizer build's worker runs instrumented, beside
// other instrumented suites, and takes several times the CPU a shipped one does; the release
// build's run of these tables holds the shipped limits.
PictureWorkerLimits real_photo_limits() {
  if (!sanitized_build) return {};
  return {.cpu_seconds = 90, .wall_time = std::chrono::milliseconds{90000}};
}

class PictureWorker : public ::testing::Test {
 protected:
  // A camera-like JPEG of that size, made by ffmpeg.
  PictureBytes camera_jpeg(int width, int height) {
    const fs::path jpeg = sandbox.root() / ("photo" + std::to_string(width) + ".jpg");
    const std::string source = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height);
    auto made = platform::run_process({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source,
                                       "-q:v", "4", "-frames:v", "1", jpeg.string()});
    EXPECT_TRUE(made && made->success()) << (made ? made->standard_error : made.error().message);
    return crafted::read_picture(jpeg);
  }

  static const crafted::HeifTile& tile() {
    static const auto real = crafted::first_grid_tile(iphone_photo());
    return real;
  }
  static const PictureBytes& iphone_photo() {
    static const auto photo = crafted::read_picture(crafted::test_picture("IMG_0967.HEIC"));
    return photo;
  }

  static std::pair<std::uint32_t, std::uint32_t> size_of(const PictureBytes& jpeg) {
    const auto size = crafted::jpeg_frame_size(jpeg);
    if (!size) throw std::runtime_error("the answer is no JPEG");
    return *size;
  }

  Sandbox sandbox;
};

TEST_F(PictureWorker, RealPicturesShowReducedInTheBubbleAndWholeInTheViewer) {
  struct RealCase {
    const char* what;
    PictureBytes bytes;
    std::uint32_t width;
    std::uint32_t height;
    bool stored_for_viewer;  // cheap to decode: handed over byte for byte
  };
  const std::vector<RealCase> cases = {
      {"a 12-megapixel iPhone HEIC", iphone_photo(), 3024, 4032, false},
      {"a 48-megapixel JPEG", camera_jpeg(8064, 6048), 8064, 6048, true},
      {"a 65-megapixel panorama", camera_jpeg(16128, 4032), 16128, 4032, true},
      {"a 48-megapixel HEIC (192 tiles of a real one)",
       crafted::heif_grid(tile(), {.columns = 16, .rows = 12, .width = 8064, .height = 6048}), 8064, 6048, false},
  };
  for (const auto& real : cases) {
    SCOPED_TRACE(real.what);
    const auto header = read_picture_header(real.bytes);
    ASSERT_FALSE(picture_refusal(header)) << *picture_refusal(header);

    auto bubble = reduced_picture(real.bytes, header, thumbnail_side, real_photo_limits());
    ASSERT_TRUE(bubble) << bubble.error();
    const auto [bubble_width, bubble_height] = size_of(*bubble);
    EXPECT_LE(std::max(bubble_width, bubble_height), 2u * thumbnail_side);
    EXPECT_GE(std::max(bubble_width, bubble_height), static_cast<std::uint32_t>(thumbnail_side) / 2);

    auto viewer = viewable_picture(real.bytes, header, real_photo_limits());
    ASSERT_TRUE(viewer) << viewer.error();
    // Whole: the stored size, turned or not as the photo's rotation asks.
    const auto [viewer_width, viewer_height] = size_of(*viewer);
    EXPECT_EQ(std::minmax(viewer_width, viewer_height), std::minmax(real.width, real.height));
    EXPECT_EQ(*viewer == real.bytes, real.stored_for_viewer);

    for (const auto job : {PictureJob::thumbnail, PictureJob::display}) {
      const auto started = std::chrono::steady_clock::now();
      const auto cost = run_picture_worker(job, thumbnail_side, real.bytes);
      const auto wall =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      std::printf("[ cost     ] %s, %s: %.0f MB peak, %lld ms CPU, %lld ms\n", real.what,
                  job == PictureJob::thumbnail ? "bubble" : "whole",
                  static_cast<double>(cost.peak_resident_bytes) / (1 << 20),
                  static_cast<long long>(cost.cpu_time.count()), static_cast<long long>(wall.count()));
    }
  }
}

TEST_F(PictureWorker, CraftedFilesWithinTheHeaderBoundsComeOutSmallOrNotAtAll) {
  struct CraftedCase {
    const char* what;
    PictureBytes bytes;
  };
  const std::vector<CraftedCase> cases = {
      {"CMYK 9000², which libjpeg cannot turn into RGB itself",
       crafted::jpeg_header_only(9000, 9000, {.components = 4, .adobe = true})},
      {"a 512² photo whose thumbnail claims 9728²", crafted::heif_grid(tile(), {.thumbnail_tiles = 19})},
      {"progressive 11000×9000 with 40 near-empty scans",
       crafted::jpeg_header_only(11000, 9000, {.progressive = true, .scans = 40})},
      {"a 10240×9728 grid of one tile, no thumbnail", crafted::heif_grid(tile(), {.columns = 20, .rows = 19})},
  };
  for (const auto& crafted : cases) {
    SCOPED_TRACE(crafted.what);
    const auto header = read_picture_header(crafted.bytes);
    ASSERT_FALSE(picture_refusal(header));
    for (const bool bubble : {true, false}) {
      auto handed = bubble ? reduced_picture(crafted.bytes, header, thumbnail_side, {})
                           : viewable_picture(crafted.bytes, header, {});
      if (!handed) {
        EXPECT_EQ(handed.error(), picture_not_shown);
        continue;
      }
      const auto [width, height] = size_of(*handed);
      const auto handed_header = read_picture_header(*handed);
      EXPECT_TRUE(cheap_to_show_as_stored(handed_header));
      if (bubble) {
        EXPECT_LE(std::max(width, height), 2u * thumbnail_side);
      }
    }
  }
}

TEST_F(PictureWorker, AWorkerPastItsLimitsIsKilledAndThePictureNotShown) {
  // A 48-megapixel HEIC: seconds of CPU and some 300 MB when decoded whole.
  const auto photo = crafted::heif_grid(tile(), {.columns = 16, .rows = 12, .width = 8064, .height = 6048});
  const auto header = read_picture_header(photo);
  struct LimitCase {
    const char* what;
    PictureWorkerLimits limits;
  };
  std::vector<LimitCase> cases = {
      {"CPU time", {.cpu_seconds = 1}},
      {"wall-clock time", {.wall_time = 20ms}},
  };
  // A sanitizer build's worker has no address-space limit (its shadow memory needs terabytes of
  // address space); the release build's run of this table holds the memory row.
  if (!sanitized_build) cases.push_back({"memory", {.memory_bytes = std::uint64_t{48} << 20}});
  for (const auto& limited : cases) {
    SCOPED_TRACE(limited.what);
    const auto answer = run_picture_worker(PictureJob::display, 0, photo, limited.limits);
    EXPECT_TRUE(answer.kind == PictureWorkerAnswer::Kind::killed || answer.kind == PictureWorkerAnswer::Kind::failed)
        << answer.message;
    EXPECT_TRUE(answer.picture.empty());
    auto viewer = viewable_picture(photo, header, limited.limits);
    ASSERT_FALSE(viewer);
    EXPECT_EQ(viewer.error(), picture_not_shown);
  }
  // And with the limits it has, the same photo shows.
  EXPECT_EQ(run_picture_worker(PictureJob::display, 0, photo, real_photo_limits()).kind,
            PictureWorkerAnswer::Kind::picture);
}

// What `attempt` gives in a child of its own, run after `prepare` and, when `filtered`, with the
// worker's filter entered between them: true when the call succeeded, false when it failed or the
// filter ended the process.
bool succeeds_in_child(const std::function<void()>& prepare, const std::function<bool()>& attempt, bool filtered) {
  const pid_t child = ::fork();
  if (child == 0) {
    prepare();
    if (filtered && !enter_picture_sandbox()) ::_exit(90);
    ::_exit(attempt() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 90) << "the filter was not entered";
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGSYS);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(PictureSandbox, RefusesWhatADecoderGoneBadWouldTry) {
  // Made before the filter, as a shim in the worker could have: a socket and a listener to reach,
  // and a descriptor of the parent process.
  int client = -1;
  sockaddr_in address{};
  socklen_t address_size = sizeof address;
  int pidfd = -1;
  pid_t parent = 0;  // read before the filter, which refuses getppid too
  const auto prepare = [&] {
    parent = ::getppid();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) {
      ::_exit(91);
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    ::close(STDIN_FILENO);  // a free descriptor number, as after a close in the worker
  };
  // A started child or program ends at once: only its parent reports.
  const auto started = [](long pid) {
    if (pid == 0) ::_exit(1);
    return pid > 0;
  };
  const struct {
    const char* what;
    std::function<bool()> attempt;
    bool succeeds_unfiltered;  // the call itself works here, so the filter is what refuses it
  } cases[] = {
      {"socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0) >= 0; }, true},
      {"socketpair",
       [] {
         int pair[2];
         return ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0;
       },
       true},
      {"connect", [&] { return ::connect(client, reinterpret_cast<sockaddr*>(&address), address_size) == 0; }, true},
      {"openat", [] { return ::openat(AT_FDCWD, "/etc/passwd", O_RDONLY) >= 0; }, true},
      {"open", [] { return ::syscall(SYS_open, "/etc/passwd", O_RDONLY) >= 0; }, true},
      {"open for writing", [] { return ::openat(AT_FDCWD, "/tmp", O_TMPFILE | O_RDWR, 0600) >= 0; }, false},
      {"kill the parent", [&] { return ::kill(parent, 0) == 0; }, true},
      {"tkill the parent", [&] { return ::syscall(SYS_tkill, parent, 0) == 0; }, true},
      {"tgkill the parent", [&] { return ::syscall(SYS_tgkill, parent, parent, 0) == 0; }, true},
      {"pidfd_send_signal", [&] { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }, true},
      {"clone a process", [&] { return started(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }, true},
      {"clone3 a process",
       [&] {
         clone_args args{};
         args.exit_signal = SIGCHLD;
         return started(::syscall(SYS_clone3, &args, sizeof args));
       },
       true},
      {"fork", [&] { return started(::syscall(SYS_fork)); }, true},
      {"fork through the C library", [&] { return started(::fork()); }, true},
      // Not tried unfiltered: a vfork child returning through the call would spoil the parent's stack.
      {"vfork", [&] { return started(::syscall(SYS_vfork)); }, false},
      {"execve",
       [] {
         char* const argv[] = {const_cast<char*>("false"), nullptr};
         ::execve("/bin/false", argv, nullptr);
         return false;
       },
       true},
      {"execveat",
       [] {
         char* const argv[] = {const_cast<char*>("false"), nullptr};
         ::syscall(SYS_execveat, AT_FDCWD, "/bin/false", argv, nullptr, 0);
         return false;
       },
       true},
      {"io_uring_setup",
       [] {
         io_uring_params params{};
         return ::syscall(SYS_io_uring_setup, 4, &params) >= 0;
       },
       false},  // may be switched off on the machine itself
      {"ptrace the parent", [&] { return ::syscall(SYS_ptrace, PTRACE_ATTACH, parent, 0, 0) == 0; }, false},
  };
  for (const auto& c : cases) {
    // execve of /bin/false "fails" by its exit code, which reads as success here.
    if (c.succeeds_unfiltered) {
      EXPECT_TRUE(succeeds_in_child(prepare, c.attempt, false)) << c.what << " unfiltered";
    }
    EXPECT_FALSE(succeeds_in_child(prepare, c.attempt, true)) << c.what;
  }
  // What the decoders do still works: signals to the process itself, memory. A thread does not
  // start (the worker's decoders have theirs from before the filter, see below): the C library's
  // start answers EAGAIN, as when the kernel has no thread to give.
  EXPECT_TRUE(succeeds_in_child(
      prepare,
      [] {
        std::vector<std::uint8_t> block(64 << 20, 1);
        pthread_t thread{};
        const int started = ::pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
        return started == EAGAIN && block.back() == 1 && ::kill(::getpid(), 0) == 0;
      },
      true));
}

// From inside the worker, past its filter: the decoders' threads all start at once (and real
// pictures decode with them, above), one more does not, and neither does a bare clone of a thread,
// whose EAGAIN only the filter gives (the kernel refuses CLONE_THREAD alone with EINVAL).
TEST(PictureSandbox, TheWorkerStartsItsDecodersThreadsAndNoMore) {
  const auto directory = platform::executable_dir();
  ASSERT_TRUE(directory);
  auto run =
      platform::run_process({(*directory / "velmarinth-picture-worker").string(), "threads", "0",
                             std::to_string(PictureWorkerLimits{}.memory_bytes), "30", std::to_string(::getpid())});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->success()) << run->standard_error;
  EXPECT_EQ(run->standard_output, "P" + std::to_string(picture_worker_threads) + " " + std::to_string(EAGAIN) + " " +
                                      std::to_string(EAGAIN) + " " + std::to_string(ENOSYS));
}

}  // namespace
}  // namespace vlm::messages
