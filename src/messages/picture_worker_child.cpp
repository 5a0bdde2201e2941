// The picture worker's side: limits itself first, then reads one picture from standard input and
// answers on standard output with a status byte ('P' picture, 'R' refused, 'F' failed) and the
// picture (JPEG, or PNG when transparent) or the sentence.

#include <libheif/heif.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/heif_jpeg.hpp"
#include "messages/jpeg_errors.hpp"
#include "messages/picture_thumbnail.hpp"
#include "messages/picture_worker.hpp"

namespace vlm::messages {

namespace {

// The largest file the page is given whole (attachments), with one byte to tell a longer one.
constexpr std::size_t max_input_bytes = (std::size_t{32} << 20) + 1;

template <typename Number>
std::optional<Number> number(const char* text) {
  Number value{};
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool limit(int resource, rlim_t value) {
  const rlimit bound{value, value};
  return ::setrlimit(resource, &bound) == 0;
}

// AddressSanitizer reserves terabytes of address space for its shadow: a sanitizer build counts on
// the CPU and wall-clock limits alone.
#if defined(__SANITIZE_ADDRESS__)
#define VLM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLM_ADDRESS_SANITIZER 1
#endif
#endif

bool limit_address_space([[maybe_unused]] std::uint64_t bytes) {
#ifdef VLM_ADDRESS_SANITIZER
  return true;
#else
  return limit(RLIMIT_AS, bytes);
#endif
}

}  // namespace

// Only what the decoders were seen to call (strace of the worker on the real JPEG and HEIC test
// pictures), with their memory calls; anything else ends the process. No thread starts: a clone of
// a thread answers EAGAIN, as when the kernel has none to give (clone3 hides its flags from the
// filter, so it answers ENOSYS and the C library falls back to clone); the decoders' threads were
// started before (picture_worker_main.cpp). Signals reach this process only; a file cannot be
// opened (the C library probes /etc/localtime, so that is an error rather than the end).
bool enter_picture_sandbox() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
#ifdef VLM_ADDRESS_SANITIZER
  // The sanitizer's own runtime makes calls of its own when it reports; those answer an error
  // (not ENOSYS, which clone3 answers: libseccomp refuses a rule that repeats the default).
  const std::uint32_t otherwise = SCMP_ACT_ERRNO(EPERM);
#else
  const std::uint32_t otherwise = SCMP_ACT_KILL_PROCESS;
#endif
  scmp_filter_ctx filter = seccomp_init(otherwise);
  if (filter == nullptr) return false;
  const int allowed[] = {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(close), SCMP_SYS(brk), SCMP_SYS(mmap),
                         SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise), SCMP_SYS(futex),
                         SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask),
                         SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack), SCMP_SYS(sched_yield), SCMP_SYS(clock_gettime),
                         SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettid), SCMP_SYS(getpid),
                         SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall),
                         // A thread's own attributes (pthread_getattr_np, which the sanitizer runtime asks at each
                         // thread start) read its CPU mask.
                         SCMP_SYS(sched_getaffinity)};
  const scmp_datum_t self = static_cast<scmp_datum_t>(::getpid());
  bool ok = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  for (const int call : allowed) ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
  ok = ok &&
       seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAGAIN), SCMP_SYS(clone), 1,
                        SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0 &&
       seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0 &&
       seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0 &&
       seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self)) == 0;
  for (const int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(openat2), SCMP_SYS(creat)}) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 0) == 0;
  }
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

