/*
 * Turns the byte stream of the tool's error output into events and a bounded tail. A reader thread
 * polls the descriptor, splits the bytes at carriage returns and line feeds, and decodes and trims
 * each line. With the tail's mutex held, a log record is reduced to its text, and the line then
 * becomes a passcode note, a progress event or, failing both, tail text. Two atomics steer the
 * thread from outside: the stop flag is checked between lines and reads, the deadline between
 * reads.
 */
#include "device/backup_progress.hpp"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <vector>

#include "device/pairing.hpp"
#include "device/tool_run.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::device {

namespace {

using Clock = std::chrono::steady_clock;

// A plain integer, so that the deadline fits into an atomic; the steady clock keeps it unaffected
// by changes of the system time.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The code point starting at `text[i]` and its length; an ill-formed start reads as one byte.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte gives the length; a stray continuation byte (0x80 to 0xBF) counts as one byte.
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text must not be read past it, so it yields the
  // replacement character and a length of one.
  if (i + length > text.size()) return {0xFFFD, 1};
  // The mask strips the length bits of the lead byte. For E2 80 83 the length is 3 and the mask
  // 0x0F, leaving 2; the two continuation bytes then make 0x80 and 0x2003, an em space.
  char32_t value = length == 1 ? byte : byte & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {value, length};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space in the Unicode sense; the text is valid UTF-8.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = code_point_at(text, begin);
    if (!is_unicode_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Decoding works only from a lead byte, so the search steps back over continuation bytes
    // first. Text that is all white space does not get here, as the first loop has already moved
    // begin to the end.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  piece = util::trim(piece);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  // Refuses signs and letters before the conversion, so "-1" and "++1" fail; a number too large
  // for 64 bits is caught by the conversion's error below.
  if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// An empty sink drops the event. On the reader's path the sink runs with the tail's mutex held, so
// it must not call copy(), report() or trust_asked() on that tail, which would lock the mutex
// again.
void emit_json(const EventSink& emit, const std::string& event, const Json& payload) {
  if (emit) emit(event, util::to_compact_json(payload));
}

}  // namespace

// The three keys are present in every payload; a figure that is not known becomes null.
Json to_json(const BackupProgress& progress) {
  Json out = Json::object();
  out["percent"] = progress.percent ? Json(*progress.percent) : Json(nullptr);
  out["eta_seconds"] = progress.eta_seconds ? Json(*progress.eta_seconds) : Json(nullptr);
  out["elapsed_seconds"] = progress.elapsed_seconds ? Json(*progress.elapsed_seconds) : Json(nullptr);
  return out;
}

std::optional<std::uint64_t> parse_clock_duration(std::string_view text) {
  text = util::trim(text);
  std::vector<std::uint64_t> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t colon = text.find(':', begin);
    // Without a further colon, npos as the count takes the rest of the text. An empty piece, as in
    // "1:", makes the whole duration invalid.
    const auto piece = parse_piece(text.substr(begin, colon == std::string_view::npos ? colon : colon - begin));
    if (!piece) return std::nullopt;
    pieces.push_back(*piece);
    if (colon == std::string_view::npos) break;
    begin = colon + 1;
  }
  // Unsigned arithmetic wraps, as the figures are not checked against 60.
  if (pieces.size() == 2) return pieces[0] * 60 + pieces[1];
  // "1:02:03" gives 3600 + 120 + 3 = 3723. One piece alone, or more than three, yields nothing.
  if (pieces.size() == 3) return pieces[0] * 3600 + pieces[1] * 60 + pieces[2];
  return std::nullopt;
}

std::optional<BackupProgress> parse_progress_line(std::string_view line) {
  const std::size_t bar = line.find("%|");
  if (bar == std::string_view::npos) return std::nullopt;
  std::size_t start = bar;
  while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.')) --start;
  const std::string_view number = line.substr(start, bar - start);
  // tqdm draws a negative figure as " -1%|"; reading it as 1 would let the bar jump back.
  if (start > 0 && line[start - 1] == '-') return std::nullopt;
  // Rejects text that has "%|" but no usable figure before it, such as "abc%|" or "1.2.3%|".
  if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;

  BackupProgress progress;
  progress.percent = value > 100 ? 100.0 : value;
  // The times are optional: without brackets, or with a "?" in place of a time, the percentage is
  // still reported. "45%|…| 45/100 [00:12<00:15, …]" gives 45 percent, 12 seconds elapsed and 15
  // left.
  const std::size_t open = line.find('[');
  if (open != std::string_view::npos) {
    const std::size_t less = line.find('<', open);
    if (less != std::string_view::npos) {
      progress.elapsed_seconds = parse_clock_duration(line.substr(open + 1, less - open - 1));
      const std::size_t comma = line.find(',', less);
      progress.eta_seconds = parse_clock_duration(
          line.substr(less + 1, comma == std::string_view::npos ? std::string_view::npos : comma - less - 1));
    }
  }
  return progress;
}

