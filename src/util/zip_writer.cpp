#include "util/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vlm::util {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block_bytes = 1 << 20;

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string archive_error(archive* writer) {
  const char* text = archive_error_string(writer);
  return text != nullptr ? std::string(text) : std::string("The ZIP file could not be written.");
}

struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

struct ZipWriter::State {
  fs::path dest;
  fs::path partial;
  int fd = -1;
  archive* writer = nullptr;
  bool finished = false;
  std::vector<char> buffer;

  ~State() {
    if (writer != nullptr) archive_write_free(writer);  // closes without a central directory
    if (fd >= 0) ::close(fd);
    if (!finished && !partial.empty()) ::unlink(partial.c_str());
  }

  std::expected<void, std::string> begin_entry(std::string_view name, std::uint64_t size, std::time_t mtime) {
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), std::string(name).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // A known size keeps the entry in the classic form unless it is too large for it.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry.get(), zip_local_instant_for_utc(mtime), 0);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) return std::unexpected(archive_error(writer));
    return {};
  }

  std::expected<void, std::string> write(const char* data, std::size_t size) {
    while (size > 0) {
      const la_ssize_t written = archive_write_data(writer, data, size);
      if (written <= 0) return std::unexpected(archive_error(writer));
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }

  std::expected<void, std::string> end_entry() {
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) return std::unexpected(archive_error(writer));
    return {};
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

const fs::path& ZipWriter::partial_path() const { return state_->partial; }

std::expected<ZipWriter, std::string> ZipWriter::create(const fs::path& dest) {
  auto state = std::make_unique<State>();
  state->dest = dest;
  fs::path partial = dest;
  partial += fmt::format(".partial-{}", ::getpid());
  state->fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state->fd < 0) return std::unexpected(os_error(errno));
  state->partial = std::move(partial);
  state->writer = archive_write_new();
  if (state->writer == nullptr) return std::unexpected(std::string("The ZIP writer could not be started."));
  archive* writer = state->writer;
  if (archive_write_set_format_zip(writer) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(writer) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(writer, static_cast<int>(block_bytes)) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer, 1) != ARCHIVE_OK ||
      archive_write_open_fd(writer, state->fd) != ARCHIVE_OK) {
    return std::unexpected(archive_error(writer));
  }
  state->buffer.resize(block_bytes);
  return ZipWriter(std::move(state));
}

std::expected<void, std::string> ZipWriter::add_file(std::string_view name, const fs::path& source, std::time_t mtime) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(os_error(EISDIR));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (auto begun = state_->begin_entry(name, size, mtime); !begun) return begun;
  std::uint64_t copied = 0;
  while (true) {
    const ssize_t count = ::read(fd, state_->buffer.data(), state_->buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (count == 0) break;
    if (auto written = state_->write(state_->buffer.data(), static_cast<std::size_t>(count)); !written) return written;
    copied += static_cast<std::uint64_t>(count);
  }
  // The size went into the entry's header; a file that changed under us would make it lie.
  if (copied != size) return std::unexpected(fmt::format("{} changed while it was packed.", source.string()));
  return state_->end_entry();
}

std::expected<void, std::string> ZipWriter::add_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                                      std::time_t mtime) {
  if (auto begun = state_->begin_entry(name, bytes.size(), mtime); !begun) return begun;
  if (auto written = state_->write(reinterpret_cast<const char*>(bytes.data()), bytes.size()); !written) {
    return written;
  }
  return state_->end_entry();
}

std::expected<void, std::string> ZipWriter::finish() {
  State& state = *state_;
  if (archive_write_close(state.writer) != ARCHIVE_OK) return std::unexpected(archive_error(state.writer));
  archive_write_free(state.writer);
  state.writer = nullptr;
  if (::fsync(state.fd) != 0) return std::unexpected(os_error(errno));
  const int closed = ::close(state.fd);
  state.fd = -1;
  if (closed != 0) return std::unexpected(os_error(errno));
  if (::rename(state.partial.c_str(), state.dest.c_str()) != 0) return std::unexpected(os_error(errno));
  state.finished = true;
  return {};
}

std::time_t zip_local_instant_for_utc(std::time_t utc) {
  std::tm fields{};
  const bool known = ::gmtime_r(&utc, &fields) != nullptr;
  if (!known || fields.tm_year + 1900 < 1980 || fields.tm_year + 1900 > 2107) {
    fields = std::tm{};
    fields.tm_year = 80;
    fields.tm_mon = 0;
    fields.tm_mday = 1;
  }
  // mktime reads the fields as local time: the instant whose local fields are the UTC ones.
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

}  // namespace vlm::util