namespace {

bool write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(STDOUT_FILENO, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

int answer(char status, std::string_view body = {}) {
  const char head[1] = {status};
  return write_all(std::string_view(head, 1)) && write_all(body) ? 0 : 1;
}

int answer_picture(const std::vector<std::uint8_t>& jpeg) {
  return answer('P', std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
}

struct Scaled {
  std::vector<std::uint8_t> rgb;
  unsigned width = 0;
  unsigned height = 0;
};

// Only plain C objects live between setjmp and a longjmp back to it. Any colour model libjpeg
// decodes, CMYK and YCCK included (which it cannot turn into RGB itself), at the smallest eighth
// whose longer side is at least `side` (0: the whole picture).
bool decode_any_jpeg(std::span<const std::uint8_t> jpeg, int side, Scaled& scaled, JpegErrors& errors) {
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_jump_out;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  const std::uint64_t longer = std::max(info.image_width, info.image_height);
  unsigned eighths = 8;
  if (side > 0) {
    eighths = 1;
    while (eighths < 8 && (longer * eighths + 7) / 8 < static_cast<std::uint64_t>(side)) ++eighths;
  }
  info.scale_num = eighths;
  info.scale_denom = 8;
  const bool four_colours = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = four_colours ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t components = four_colours ? 4 : 3;
  scaled.width = info.output_width;
  scaled.height = info.output_height;
  scaled.rgb.resize(static_cast<std::size_t>(scaled.width) * scaled.height * 3);
  std::vector<std::uint8_t>& rgb = scaled.rgb;
  JSAMPLE* row_buffer = static_cast<JSAMPLE*>(
      (*info.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, scaled.width * components));
  // Adobe's writers store CMYK inverted; others as printed.
  const bool inverted = info.saw_Adobe_marker;
  while (info.output_scanline < info.output_height) {
    const std::size_t y = info.output_scanline;
    JSAMPROW row = row_buffer;
    jpeg_read_scanlines(&info, &row, 1);
    std::uint8_t* out = rgb.data() + y * scaled.width * 3;
    for (std::size_t x = 0; x < scaled.width; ++x) {
      if (!four_colours) {
        std::memcpy(out + x * 3, row_buffer + x * 3, 3);
        continue;
      }
      const JSAMPLE* cmyk = row_buffer + x * 4;
      const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
        out[x * 3 + c] = static_cast<std::uint8_t>(ink * k / 255);
      }
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

std::expected<std::vector<std::uint8_t>, std::string> reencode_jpeg(std::span<const std::uint8_t> jpeg, int side,
                                                                    int quality) {
  Scaled scaled;
  JpegErrors errors;
  if (!decode_any_jpeg(jpeg, side, scaled, errors)) {
    return std::unexpected(std::string("Couldn't decode the JPEG image: ") + errors.message);
  }
  return rgb_to_jpeg(scaled.rgb.data(), static_cast<int>(scaled.width) * 3, static_cast<int>(scaled.width),
                     static_cast<int>(scaled.height), quality);
}

// The longer side a JPEG declares; 0 when it cannot be read.
unsigned jpeg_longer_side(std::span<const std::uint8_t> jpeg) {
  JpegErrors errors;
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_jump_out;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return 0;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  const unsigned longer = std::max(info.image_width, info.image_height);
  jpeg_destroy_decompress(&info);
  return longer;
}

int thumbnail(std::span<const std::uint8_t> bytes, int side) {
  const bool jpeg = bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
  auto reduced = jpeg ? jpeg_thumbnail(bytes, side) : heif_thumbnail(bytes, side);
  if (!reduced && reduced.error().refused) return answer('R', reduced.error().message);
  if (!reduced && !jpeg) return answer('F', reduced.error().message);
  // A transparent picture comes as PNG, already at its side.
  if (reduced && reduced->mime != "image/jpeg") return answer_picture(reduced->bytes);
  std::expected<std::vector<std::uint8_t>, std::string> picture =
      reduced ? std::move(reduced->bytes) : std::vector<std::uint8_t>{};
  // The caller sends no JPEG that is small enough already; one libjpeg cannot turn into RGB
  // (CMYK, YCCK) is converted here instead.
  if (!reduced) picture = reencode_jpeg(bytes, side, thumbnail_quality);
  // An eighth of a panorama is still wider than twice the side: the small picture is reduced once
  // more, each pass by an eighth at least.
  for (int pass = 0; picture && pass < 3 && jpeg_longer_side(*picture) > 2u * static_cast<unsigned>(side); ++pass) {
    picture = reencode_jpeg(*picture, side, thumbnail_quality);
  }
  if (!picture) return answer('F', picture.error());
  return answer_picture(*picture);
}

int display(std::span<const std::uint8_t> bytes) {
  const bool jpeg = bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
  if (!jpeg) {
    auto converted = heif_to_picture(bytes);
    if (!converted) return answer('F', converted.error());
    return answer_picture(converted->bytes);
  }
  auto converted = reencode_jpeg(bytes, 0, heif_jpeg_quality);
  if (!converted) return answer('F', converted.error());
  return answer_picture(*converted);
}

// The "threads" job: as many threads as start at once (each waits until all are counted), then the
// error of one more start and of a bare clone with CLONE_THREAD (without the flags the kernel needs
// with it, so that only the filter can answer EAGAIN; the kernel itself would answer EINVAL).
// Plain functions, no std::thread: the sanitizers' first check of a new dynamic type probes memory
// with calls that the filter refuses.
struct Gate {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
};

void* wait_at_gate(void* raw) {
  auto& gate = *static_cast<Gate*>(raw);
  std::unique_lock lock(gate.mutex);
  gate.released.wait(lock, [&] { return gate.release; });
  return nullptr;
}

int count_threads() {
  Gate gate;
  std::vector<pthread_t> started;
  int further = 0;
  for (std::size_t i = 0; i <= picture_worker_threads; ++i) {
    pthread_t thread{};
    further = ::pthread_create(&thread, nullptr, wait_at_gate, &gate);
    if (further != 0) break;
    started.push_back(thread);
  }
  {
    std::lock_guard lock(gate.mutex);
    gate.release = true;
  }
  gate.released.notify_all();
  for (const pthread_t thread : started) ::pthread_join(thread, nullptr);
  const long cloned = ::syscall(SYS_clone, CLONE_THREAD, 0, 0, 0, 0);
  const int clone_error = cloned < 0 ? errno : 0;
  const long cloned3 = ::syscall(SYS_clone3, nullptr, 0);
  const int clone3_error = cloned3 < 0 ? errno : 0;
  return answer('P', std::to_string(started.size()) + " " + std::to_string(further) + " " +
                         std::to_string(clone_error) + " " + std::to_string(clone3_error));
}

}  // namespace

int picture_worker_main(int argc, char** argv, bool (*start_threads)()) {
  if (argc != 6) return 2;
  const std::string_view job = argv[1];
  const auto side = number<int>(argv[2]);
  const auto memory = number<std::uint64_t>(argv[3]);
  const auto cpu = number<std::uint64_t>(argv[4]);
  const auto parent = number<pid_t>(argv[5]);
  if (!side || !memory || !cpu || !parent || (job != "thumbnail" && job != "display" && job != "threads")) return 2;
  // Dies with the process that asked; one that has already gone leaves nobody to answer.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != *parent) return 3;
  ::close_range(STDERR_FILENO + 1, ~0U, 0);
  // One heap: each further arena would reserve 64 MiB of the address space the limit counts.
  ::mallopt(M_ARENA_MAX, 1);
  heif_init(nullptr);
  // Hard limits too, so nothing in here can raise them again. With the three standard streams
  // open, no further file can be opened at all.
  if (!limit_address_space(*memory) || !limit(RLIMIT_CPU, *cpu) || !limit(RLIMIT_FSIZE, 0) || !limit(RLIMIT_CORE, 0) ||
      !limit(RLIMIT_NOFILE, STDERR_FILENO + 1) || !start_threads() || !enter_picture_sandbox()) {
    return 4;
  }
  if (job == "threads") return count_threads();

  std::vector<std::uint8_t> bytes;
  bytes.reserve(1 << 20);
  std::uint8_t buffer[65536];
  while (bytes.size() < max_input_bytes) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 5;
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  if (bytes.size() >= max_input_bytes) return answer('F', "The picture is larger than the worker reads.");
  return job == "thumbnail" ? thumbnail(bytes, *side) : display(bytes);
}

}  // namespace vlm::messages