void append_to_tail(std::string& tail, std::string_view line) {
  tail.append(line);
  tail.push_back('\n');
  // The last line feed is not counted. At 4001 bytes with it the limit is reached, the first 2001
  // bytes go and 2000 stay. Cutting well below the limit avoids moving the text on each further
  // line.
  if (tail.size() - 1 < tail_limit_bytes) return;
  std::size_t cut = tail.size() - tail_keep_bytes;
  // A cut inside a character keeps the text from the next character on.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

void handle_backup_output_line(std::string_view line, std::string& tail, const EventSink& emit) {
  const std::string lowered = util::unicode_lowercase(line);
  const bool passcode = lowered.find("passcode") != std::string::npos;
  // Tested before "enter", so a line that holds both words withdraws the prompt instead of showing
  // it.
  if (passcode && lowered.find("dismiss") != std::string::npos) {
    emit_json(emit, "backup-note", Json{{"message", ""}});
    return;
  }
  if (passcode && lowered.find("enter") != std::string::npos) {
    emit_json(emit, "backup-note", Json{{"message", passcode_prompt_text}});
    return;
  }
  // Bar lines stay out of the tail; otherwise the constant redrawing would push out the lines that
  // explain a failure.
  if (const auto progress = parse_progress_line(line)) {
    emit_json(emit, "backup-progress", to_json(*progress));
    return;
  }
  append_to_tail(tail, line);
}

void handle_tool_output_line(std::string_view line, StderrTail& tail, const EventSink& emit) {
  if (const auto record = parse_log_record(line)) {
    if (record->text == pairing_wait_text) {
      // Keeps the time of the first request, so repeated wait records do not restart the measured
      // wait.
      if (!tail.trust_asked_at) tail.trust_asked_at = Clock::now();
      emit_json(emit, "backup-note", Json{{"message", trust_prompt_text}});
      return;
    }
    // A later error replaces an earlier one. The record's text also goes on to the line handling
    // below, so it can end up in the tail as well.
    if (record->level == "ERROR" || record->level == "CRITICAL") tail.last_error = record->text;
    if (record->text == cancelled_on_device_record) tail.cancelled_on_device = true;
    if (!record->text.empty()) handle_backup_output_line(record->text, tail.text, emit);
    return;
  }
  const auto progress = parse_progress_line(line);
  if (progress && tail.trust_asked_at) {
    // The phone is trusted now: the backup has begun.
    tail.trust_asked_at.reset();
    // The empty note goes out before the first progress event, which the call below emits after
    // parsing the line again.
    emit_json(emit, "backup-note", Json{{"message", ""}});
  }
  handle_backup_output_line(line, tail.text, emit);
}

BackupOutputReader::BackupOutputReader(int fd, std::shared_ptr<StderrTail> tail, EventSink emit)
    : fd_(fd), tail_(std::move(tail)), emit_(std::move(emit)) {
  // Started in the body, when all members the thread uses are initialised.
  thread_ = std::thread([this] { run(); });
}

BackupOutputReader::~BackupOutputReader() {
  // The thread must have ended before the descriptor is closed, or it could poll or read a number
  // that has since been given to another file.
  stop();
  if (fd_ >= 0) ::close(fd_);
}

// Returns after the current poll of at most 20 ms or the line in hand. It must not be called from
// the sink, which runs on the thread being joined, nor with the tail's mutex held, which that
// thread may be waiting for. Once joined, a further call has no effect.
void BackupOutputReader::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void BackupOutputReader::finish(std::chrono::milliseconds limit) {
  // The running thread picks the deadline up at its next pass, within one poll interval if no data
  // arrives.
  deadline_ns_ = steady_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  if (thread_.joinable()) thread_.join();
}

void BackupOutputReader::run() {
  char buffer[8192];
  while (!stopping_) {
    const std::int64_t deadline = deadline_ns_;
    // The short wait lets the thread notice a stop or a newly set deadline while the pipe is
    // silent.
    int wait_ms = 20;
    if (deadline != 0) {
      const std::int64_t left = deadline - steady_ns();
      if (left <= 0) return;
      // Adding one rounds up: with 0.5 ms left the wait is 1 ms, where 0 would make the loop spin
      // until the deadline.
      wait_ms = static_cast<int>(std::min<std::int64_t>(20, left / 1'000'000 + 1));
    }
    pollfd poll_fd{fd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    // The poll's result flags are not examined: a hang-up or an error also leads here, and the
    // read reports it by returning 0 or less.
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end of the stream, or a read error: bytes after the last line end are dropped.
    if (n <= 0) return;
    take_bytes(buffer, static_cast<std::size_t>(n));
  }
}

// The unfinished line is kept in line_ between calls, so a line or a multi-byte character split
// over two reads is joined before it is decoded. The empty line between "\r" and "\n" is dropped.
void BackupOutputReader::take_bytes(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char byte = data[i];
    if (byte != '\r' && byte != '\n') {
      line_.push_back(byte);
      continue;
    }
    // A stop takes effect between lines, not only between reads.
    if (stopping_) return;
    const std::string decoded = util::utf8_lossy(line_);
    line_.clear();
    std::string_view trimmed = trim_unicode(decoded);
    if (trimmed.empty()) continue;
    // Held for the whole line, so that report() does not see the text of a record without its
    // flags.
    std::lock_guard lock(tail_->mutex);
    // A record logged while the bar was drawn begins on the bar's line.
    if (const std::size_t glued = glued_record_start(trimmed); glued != std::string_view::npos) {
      const std::string_view bar = trim_unicode(trimmed.substr(0, glued));
      // The bar goes first, as it was drawn before the record; what remains then begins with the
      // record itself.
      if (!bar.empty()) handle_tool_output_line(bar, *tail_, emit_);
      trimmed.remove_prefix(glued);
    }
    handle_tool_output_line(trimmed, *tail_, emit_);
  }
}

}  // namespace vlm::device
